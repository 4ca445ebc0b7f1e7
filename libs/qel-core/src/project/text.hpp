// Internal: the character-level rules of the manifest text shared by the reader, the
// rewriter and discovery: UTF-8 decoding, Unicode white space, trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::core::project::detail {

struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;  // 0: the bytes at the position are not well-formed UTF-8
};

// Decodes the scalar value at `at` (< text.size()); overlong forms, surrogates and
// values past U+10FFFF are not well-formed.
inline Decoded decode_utf8(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  std::size_t len;
  char32_t code;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    code = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    code = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (left < len || p[1] < lo || p[1] > hi) return {};
  code = (code << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {};
    code = (code << 6) | (p[i] & 0x3F);
  }
  return {code, len};
}

// The characters with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// `text` without leading and trailing Unicode white space.
inline std::string_view trim(std::string_view text) {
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

}  // namespace qel::core::project::detail
