// IoError: a failure of an operating-system call, as every core module reports it.
//
// It keeps the `errno` value, so that the error classification can tell a missing
// file, a refused access, a lock held elsewhere (EWOULDBLOCK) or an interrupted call
// apart without reading the text, and the text the user reads (the system's own
// description, optionally with the path concerned). Plain copyable value.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "qel/base/error.hpp"

namespace qel::core {

class IoError {
 public:
  IoError(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}
  // The system's description of `code` as the text.
  explicit IoError(std::error_code code) : code_(code), text_(code.message()) {}
  // A failed call on `path`: the system's text followed by the path
  // (`base::fs::io_text`).
  static IoError at(std::error_code code, const std::filesystem::path& path);
  // The current `errno`.
  static IoError last();
  // The code and text of a distribution error of kind `Io` (the file-system layer's
  // failures); any other kind keeps its display text with no system code.
  static IoError from(const distribution::DistributionError& error);

  std::error_code code() const { return code_; }
  // The system's `errno` value, or 0 for an error without one.
  int errno_value() const { return code_.category() == std::system_category() || code_.category() == std::generic_category() ? code_.value() : 0; }
  const std::string& display() const { return text_; }

  bool operator==(const IoError&) const = default;

 private:
  std::error_code code_;
  std::string text_;
};

}  // namespace qel::core
