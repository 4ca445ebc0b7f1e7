/*
 * Builds JSON text in one string as the calls arrive, in compact, pretty or canonical form. Each
 * scalar, key and opening bracket passes through begin_value, which writes the comma and
 * indentation due in front of it, judging by a stack with one flag per open container. Keys and
 * strings are also checked for UTF-8, and the first bad one is remembered while the output goes
 * on.
 */
#include "qel/base/json/writer.hpp"

#include <charconv>

#include "qel/base/escape.hpp"
#include "qel/base/utf8.hpp"

namespace qel::base::json {

void append_quoted(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes that need no escape
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes before this one in one append; the escape below replaces the byte, so
    // the next run starts after it.
    out.append(value, run, i - run);
    run = i + 1;
    if (append_common_escape(out, static_cast<char>(c))) continue;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
  }
  out.append(value, run, value.size() - run);
  out += '"';
}

void append_canonical_quoted(std::string& out, std::string_view value) {
  out += '"';
  std::size_t run = 0;  // start of the bytes that need no escape
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Control characters are copied raw in this form.
    if (value[i] != '"' && value[i] != '\\') continue;
    out.append(value, run, i - run);
    out += '\\';
    // The escaped byte opens the next run, so it is copied right after its backslash.
    run = i;
  }
  out.append(value, run, value.size() - run);
  out += '"';
}

void Writer::begin_value() {
  // key() has already written the comma and indentation, so the value stays on its line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the document's root
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
  }
}

void Writer::note(std::string_view value) {
  if (!first_non_utf8_ && !valid_utf8(value)) first_non_utf8_.emplace(value);
}

void Writer::key(std::string_view key) {
  note(key);
  begin_value();
  if (canonical_)
    append_canonical_quoted(out_, key);
  else
    append_quoted(out_, key);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::open(char bracket) {
  begin_value();
  out_ += bracket;
  empty_.push_back(true);
}

// Needs a matching open(), because back() on an empty stack is undefined.
void Writer::close(char bracket) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  // The flag is popped first, so the bracket lines up with the line that opened it; an empty
  // container stays [] on one line.
  if (pretty_ && !was_empty) {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
  }
  out_ += bracket;
}

void Writer::null() {
  begin_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  begin_value();
  out_ += value ? "true" : "false";
}

void Writer::u64(std::uint64_t value) {
  begin_value();
  // The longest value has 20 characters, so to_chars cannot fail.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void Writer::i64(std::int64_t value) {
  begin_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// The text goes in as it is, neither checked for UTF-8 nor indented.
void Writer::compact_value(std::string_view json) {
  begin_value();
  out_ += json;
}

void Writer::string(std::string_view value) {
  note(value);
  begin_value();
  if (canonical_)
    append_canonical_quoted(out_, value);
  else
    append_quoted(out_, value);
}

}  // namespace qel::base::json
