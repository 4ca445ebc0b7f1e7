/*
 * Turns text into a form with backslash escapes, optionally between quotes. One pass over the
 * bytes sorts each position into an invalid byte, a multi-byte UTF-8 sequence or a single ASCII
 * byte, and the flags in `Escaping` choose what is replaced. Output is appended to the caller's
 * string; `escaped` starts a fresh one.
 */
#include "qel/base/escape.hpp"

#include "qel/base/utf8.hpp"

namespace qel::base {

namespace {

void append_code(std::string& out, unsigned value, Escaping::Code code) {
  static constexpr char hex[] = "0123456789abcdef";
  if (code == Escaping::Code::Byte) {
    out += "\\x";
    out += hex[(value >> 4) & 0xf];
    out += hex[value & 0xf];
    return;
  }
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && (value >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
  out += '}';
}

}  // namespace

bool format_character(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

void append_escaped(std::string& out, std::string_view text, const Escaping& how) {
  if (how.quote != 0) out += how.quote;
  // Unsigned, so that bytes from 0x80 up do not compare as negative below.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    const std::size_t length = c < 0x80 ? 1 : utf8_sequence(p, end);
    if (length == 0) {
      if (how.invalid_codes) {
        append_code(out, c, Escaping::Code::Byte);
      } else {
        out += static_cast<char>(c);
      }
      // Only one byte is passed, so a valid sequence right after it is still recognised.
      ++p;
      continue;
    }
    if (length > 1) {
      const std::string_view sequence(reinterpret_cast<const char*>(p), length);
      const char32_t code = how.format_codes ? decode_utf8(sequence, 0).code : 0;
      // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte equals the code point.
      if (how.c1_codes && c == 0xC2 && p[1] <= 0x9F) {
        append_code(out, p[1], how.code);
      } else if (how.format_codes && format_character(code)) {
        // Never as bytes: a \x code stands for one byte.
        append_code(out, code, Escaping::Code::Unicode);
      } else {
        out.append(sequence);
      }
      p += length;
      continue;
    }
    ++p;
    if (how.names) {
      if (append_common_escape(out, static_cast<char>(c))) continue;
      if (c == '\0') {
        out += "\\0";
        continue;
      }
    }
    if (c == '\\' && how.backslash) {
      out += "\\\\";
    } else if (how.quote != 0 && c == static_cast<unsigned char>(how.quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || (c == 0x7f && how.delete_code)) {
      append_code(out, c, how.code);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (how.quote != 0) out += how.quote;
}

std::string escaped(std::string_view text, const Escaping& how) {
  std::string out;
  out.reserve(text.size() + 2);
  append_escaped(out, text, how);
  return out;
}

}  // namespace qel::base
