// Internal: UTF-8 helpers shared by the readers and the error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::distribution::detail {

// `c` must be a scalar value (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t c);

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 when the
// bytes there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8_sequence(std::string_view text, std::size_t at);

bool valid_utf8(std::string_view text);

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD: for
// texts that quote outside bytes (a parser's excerpt) and must stay valid UTF-8.
std::string repair_utf8(std::string_view text);

}  // namespace qel::distribution::detail
