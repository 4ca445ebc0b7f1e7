// The backslash escapes that every quoting of text in this system shares: a
// backslash, a line feed, a carriage return and a tab. Each quoting (the JSON writer,
// the debug form of texts, the desktop entry's Exec value) adds its own rules for the
// other characters around this one.
#pragma once

#include <string>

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

}  // namespace qel::base
