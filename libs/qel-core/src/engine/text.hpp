// Internal: the text checks of the engine layer.
#pragma once

#include <string_view>

namespace qel::core::engine::detail {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool is_utf8(std::string_view bytes);
// `text` (valid UTF-8) without the Unicode White_Space characters at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qel::core::engine::detail
