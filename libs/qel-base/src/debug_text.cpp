#include "qel/base/debug_text.hpp"

#include "qel/base/escape.hpp"

namespace qel::base::detail {

std::string debug_quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  auto code = [&](unsigned value) {
    out += "\\u{";
    if (value >= 0x10) out += hex[value >> 4];
    out += hex[value & 0xf];
    out += '}';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (append_common_escape(out, static_cast<char>(c))) continue;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          code(c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080 to U+009F, the second block of control characters.
          code(static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qel::base::detail
