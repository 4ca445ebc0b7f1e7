// Internal: appending a Unicode scalar value to a text as UTF-8.
#pragma once

#include <string>

namespace qel::distribution::detail {

// `c` must be a scalar value (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t c);

}  // namespace qel::distribution::detail
