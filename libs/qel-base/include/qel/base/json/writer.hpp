// The JSON writer behind every record this library writes.
//
// Compact form: no whitespace at all. Pretty form: each member or element on a line
// of its own, indented by two spaces per level, ": " after a key, "[]" and "{}" for
// empty containers, the closing bracket on a line at the opener's indentation, and
// no newline after the last one. Strings are escaped the conventional way (quote,
// backslash, and \b \f \n \r \t; other bytes below 0x20 as \u00xx in lower-case
// hex); "/", DEL and every non-ASCII character are written as they are. These bytes are
// fixed: some documents are hashed or compared byte for byte.
//
// Canonical form, the bytes that update-framework signatures cover: compact, with
// strings escaped only where the quote and the backslash stand (each gets a backslash
// in front); every other byte, control characters included, is written as it is. The
// caller writes object members in ascending byte order of their keys and no
// fractional numbers.
//
// The writer also notes the first key or string that is not valid UTF-8 (it is
// written as it is): a reader that needs Unicode text refuses such a document.
//
// The caller keeps the calls balanced (a key before each member value, every
// container closed); a writer is used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::base::json {

enum class Style : std::uint8_t { Compact, Pretty, Canonical };

class Writer {
 public:
  explicit Writer(Style style)
      : pretty_(style == Style::Pretty), canonical_(style == Style::Canonical) {}
  // Room for `bytes` of text, for a caller that knows a large document is coming.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view key);

  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void string(std::string_view value);
  // A value that this writer's compact style wrote before (an answer kept to be
  // handed on), put in as it is: the caller vouches that `json` is one such value.
  void compact_value(std::string_view json);

  const std::string& text() const { return out_; }
  // The first key or string written that is not valid UTF-8, if any.
  const std::optional<std::string>& first_non_utf8() const { return first_non_utf8_; }
  std::string take() { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  // Starts a value: a new element line inside an array; nothing after a key.
  void begin_value();
  void note(std::string_view value);

  bool pretty_;
  bool canonical_;
  bool after_key_ = false;
  std::vector<bool> empty_;  // per open container: nothing written into it yet
  std::string out_;
  std::optional<std::string> first_non_utf8_;
};

// Appends `value` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view value);
// Appends `value` quoted the canonical way: only `"` and `\` escaped.
void append_canonical_quoted(std::string& out, std::string_view value);

}  // namespace qel::base::json
