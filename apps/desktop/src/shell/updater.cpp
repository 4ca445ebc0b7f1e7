/*
 * Answers the launcher's update requests with one fixed refusal text. Status gives that text
 * beside the product version, check drops the pending candidate before failing with it, and apply
 * has to pass its confirmation and exclusive-activity gates before it fails the same way.
 */
#include "qel/desktop/updater.hpp"

#include "qel/core/app/application.hpp"
#include "qel/desktop/lifecycle.hpp"

namespace qel::desktop::updater {

CommandError error() { return CommandError::module(launcher_update_code, std::string(poisoned_lock_message)); }

CommandError error(std::string message) { return CommandError::module(launcher_update_code, std::move(message)); }

Status status() {
  return Status{false, std::string(core::product_version), std::string(unprovisioned_message)};
}

std::expected<std::optional<Candidate>, CommandError> check(UpdateState& state) {
  {
    // The inner scope releases the lock before the final error is built.
    auto pending = state.pending.lock();
    if (!pending) return std::unexpected(error());
    (**pending).reset();
  }
  return std::unexpected(error(std::string(unprovisioned_message)));
}

std::expected<void, CommandError> apply(const lifecycle::Lifecycle& lifecycle, bool confirmed) {
  if (!confirmed) return std::unexpected(error(std::string(confirmation_required_message)));
  // Confirmation is tested first, so an unconfirmed call never takes the exclusive activity. Once
  // taken, the activity lasts until this function returns.
  auto activity = lifecycle.begin_exclusive(apply_label);
  if (!activity) return std::unexpected(std::move(activity.error()));
  return std::unexpected(error(std::string(unprovisioned_message)));
}

}  // namespace qel::desktop::updater
