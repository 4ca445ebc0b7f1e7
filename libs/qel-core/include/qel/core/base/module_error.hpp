// ModuleError: the one shape of a module's error that wraps the errors of others.
//
// A module error holds one value out of a fixed list of alternatives: the error of
// another module, shown unchanged, or a failure of the module's own (`OwnFailure`,
// `WorkerFailure` or a small struct of the module with `display`, `source` and
// `code`). Everything a caller asks of it comes from the value held, by one visitor:
// - `display()`: the value's display text;
// - `source()`: the value's own `source()`, or none for a value without a cause (an
//   operating-system failure, a failure of the JSON reader);
// - `code()`: the value's own `code()` (a failure of the module's own, or another
//   module error), else `errors::classify_error` of it (error_code.hpp).
// A module lists its alternatives in the order of its `Kind`, so that the position of
// the value held is its kind.
//
// A module error converts implicitly from each alternative it lists and from nothing
// else, so a wrapping the module does not list does not compile, and adding one is
// one entry in the list. A `TaskFailure` (a pool task that ended by an exception)
// converts into a module error that lists a `WorkerFailure`, which is how `pooled`
// (blocking_pool.hpp) reports it in the caller's own error.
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

#include "qel/core/base/error_code.hpp"

namespace qel::core {

// A fixed text given as a template argument, such as the prefix of a failure.
template <std::size_t N>
struct Label {
  char text[N]{};
  constexpr Label(const char (&value)[N]) { std::copy_n(value, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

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
class ModuleError {
  static constexpr std::size_t worker = detail::worker_index<A...>();

 public:
  template <class T>
    requires(std::same_as<std::remove_cvref_t<T>, A> || ...)
  ModuleError(T&& value) : value_(std::forward<T>(value)) {}
  ModuleError(TaskFailure failure)
    requires(worker < sizeof...(A))
      : value_(std::in_place_index<worker>, std::move(failure)) {}

  // The position of the value held in the list of alternatives.
  std::size_t index() const { return value_.index(); }
  // The value held when it is a `T`, else null.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

  std::string display() const {
    return std::visit([](const auto& value) -> std::string { return value.display(); }, value_);
  }
  std::optional<std::string> source() const {
    return std::visit(
        [](const auto& value) -> std::optional<std::string> {
          if constexpr (requires { value.source(); })
            return value.source();
          else
            return std::nullopt;
        },
        value_);
  }
  errors::ErrorCode code() const {
    return std::visit(
        [](const auto& value) -> errors::ErrorCode {
          if constexpr (requires { { value.code() } -> std::same_as<errors::ErrorCode>; })
            return value.code();
          else
            return errors::classify_error(value);
        },
        value_);
  }

  bool operator==(const ModuleError&) const = default;

 private:
  std::variant<A...> value_;
};

}  // namespace qel::core
