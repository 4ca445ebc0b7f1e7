// Internal: the cut of nested failure texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::distribution::plugin::resolve::detail {

// The first `limit` Unicode scalar values of `text` (all of it when shorter). A byte
// that starts no well-formed UTF-8 sequence counts as one value, so the cut never
// falls inside a sequence and never reads past the text.
std::string leading_scalars(std::string_view text, std::size_t limit);

}  // namespace qel::distribution::plugin::resolve::detail
