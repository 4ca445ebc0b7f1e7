// AppError: the error of start-up and of the application object.
//
// Values are plain and copyable; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qel/base/error.hpp"
#include "qel/core/base/module_error.hpp"
#include "qel/storage/error.hpp"

namespace qel::core {

// The application directories could not be made: the I/O error after the text of its
// own, which is also the cause; classified by the I/O error. An I/O error converts
// into an `AppError` as this.
struct UnpreparedDirectories {
  using wrapped_error = base::IoError;
  base::IoError error;
  std::string display() const { return "cannot prepare application directories: " + error.display(); }
  std::optional<std::string> source() const { return error.display(); }
  errors::ErrorCode code() const { return errors::classify_error(error); }
  bool operator==(const UnpreparedDirectories&) const = default;
};

// The start-up and application-object failures, each of its kind. The store's
// own error shows its text and its own cause (the storage error itself is not a link
// of the chain).
enum class AppErrorKind : std::uint8_t { NoDirectories, Io, Storage };

class AppError
    : public ModuleError<
          Of<AppErrorKind::NoDirectories,
             OwnFailure<"cannot resolve application directories", errors::ErrorCode::NotFound>,
             "NoDirectories">,
          Of<AppErrorKind::Io, UnpreparedDirectories, "Io">,
          Of<AppErrorKind::Storage, storage::StorageError, "Storage">> {
 public:
  using Kind = AppErrorKind;

  using ModuleError::ModuleError;
  static AppError no_directories() {
    return AppError(OwnFailure<"cannot resolve application directories", errors::ErrorCode::NotFound>{});
  }

  const base::IoError* io_error() const {
    const auto* unprepared = get<UnpreparedDirectories>();
    return unprepared ? &unprepared->error : nullptr;
  }
};

}  // namespace qel::core
