/*
 * Decodes UTF-8 strictly, one character at a time, to validate text and to trim Unicode white
 * space from both ends. Both public functions rest on one decoder that reports a character's value
 * and byte length, or nothing for malformed bytes. Nothing is copied: the trimmed result is a view
 * into the caller's text and lives only as long as that does.
 */
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace qel::core::engine::detail {

namespace {

struct Decoded {
  char32_t value;
  std::size_t length;
};

// The scalar value that starts at `i`, or nothing when the bytes there are not one.
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return Decoded{c, 1};
  std::size_t length;
  // The bounds for the second byte, narrowed below for four lead bytes: E0 and F0 would otherwise
  // admit overlong forms, ED surrogates, and F4 values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  // `i` must be below the size, or this subtraction would wrap around.
  if (s.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 80 83 goes from 0x2 to 0x80 to 0x2003, which is in
    // the white space table.
    value = (value << 6) | (b & 0x3F);
  }
  return Decoded{value, length};
}

constexpr std::array<char32_t, 25> kWhiteSpace{
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_space(char32_t c) {
  return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end();
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto decoded = decode_at(bytes, i);
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode_at(text, begin);
    if (!decoded || !is_space(decoded->value)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto decoded = decode_at(text, start);
    // The character must end exactly at `end`; with a space followed by a stray 0x80, the step
    // back finds the space, whose length of 1 falls short, and trimming stops.
    if (!decoded || start + decoded->length != end || !is_space(decoded->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qel::core::engine::detail
