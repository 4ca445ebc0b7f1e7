// ErrorCode: the thirteen categories every failure that reaches the user falls into,
// each with a fixed guidance text, and the classification of the errors that wrap
// nothing of this system's own: an operating-system failure, a failure of the JSON
// reader, the foundation's error holding either or a refusal, the distribution
// library's error and the store's error.
//
// Operating-system failures are decided by their errno (ENOENT "not_found",
// EACCES/EPERM "permission_denied", EEXIST and EINVAL "invalid_input", EWOULDBLOCK
// "busy" (a lock held elsewhere), EINTR and ECANCELED "cancelled", anything else
// "io"). Message texts are never looked at. The module errors built on `ModuleError`
// (module_error.hpp) classify themselves from these; app/errors.hpp gathers both.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "qel/base/error.hpp"

namespace qel::distribution {
class DistributionError;
}  // namespace qel::distribution
namespace qel::storage {
class StorageError;
}

namespace qel::core::errors {

enum class ErrorCode : std::uint8_t {
  InvalidInput,
  NotFound,
  PermissionDenied,
  Busy,
  Cancelled,
  Io,
  Storage,
  Metadata,
  Trust,
  Integrity,
  RecoveryRequired,
  Blocked,
  Internal,
};

// "invalid_input", "not_found", ... "internal".
std::string_view wire_name(ErrorCode code);
// The fixed guidance text of each code.
std::string_view guidance(ErrorCode code);

ErrorCode classify_error(const std::error_code& io);
ErrorCode classify_error(const base::IoError& io);
ErrorCode classify_error(const base::JsonError& json);
// The foundation's error by what it holds: an I/O error by its code, a JSON error
// "metadata", a refusal "invalid_input".
ErrorCode classify_error(const base::Error& error);
ErrorCode classify_error(const distribution::DistributionError& error);
ErrorCode classify_error(const storage::StorageError& error);

}  // namespace qel::core::errors
