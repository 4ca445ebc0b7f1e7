// ModuleError in core: the foundation's wrapping error (qel/base/module_error.hpp)
// with the code every failure that reaches the user is given, and the failures of a
// module's own that core's modules share.
//
// Wrapping is a conversion, as in the foundation: another module's error becomes a
// core error by `std::unexpected(error)` wherever the return type lists it, or by
// naming the type (`EngineError(error)`); named factories build only a module's own
// values from raw parts (`invalid(message)`, `task(text)`, `io(code)`).
//
// `code()` is the value's own `code()` (a failure of the module's own, or another
// module error), else `errors::classify_error` of it (error_code.hpp): an
// operating-system failure, a failure of the JSON reader, the distribution library's
// and the store's errors classify so.
//
// A failure of the foundation (`base::Error`) spreads into a module error that takes
// each of its three values (an I/O error, a JSON error, a refusal), so each arrives
// as itself and keeps its code.
//
// A `TaskFailure` (a pool task that ended by an exception) converts, as the error its
// `WorkerFailure` holds, into a module error that lists one, which is how `pooled`
// (blocking_pool.hpp) reports it in the caller's own error.
//
// Values are plain and copyable; nothing is thrown.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/base/debug_text.hpp"
#include "qel/base/error.hpp"
#include "qel/base/module_error.hpp"
#include "qel/core/base/error_code.hpp"

namespace qel::core {

using ::qel::base::Label;
using ::qel::base::Of;
using ::qel::base::Wrapped;

// A pool task that ended by an exception or was cancelled: the failure's own text.
// On its own it is "internal".
struct TaskFailure {
  std::string text;
  const std::string& display() const { return text; }
  errors::ErrorCode code() const { return errors::ErrorCode::Internal; }
  bool operator==(const TaskFailure&) const = default;
};

// A failure of the module's own: `prefix` followed by its text; no cause; `Code`.
template <Label prefix, errors::ErrorCode Code>
struct OwnFailure {
  std::string text;
  std::string display() const { return std::string(prefix.view()) + text; }
  // The text, quoted.
  std::string debug() const { return ::qel::base::detail::debug_quoted(text); }
  errors::ErrorCode code() const { return Code; }
  bool operator==(const OwnFailure&) const = default;
};

// A refusal with a message of its own, shown unchanged: "invalid_input". The
// foundation's refusal of what it finds is one.
struct Refusal : OwnFailure<"", errors::ErrorCode::InvalidInput> {
  using wrapped_error = ::qel::base::Refusal;
  Refusal(std::string message) : OwnFailure{std::move(message)} {}
  Refusal(::qel::base::Refusal refusal) : OwnFailure{std::move(refusal.message)} {}
};

// A worker of the module that failed: `prefix` followed by the task failure's text,
// which is also the cause unless `text_is_source` is false; "internal".
template <Label prefix, bool text_is_source = true>
struct WorkerFailure {
  using wrapped_error = TaskFailure;
  std::string text;
  explicit WorkerFailure(std::string failure) : text(std::move(failure)) {}
  explicit WorkerFailure(TaskFailure failure) : text(std::move(failure.text)) {}
  std::string display() const { return std::string(prefix.view()) + text; }
  std::optional<std::string> source() const {
    if constexpr (text_is_source)
      return text;
    else
      return std::nullopt;
  }
  errors::ErrorCode code() const { return errors::ErrorCode::Internal; }
  bool operator==(const WorkerFailure&) const = default;
};

template <class... A>
class ModuleError : public ::qel::base::ModuleError<A...> {
 public:
  using ::qel::base::ModuleError<A...>::ModuleError;

  errors::ErrorCode code() const {
    return this->visit([](const auto& value) -> errors::ErrorCode {
      if constexpr (requires { { value.code() } -> std::same_as<errors::ErrorCode>; })
        return value.code();
      else
        return errors::classify_error(value);
    });
  }

  bool operator==(const ModuleError&) const = default;
};

}  // namespace qel::core
