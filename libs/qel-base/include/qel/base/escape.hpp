// How this system writes a text so that every byte of it can be seen: the backslash
// escapes that every quoting shares (a backslash, a line feed, a carriage return and
// a tab), and the one escaper that the shown forms of a text are made with. Each form
// (the debug form of texts and characters, a path in a message, a log line) is one
// `Escaping`; the JSON writer and the desktop entry's Exec value add their own rules
// around the common escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::base {

// Appends the escape of `c` when it is one of the four and answers whether it did.
inline bool append_common_escape(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

// What one form escapes; every other byte is written as it is. A code is written as
// \u{1f} (the value in lower-case hexadecimal, without leading zeros) or as \x1f (the
// byte, two digits).
struct Escaping {
  enum class Code : std::uint8_t { Unicode, Byte };
  // Written around the text, and escaped with a backslash inside it; 0: none.
  char quote = 0;
  // The four common escapes by name, and a NUL as \0; otherwise a backslash is kept
  // and the control characters among them are codes.
  bool names = false;
  // A backslash doubled even without `names`.
  bool backslash = false;
  // U+007F, and U+0080 to U+009F (the second block of control characters), as codes.
  bool delete_code = false;
  bool c1_codes = false;
  // The invisible characters that reorder or hide the text around them, as codes:
  // the bidirectional marks, embeddings, overrides and isolates, the zero-width
  // characters and the line and paragraph separators (`format_character`). Always
  // written \u{…}, whatever `code` says.
  bool format_codes = false;
  // Each byte outside well-formed UTF-8 as a \x code; otherwise kept.
  bool invalid_codes = false;
  Code code = Code::Unicode;
};

// U+061C, U+200B to U+200F, U+2028 to U+202E, U+2060 to U+2069 and U+FEFF: what a
// shown text must not carry unseen, since it changes how the rest reads.
bool format_character(char32_t c);

// Appends `text` to `out` in the form `how`.
void append_escaped(std::string& out, std::string_view text, const Escaping& how);
// `text` in the form `how`.
std::string escaped(std::string_view text, const Escaping& how);

}  // namespace qel::base
