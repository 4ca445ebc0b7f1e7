// The debug form of a text, shared by error values and record-building messages:
// double-quoted, with quotes, backslashes and control characters escaped
// (\" \\ \n \r \t \0, others as \u{1f}); everything else is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace qel::base::detail {

std::string debug_quoted(std::string_view text);

}  // namespace qel::base::detail
