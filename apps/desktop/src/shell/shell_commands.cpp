#include "qel/desktop/shell_commands.hpp"

namespace qel::desktop {

namespace {

CommandResult status_json(const lifecycle::Lifecycle& lifecycle) {
  auto status = lifecycle.snapshot();
  if (!status) return std::unexpected(std::move(status.error()));
  return status->to_json();
}

CommandResult lifecycle_quit(Call& call) {
  if (!call.state().lifecycle().request_exit())
    return std::unexpected(lifecycle::failure(lifecycle::quit_blocked_message));
  call.state().host().exit(0);
  return null_result();
}

CommandResult lifecycle_hide(Call& call) {
  auto status = call.state().lifecycle().snapshot();
  if (!status) return std::unexpected(std::move(status.error()));
  // An explicit hide works whenever the tray exists, whatever close-to-tray says.
  if (!status->tray_ready)
    return std::unexpected(lifecycle::failure(lifecycle::tray_unavailable_message));
  if (auto hidden = call.state().host().hide_main(); !hidden) {
    if (hidden.error().kind == HideError::Kind::NoWindow)
      return std::unexpected(lifecycle::failure(lifecycle::window_unavailable_message));
    return std::unexpected(lifecycle::failure(hidden.error().text));
  }
  return null_result();
}

CommandResult lifecycle_preferences(Call& call) {
  const auto& lifecycle = call.state().lifecycle();
  if (auto stored =
          lifecycle.set_preferences(call.get<bool>("closeToTray"), call.get<bool>("notifications"));
      !stored)
    return std::unexpected(std::move(stored.error()));
  return status_json(lifecycle);
}

CommandResult lifecycle_status(Call& call) {
  return status_json(call.state().lifecycle());
}

CommandResult activation_acknowledge(Call& call) {
  auto removed = call.state().inbox().acknowledge(call.get<std::uint64_t>("id"));
  if (!removed) return std::unexpected(std::move(removed.error()));
  return std::string(*removed ? "true" : "false");
}

CommandResult activation_next(Call& call) {
  auto next = call.state().inbox().next();
  if (!next) return std::unexpected(std::move(next.error()));
  return *next ? (*next)->to_json() : std::string("null");
}

}  // namespace

std::vector<Command> shell_commands() {
  return {
      {"lifecycle_quit", Mode::Main, {}, {}, false, lifecycle_quit},
      {"lifecycle_hide", Mode::Main, {}, {}, false, lifecycle_hide},
      {"lifecycle_preferences",
       Mode::Main,
       {arg::boolean("closeToTray"), arg::boolean("notifications")},
       {},
       false,
       lifecycle_preferences},
      {"lifecycle_status", Mode::Main, {}, {}, false, lifecycle_status},
      {"activation_acknowledge",
       Mode::Main,
       {arg::unsigned_integer("id")},
       {},
       false,
       activation_acknowledge},
      {"activation_next", Mode::Main, {}, {}, false, activation_next},
  };
}

}  // namespace qel::desktop
