#include "qel/desktop/updater.hpp"

#include "qel/core/app/application.hpp"
#include "qel/desktop/lifecycle.hpp"
#include "qel/desktop/module_errors.hpp"

namespace qel::desktop::updater {

Status status() {
  return Status{false, std::string(core::product_version), std::string(unprovisioned_message)};
}

std::expected<std::optional<Candidate>, CommandError> check(UpdateState& state) {
  {
    auto pending = state.pending.lock();
    if (!pending) return std::unexpected(error());
    (**pending).reset();
  }
  return std::unexpected(error(std::string(unprovisioned_message)));
}

std::expected<void, CommandError> apply(const lifecycle::Lifecycle& lifecycle, bool confirmed) {
  if (!confirmed) return std::unexpected(error(std::string(confirmation_required_message)));
  auto activity = lifecycle.begin_exclusive(apply_label);
  if (!activity) return std::unexpected(std::move(activity.error()));
  return std::unexpected(error(std::string(unprovisioned_message)));
}

}  // namespace qel::desktop::updater
