// The error classification: every failure that reaches the user falls into one of
// thirteen codes, each with a fixed guidance text.
//
// `classify_error` has one overload per module error type. A wrapping variant
// classifies the wrapped error as if it had been given directly; operating-system
// failures are decided by their errno (ENOENT "not_found", EACCES/EPERM
// "permission_denied", EEXIST and EINVAL "invalid_input", EWOULDBLOCK "busy" (a lock
// held elsewhere), EINTR and ECANCELED "cancelled", anything else "io"). Message
// texts are never looked at. A module's error plugs in by declaring its overload here
// and defining it in errors.cpp. A type without an overload does not compile unless it
// is declared an internal failure (`internal_failure`), so no error reads as
// "internal" because its overload was forgotten or not in sight.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "qel/core/base/download_jobs.hpp"
#include "qel/core/base/io_error.hpp"
#include "qel/core/base/app_error.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/storage/error.hpp"

#include "qel/core/app/install.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/core/engine/error.hpp"
#include "qel/core/project/error.hpp"
#include "qel/core/project_manager/error.hpp"

namespace qel::core::support {
class SupportError;
}
namespace qel::core::removal {
class RemovalError;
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
ErrorCode classify_error(const IoError& io);
ErrorCode classify_error(const distribution::JsonError& json);
ErrorCode classify_error(const distribution::DistributionError& error);
ErrorCode classify_error(const storage::StorageError& error);
ErrorCode classify_error(const AppError& error);
ErrorCode classify_error(const download_jobs::DownloadJobError& error);
ErrorCode classify_error(const support::SupportError& error);
ErrorCode classify_error(const removal::RemovalError& error);
ErrorCode classify_error(const engine::EngineError& error);
ErrorCode classify_error(const project::ProjectError& error);
ErrorCode classify_error(const project::ProjectManagerError& error);
ErrorCode classify_error(const install::InstallError& error);
ErrorCode classify_error(const maintenance::MaintenanceError& error);

// The errors that are "internal" by what they are: a task that failed or was
// cancelled (the blocking pool's failure text), a closed reply channel, an error of
// the desktop shell's own facilities. Such a type is declared here or beside its
// definition by specializing this to true.
template <class E>
inline constexpr bool internal_failure = false;
template <>
inline constexpr bool internal_failure<std::string> = true;

template <class E>
ErrorCode classify_error(const E&) {
  static_assert(internal_failure<E>,
                "no classification for this error type: declare its classify_error overload in errors.hpp, "
                "or declare it an internal_failure");
  return ErrorCode::Internal;
}

struct ErrorReport {
  ErrorCode code = ErrorCode::Internal;
  std::string_view guidance;

  template <class E>
  static ErrorReport from_error(const E& error) {
    const ErrorCode code = classify_error(error);
    return ErrorReport{code, errors::guidance(code)};
  }

  // {"code": wire name, "guidance": text}.
  void write_json(distribution::json::Writer& writer) const;
  std::string to_json(distribution::json::Style style = distribution::json::Style::Compact) const;

  bool operator==(const ErrorReport&) const = default;
};

}  // namespace qel::core::errors
