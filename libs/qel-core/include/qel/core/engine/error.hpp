// EngineError: the one error value of the engine operations (inspection, discovery,
// the registry and launching).
//
// `Io` carries an operating-system error (its code, so that callers can classify a
// missing path, a refused permission or a busy lock, and its text); `Storage` and
// `PluginEnvironment` wrap the database's and the distribution library's errors and
// show their text unchanged; `Invalid` is a refusal with a message of its own;
// `Task` is a background task that failed or was cancelled. Values are plain and
// copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "qel/core/base/io_error.hpp"
#include "qel/base/error.hpp"
#include "qel/storage/error.hpp"

namespace qel::core::engine {

class EngineError {
 public:
  enum class Kind : std::uint8_t { Io, Storage, PluginEnvironment, Invalid, Task };

  static EngineError io(IoError error);
  // The text is the system's own for `code`.
  static EngineError io(std::error_code code);
  static EngineError storage(storage::StorageError error);
  static EngineError plugin_environment(distribution::DistributionError error);
  static EngineError invalid(std::string message);
  // `text` is the task error's own text.
  static EngineError task(std::string text);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const IoError* io_error() const { return std::get_if<IoError>(&value_); }
  const storage::StorageError* storage_error() const {
    return std::get_if<storage::StorageError>(&value_);
  }
  const distribution::DistributionError* distribution_error() const {
    return std::get_if<distribution::DistributionError>(&value_);
  }

  // The I/O error's text, the wrapped error's display text, the message itself, or
  // "background task failed: {}".
  std::string display() const;
  // The wrapped error's own source for `Io`, `Storage` and `PluginEnvironment`, the
  // task error's text for `Task`, nothing for `Invalid`.
  std::optional<std::string> source() const;

  bool operator==(const EngineError&) const = default;

 private:
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  struct Task {
    std::string text;
    bool operator==(const Task&) const = default;
  };
  using Value =
      std::variant<IoError, storage::StorageError, distribution::DistributionError, Invalid, Task>;
  explicit EngineError(Value value) : value_(std::move(value)) {}

  Value value_;
};

template <class T>
using Result = std::expected<T, EngineError>;

}  // namespace qel::core::engine
