// The foundation's errors: what its file-system layer, its JSON reader and its record
// building report.
//
// `IoError` is a failed operating-system call: its code, so that a caller tells a
// missing file, a refused access, a lock held elsewhere (EWOULDBLOCK) or an
// interrupted call apart without reading the text, and the text a user reads (the
// system's own description, optionally with what was being done or the path
// concerned). Every library reports an operating-system failure as this one type.
//
// `JsonError` is a failure of the JSON reader or of record building; `Refusal` is what
// the foundation refuses of what it finds (a document over its cap, a path that is no
// directory). `Error` holds one of the three (qel/base/module_error.hpp); it spreads
// into the error of a library above, which lists (or holds) each of the three, so
// that each arrives there as itself: an I/O error keeps its code, a refusal stays a
// refusal.
//
// Values are plain and copyable; nothing is thrown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "qel/base/module_error.hpp"

namespace qel::base {

class IoError {
 public:
  IoError(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}
  // The system's description of `code` as the text.
  explicit IoError(std::error_code code) : code_(code), text_(code.message()) {}
  // A failed call on `path`: the system's text followed by the path (`fs::io_text`).
  static IoError at(std::error_code code, const std::filesystem::path& path);
  // The current `errno`.
  static IoError last();

  std::error_code code() const { return code_; }
  // The system's `errno` value, or 0 for an error without one.
  int errno_value() const {
    return code_.category() == std::system_category() || code_.category() == std::generic_category() ? code_.value()
                                                                                                     : 0;
  }
  const std::string& display() const { return text_; }
  // The text, quoted (debug_text.hpp).
  std::string debug() const;

  bool operator==(const IoError&) const = default;

 private:
  std::error_code code_;
  std::string text_;
};

// A failure of the JSON reader or of record building. Reader failures carry the
// position where the reader stopped; record-building failures carry none.
struct JsonError {
  struct Position {
    std::uint64_t line = 1;    // counted from 1
    std::uint64_t column = 0;  // bytes within the line
    bool operator==(const Position&) const = default;
  };
  std::string message;
  std::optional<Position> position;

  // The message, followed by " at line L column C" when there is a position.
  std::string display() const;
  // The display text, quoted (debug_text.hpp).
  std::string debug() const;
  bool operator==(const JsonError&) const = default;
};

// What the foundation refuses of what it finds, with its message.
struct Refusal {
  std::string message;
  const std::string& display() const { return message; }
  // The message, quoted (debug_text.hpp).
  std::string debug() const;
  bool operator==(const Refusal&) const = default;
};

enum class ErrorKind : std::uint8_t { Io, Json, Refused };

class Error : public ModuleError<Of<ErrorKind::Io, IoError>, Of<ErrorKind::Json, JsonError>,
                                 Of<ErrorKind::Refused, Refusal>> {
 public:
  using Kind = ErrorKind;
  using ModuleError::ModuleError;
  // Converts into a module error that takes each of its values (module_error.hpp).
  static constexpr bool spreads = true;

  static Error refused(std::string message) { return Refusal{std::move(message)}; }

  const IoError* io_error() const { return get<IoError>(); }
  // The operating system's error of `Io`, else none.
  std::error_code io_code() const;
  // The system's `errno` value of `Io`, else 0.
  int errno_value() const {
    const IoError* io = io_error();
    return io ? io->errno_value() : 0;
  }
  // The payload text: the system's text of `Io`, the reader's message of `Json`
  // (without position), the refusal's message.
  const std::string& message() const;
};

}  // namespace qel::base
