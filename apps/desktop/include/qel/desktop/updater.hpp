// The application's own updates: the status the interface shows, and the check and
// the install that it may ask for.
//
// This build carries no publisher endpoint and no publisher key, so the status says
// that updating is switched off and why, and the check and the install end with that
// reason once their exclusive lifecycle activity has begun (the check's activity is
// begun by the dispatcher from its row; the install first needs its confirmation, so
// it begins its own). Nothing is downloaded, nothing is installed and no progress is
// sent. `UpdateState` holds the update a successful check would have announced; the
// check empties it and nothing here fills it.
//
// Failures carry the code "launcher_update", except the lifecycle's refusals, which
// keep their own. Safe to use from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/desktop/command_error.hpp"
#include "qel/desktop/guarded.hpp"
#include "qel/base/record.hpp"

namespace qel::desktop::lifecycle {
class Lifecycle;
}

namespace qel::desktop::updater {

inline constexpr std::string_view check_label = "Check Launcher update";
inline constexpr std::string_view apply_label = "Apply Launcher update";
inline constexpr std::string_view unprovisioned_message =
    "No publisher update endpoint and key were provisioned in this build.";
inline constexpr std::string_view confirmation_required_message =
    "Explicit application update confirmation required";

// Written {"enabled","current_version","reason"}, no reason as null.
struct Status {
  bool enabled = false;
  std::string current_version;
  std::optional<std::string> reason;

  bool operator==(const Status&) const = default;
};

// An announced release of the application: {"version"}.
struct Candidate {
  std::string version;
  bool operator==(const Candidate&) const = default;
};

// The same on every call, whatever runs.
Status status();

// Code "launcher_update" with the poisoned-lock message.
CommandError error();
// Code "launcher_update" with `message` (a fixed message, or a failed background
// task's display text).
CommandError error(std::string message);

}  // namespace qel::desktop::updater

namespace qel::desktop {

// The update a check announced, waiting to be installed; empty for the whole run in
// this build.
struct UpdateState {
  Guarded<std::optional<updater::Candidate>> pending;
};

}  // namespace qel::desktop

namespace qel::desktop::updater {

// `update_check` once its exclusive activity runs: the pending update is dropped,
// then the check is refused for want of a publisher.
std::expected<std::optional<Candidate>, CommandError> check(UpdateState& state);

// `update_apply`: refused without confirmation before anything else; then the
// exclusive activity "Apply Launcher update" (a refusal is the lifecycle's), held
// until this returns, and the refusal for want of a publisher.
std::expected<void, CommandError> apply(const lifecycle::Lifecycle& lifecycle, bool confirmed);

}  // namespace qel::desktop::updater

namespace qel::base::record {

template <>
struct Fields<desktop::updater::Status> {
  using R = desktop::updater::Status;
  static constexpr std::string_view name = "Status";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("enabled", &R::enabled),
                                            required("current_version", &R::current_version),
                                            nullable("reason", &R::reason)};
};

}  // namespace qel::base::record
