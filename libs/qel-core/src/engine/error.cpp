/*
 * Gathers the failures of the layers below into one engine error, held as a variant. The named
 * constructors choose the alternative; `display` and `source` switch on `kind()` to give the
 * message and the cause beneath it.
 */
#include "qel/core/engine/error.hpp"

namespace qel::core::engine {

EngineError EngineError::io(IoError error) { return EngineError(std::move(error)); }
// The code is wrapped first, so both `io` overloads end in the same alternative.
EngineError EngineError::io(std::error_code code) { return EngineError(IoError(code)); }
EngineError EngineError::storage(storage::StorageError error) {
  return EngineError(std::move(error));
}
EngineError EngineError::plugin_environment(distribution::DistributionError error) {
  return EngineError(std::move(error));
}
EngineError EngineError::invalid(std::string message) {
  return EngineError(Invalid{std::move(message)});
}
EngineError EngineError::task(std::string text) { return EngineError(Task{std::move(text)}); }

std::string EngineError::display() const {
  // `kind()` must agree with the alternative in `value_`: `std::get` throws on a mismatch.
  switch (kind()) {
    case Kind::Io:
      return std::get<IoError>(value_).display();
    case Kind::Storage:
      return std::get<storage::StorageError>(value_).display();
    case Kind::PluginEnvironment:
      return std::get<distribution::DistributionError>(value_).display();
    case Kind::Invalid:
      return std::get<Invalid>(value_).message;
    case Kind::Task:
      return "background task failed: " + std::get<Task>(value_).text;
  }
  return {};
}

std::optional<std::string> EngineError::source() const {
  switch (kind()) {
    case Kind::Io:
      return std::nullopt;  // an operating-system error has no cause of its own
    case Kind::Storage:
      return std::get<storage::StorageError>(value_).source();
    case Kind::PluginEnvironment:
      return std::get<distribution::DistributionError>(value_).source();
    case Kind::Invalid:
      return std::nullopt;
    case Kind::Task:
      // The bare text is the cause: for "x", `display` gives "background task failed: x" and this
      // gives "x".
      return std::get<Task>(value_).text;
  }
  return std::nullopt;
}

}  // namespace qel::core::engine
