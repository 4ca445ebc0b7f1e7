// EngineError: the one error value of the engine operations (inspection, discovery,
// the registry and launching).
//
// `Io` carries an operating-system error (its code, so that callers can classify a
// missing path, a refused permission or a busy lock, and its text); `Storage` and
// `PluginEnvironment` wrap the database's and the distribution library's errors and
// show their text unchanged; `Invalid` is a refusal with a message of its own;
// `Task` is a background task that failed or was cancelled; `Json` is the
// foundation's JSON error, shown unchanged. Values are plain and copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "qel/base/error.hpp"
#include "qel/core/base/module_error.hpp"
#include "qel/distribution/error.hpp"
#include "qel/storage/error.hpp"

namespace qel::core::engine {

// The alternatives, each of its kind: the wrapped I/O, store and distribution
// errors, a refusal with a message of its own (the foundation's refusal among them),
// a failed background task, and the foundation's JSON error.
enum class EngineErrorKind : std::uint8_t { Io, Storage, PluginEnvironment, Invalid, Task, Json };

class EngineError
    : public ModuleError<Of<EngineErrorKind::Io, base::IoError>,
                         Of<EngineErrorKind::Storage, storage::StorageError>,
                         Of<EngineErrorKind::PluginEnvironment, distribution::DistributionError>,
                         Of<EngineErrorKind::Invalid, Refusal>,
                         Of<EngineErrorKind::Task, WorkerFailure<"background task failed: ">>,
                         Of<EngineErrorKind::Json, base::JsonError>> {
 public:
  using Kind = EngineErrorKind;

  using ModuleError::ModuleError;
  // The text is the system's own for `code`.
  static EngineError io(std::error_code code) { return EngineError(base::IoError(code)); }
  static EngineError invalid(std::string message) {
    return EngineError(Refusal{std::move(message)});
  }
  // `text` is the task error's own text.
  static EngineError task(std::string text) { return EngineError(TaskFailure{std::move(text)}); }

  const base::IoError* io_error() const { return get<base::IoError>(); }

  // `display()`: the I/O error's text, the wrapped error's display text, the message
  // itself, or "background task failed: {}". `source()`: the wrapped error's own
  // source for `Io`, `Storage` and `PluginEnvironment`, the task error's text for
  // `Task`, nothing for `Invalid`.
};

template <class T>
using Result = std::expected<T, EngineError>;

}  // namespace qel::core::engine
