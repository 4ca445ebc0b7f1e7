// The error classification: every failure that reaches the user falls into one of
// thirteen codes (base/error_code.hpp), each with a fixed guidance text.
//
// `classify_error` takes any error value. The errors that wrap nothing of this
// system's own (an operating-system failure, the JSON reader's, the distribution
// library's, the store's) have an overload each in error_code.hpp; every module error
// is a `ModuleError` (base/module_error.hpp) and classifies itself by the value it
// holds, so a wrapping variant classifies the wrapped error as if it had been given
// directly. Message texts are never looked at. A type that is neither does not
// compile unless it is declared an internal failure (`internal_failure`), so no error
// reads as "internal" because its classification was forgotten or not in sight.
//
// Pure functions; any thread may call them.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "qel/base/error.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/base/record.hpp"
#include "qel/core/base/app_error.hpp"
#include "qel/core/records/download_jobs.hpp"
#include "qel/core/base/error_code.hpp"
#include "qel/distribution/error.hpp"
#include "qel/storage/error.hpp"

#include "qel/core/app/install.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/core/engine/error.hpp"
#include "qel/core/project/error.hpp"
#include "qel/core/project_manager/error.hpp"

namespace qel::core::errors {

// The errors that are "internal" by what they are: a closed reply channel, an error
// of the desktop shell's own facilities. Such a type is declared here or beside its
// definition by specializing this to true. (A pool task that failed is a
// `TaskFailure`, which says so itself.)
template <class E>
inline constexpr bool internal_failure = false;
template <>
inline constexpr bool internal_failure<std::string> = true;

// A module error (or any value that answers its own code); else an internal failure.
template <class E>
ErrorCode classify_error(const E& error) {
  if constexpr (requires { { error.code() } -> std::same_as<ErrorCode>; }) {
    return error.code();
  } else {
    static_assert(internal_failure<E>,
                  "no classification for this error type: make it a ModuleError, give it an overload in "
                  "error_code.hpp, or declare it an internal_failure");
    return ErrorCode::Internal;
  }
}

struct ErrorReport {
  ErrorCode code = ErrorCode::Internal;
  std::string_view guidance;

  template <class E>
  static ErrorReport from_error(const E& error) {
    const ErrorCode code = classify_error(error);
    return ErrorReport{code, errors::guidance(code)};
  }

  bool operator==(const ErrorReport&) const = default;
};

}  // namespace qel::core::errors

namespace qel::base::record {

// A code is written as its wire name; nothing reads one.
template <>
struct Codec<core::errors::ErrorCode> {
  static void write(json::Writer& w, core::errors::ErrorCode code) { w.string(core::errors::wire_name(code)); }
};

// {"code": wire name, "guidance": text}; written, never read.
template <>
struct Fields<core::errors::ErrorReport> {
  using R = core::errors::ErrorReport;
  static constexpr std::string_view name = "ErrorReport";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("code", &R::code), required("guidance", &R::guidance)};
};

}  // namespace qel::base::record
