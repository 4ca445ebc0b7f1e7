// UTF-8 helpers shared by the readers, the error texts and the text files
// the system reads (manifests, "version.txt"): sequences, decoding, Unicode white
// space and trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::base {

// `c` must be a scalar value (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t c);

// The length of the well-formed UTF-8 sequence that starts at `p` (before `end`), or
// 0 when the bytes there are not one (overlong forms, surrogates and values past
// U+10FFFF included). Inline: the document reader calls it for every non-ASCII byte.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return len;
}

// The same for the sequence at offset `at` of `text` (`at` < its size).
inline std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  return utf8_sequence(data + at, data + text.size());
}

bool valid_utf8(std::string_view text);

struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;  // 0: the bytes at the position are not well-formed UTF-8
};

// Decodes the scalar value at `at` (< text.size()), as `utf8_sequence` judges it.
inline Decoded decode_utf8(std::string_view text, std::size_t at) {
  const std::size_t length = utf8_sequence(text, at);
  if (length == 0) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  if (length == 1) return {p[0], 1};
  char32_t code = p[0] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (p[i] & 0x3F);
  return {code, length};
}

// The characters with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// `text` without leading and trailing Unicode white space; bytes that are not
// well-formed UTF-8 count as content.
inline std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_utf8(text, begin);
    if (d.length == 0 || !is_white_space(d.code)) break;
    begin += d.length;
  }
  // Scan forward remembering where the last non-white character ended, so the
  // trailing edge is found without decoding backwards.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const Decoded d = decode_utf8(text, at);
    const std::size_t step = d.length == 0 ? 1 : d.length;
    if (d.length == 0 || !is_white_space(d.code)) end = at + step;
    at += step;
  }
  return text.substr(begin, end - begin);
}

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD: for
// texts that quote outside bytes (a parser's excerpt) and must stay valid UTF-8.
std::string repair_utf8(std::string_view text);

}  // namespace qel::base
