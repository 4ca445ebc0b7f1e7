// AppError: the error of start-up and of the application object.
//
// Values are plain and copyable; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qel/core/base/io_error.hpp"
#include "qel/storage/error.hpp"

namespace qel::core {

// The start-up and application-object failures.
class AppError {
 public:
  enum class Kind : std::uint8_t { NoDirectories, Io, Storage };

  static AppError no_directories() { return AppError(std::monostate{}); }
  static AppError io(IoError error) { return AppError(std::move(error)); }
  static AppError storage(storage::StorageError error) { return AppError(std::move(error)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const IoError* io_error() const { return std::get_if<IoError>(&value_); }
  const storage::StorageError* storage_error() const { return std::get_if<storage::StorageError>(&value_); }

  // "cannot resolve application directories", "cannot prepare application
  // directories: {}" with the I/O error's text, or the storage error's own text.
  std::string display() const;
  // The cause: the I/O error's text for `Io`, the storage error's own cause for
  // `Storage` (the storage error itself is not a link of the chain), none otherwise.
  std::optional<std::string> source() const;

  bool operator==(const AppError&) const = default;

 private:
  explicit AppError(std::variant<std::monostate, IoError, storage::StorageError> value)
      : value_(std::move(value)) {}
  std::variant<std::monostate, IoError, storage::StorageError> value_;
};

}  // namespace qel::core
