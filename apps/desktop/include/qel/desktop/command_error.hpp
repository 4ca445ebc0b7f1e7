// CommandError: the one failure value of every command.
//
// A short machine-readable `code` (static text) and a human-readable `message`.
// Domain errors of the core and of the distribution library, the application
// object's `AppError` among them, become one through `classified`: the code comes
// from the core's error classification, the message is the error's display text
// unchanged, and exactly one warning record "desktop command failed code=<code>" is
// written on the shell's log target (the message itself is not logged). Failures the
// shell detects itself carry one of the module codes "lifecycle", "platform",
// "launcher_update" or "distribution" with a fixed message, write no record and
// consult no classification.
//
// Its JSON form is an object with exactly two string members, "code" then "message".
// Values are plain; they are made on whichever thread a command runs and moved into
// its answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "qel/base/record.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/desktop/answer.hpp"

namespace qel::desktop {

// The shell's own log target.
inline constexpr std::string_view log_target = "qel_desktop";

// The message of every module's poisoned lock.
inline constexpr std::string_view poisoned_lock_message =
    "poisoned lock: another task failed inside";

// The module codes.
inline constexpr std::string_view lifecycle_code = "lifecycle";
inline constexpr std::string_view platform_code = "platform";
inline constexpr std::string_view launcher_update_code = "launcher_update";
inline constexpr std::string_view distribution_code = "distribution";

// A background task that ended abnormally (an exception left it) or was cancelled,
// or a one-shot result channel whose sender went away: the core's pool failure, which
// is classified as "internal" and shows its text.
using core::TaskFailure;

struct CommandError {
  std::string_view code;  // static text: an error-code name or a module code
  std::string message;

  // Classifies a domain error (any type with `display()` that the core's
  // `errors::classify_error` knows or that is declared an internal failure) and logs
  // the one warning record.
  template <class E>
  static CommandError classified(const E& error) {
    return classified_as(core::errors::classify_error(error), error.display());
  }
  // A module-coded value: no record, no classification. `code` must be static text.
  static CommandError module(std::string_view code, std::string message) {
    return CommandError{code, std::move(message)};
  }

  // {"code":...,"message":...}
  std::string serialize() const;
  // The rejection value of the call.
  Answer into() const;

  bool operator==(const CommandError&) const = default;

 private:
  static CommandError classified_as(core::errors::ErrorCode code, std::string message);
};

}  // namespace qel::desktop

namespace qel::base::record {

// {"code", "message"}; written, never read.
template <>
struct Fields<desktop::CommandError> {
  using R = desktop::CommandError;
  static constexpr std::string_view name = "CommandError";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("code", &R::code), required("message", &R::message)};
};

}  // namespace qel::base::record
