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
// A `TaskFailure` (a pool task that ended by an exception) converts into a module
// error that lists a `WorkerFailure`, which is how `pooled` (blocking_pool.hpp)
// reports it in the caller's own error.
//
// Values are plain and copyable; nothing is thrown.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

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
  errors::ErrorCode code() const { return Code; }
  bool operator==(const OwnFailure&) const = default;
};

// A refusal with a message of its own, shown unchanged: "invalid_input".
using Refusal = OwnFailure<"", errors::ErrorCode::InvalidInput>;

// A worker of the module that failed: `prefix` followed by the task failure's text,
// which is also the cause unless `text_is_source` is false; "internal".
template <Label prefix, bool text_is_source = true>
struct WorkerFailure {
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

namespace detail {
template <class T>
inline constexpr bool is_worker_failure = false;
template <Label prefix, bool text_is_source>
inline constexpr bool is_worker_failure<WorkerFailure<prefix, text_is_source>> = true;

// The position of the first `WorkerFailure` among `A`, or `sizeof...(A)`.
template <class... A>
constexpr std::size_t worker_index() {
  constexpr bool workers[] = {is_worker_failure<A>...};
  return static_cast<std::size_t>(std::find(std::begin(workers), std::end(workers), true) - std::begin(workers));
}
}  // namespace detail

template <class... A>
class ModuleError : public ::qel::base::ModuleError<A...> {
  static constexpr std::size_t worker = detail::worker_index<typename ::qel::base::detail::alternative<A>::type...>();

 public:
  using ::qel::base::ModuleError<A...>::ModuleError;
  ModuleError(TaskFailure failure)
    requires(worker < sizeof...(A))
      : ::qel::base::ModuleError<A...>(std::in_place_index<worker>, std::move(failure)) {}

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
