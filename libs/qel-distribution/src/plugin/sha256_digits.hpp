// Internal: the length of the SHA-256 digests the plugin documents carry.
#pragma once

#include <cstddef>

namespace qel::distribution::plugin::detail {

// A SHA-256 in lower-case hexadecimal.
inline constexpr std::size_t kSha256Digits = 64;

}  // namespace qel::distribution::plugin::detail
