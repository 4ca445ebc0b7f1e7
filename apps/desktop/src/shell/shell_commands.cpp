/*
 * Binds the page's window, lifecycle, activation, path-picking and update requests to the services
 * of the shared shell state. The dispatcher hands a handler its Call and the arguments already
 * read, and the handler answers JSON text or an error moved out of the service's failed result.
 * The table at the end joins each name to its handler, argument readers, mode and activity.
 * Readers stand in the order of the handler's parameters after Call, so the two must change
 * together.
 */
#include "qel/desktop/shell_commands.hpp"

#include "qel/desktop/path_picker.hpp"
#include "qel/desktop/updater.hpp"

namespace qel::desktop {

namespace {

// With the default `told` of 0, as lifecycle_preferences uses it, the snapshot is taken as for a
// page that has not yet received an outcome.
CommandResult status_json(const lifecycle::Lifecycle& lifecycle, std::uint64_t told = 0) {
  auto status = lifecycle.snapshot(told);
  if (!status) return std::unexpected(std::move(status.error()));
  return status->to_json();
}

CommandResult lifecycle_quit(Call& call) {
  // The lifecycle has to grant the exit before the host is told to leave. A refusal returns from
  // here with the application still running. After a grant new activities are refused, so no work
  // starts while the host exits.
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
    // A missing window is answered with the fixed lifecycle message, whereas another kind of
    // failure passes the host's own text on to the page.
    if (hidden.error().kind == HideError::Kind::NoWindow)
      return std::unexpected(lifecycle::failure(lifecycle::window_unavailable_message));
    return std::unexpected(lifecycle::failure(hidden.error().text));
  }
  return null_result();
}

CommandResult lifecycle_preferences(Call& call, bool close_to_tray, bool notifications) {
  const auto& lifecycle = call.state().lifecycle();
  // The status is read only after the store has succeeded, so a failed store answers its error and
  // never a status that looks like a confirmation.
  if (auto stored = lifecycle.set_preferences(close_to_tray, notifications); !stored)
    return std::unexpected(std::move(stored.error()));
  return status_json(lifecycle);
}

// The page polls it every second and sends the `ended` number of the last outcome
// it has taken (`since`), so that each outcome crosses once; without it, all.
CommandResult lifecycle_status(Call& call, const std::optional<std::uint64_t>& since) {
  return status_json(call.state().lifecycle(), since.value_or(0));
}

CommandResult activation_acknowledge(Call& call, std::uint64_t id) {
  auto removed = call.state().inbox().acknowledge(id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  // A false is a successful answer and not a failure: only an error of the inbox itself takes the
  // branch above.
  return std::string(*removed ? "true" : "false");
}

CommandResult activation_next(Call& call) {
  auto next = call.state().inbox().next();
  if (!next) return std::unexpected(std::move(next.error()));
  // Two layers are unwrapped here. The outer one is failure, handled above; the inner one is empty
  // when no activation waits, and that answers JSON null.
  return *next ? ::qel::base::record::compact(**next) : std::string("null");
}

CommandResult pick_native_path(Call& call, platform::PickKind kind) {
  auto picked = platform::pick_native_path(call.state().host(), kind);
  if (!picked) return std::unexpected(std::move(picked.error()));
  return std::move(*picked);
}

CommandResult update_status(Call&) {
  return ::qel::base::record::compact(updater::status());
}

// Runs under its exclusive activity, begun by the dispatcher.
CommandResult update_check(Call& call) {
  auto checked = updater::check(call.state().update());
  // A candidate carried by a successful check is not passed on: the page gets null, as the row's
  // void answer type says.
  if (!checked) return std::unexpected(std::move(checked.error()));
  return null_result();
}

// Its exclusive activity is begun only once the call is confirmed, so the row has none.
CommandResult update_apply(Call& call, const std::string& /*version*/, bool confirmed, const ProgressSink&) {
  auto applied = updater::apply(call.state().lifecycle(), confirmed);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return null_result();
}

}  // namespace

// The type given to `answers` has to agree with the JSON its handler writes: activation_next can
// write null, so its row names an optional.
std::vector<Command> shell_commands() {
  return {
      answers<void>(row("lifecycle_quit", Mode::Main, no_activity, args(), lifecycle_quit)),
      answers<void>(row("lifecycle_hide", Mode::Main, no_activity, args(), lifecycle_hide)),
      answers<lifecycle::LifecycleStatus>(row("lifecycle_preferences", Mode::Main, no_activity,
                                              args(arg::boolean("closeToTray"), arg::boolean("notifications")),
                                              lifecycle_preferences)),
      answers<lifecycle::LifecycleStatus>(row("lifecycle_status", Mode::Main, no_activity,
          args(arg::optional(arg::unsigned_integer("since"))), lifecycle_status)),
      answers<bool>(row("activation_acknowledge", Mode::Main, no_activity, args(arg::unsigned_integer("id")),
          activation_acknowledge)),
      answers<std::optional<platform::Activation>>(
          row("activation_next", Mode::Main, no_activity, args(), activation_next)),
      answers<std::optional<std::string>>(row("pick_native_path", Mode::Task, no_activity,
          args(arg::described<platform::PickKind>("kind")), pick_native_path)),
      answers<updater::Status>(row("update_status", Mode::Main, no_activity, args(), update_status)),
      answers<void>(row("update_check", Mode::Task, exclusive_activity(updater::check_label), args(), update_check)),
      answers<void>(row("update_apply", Mode::Task, no_activity,
          args(arg::text("version"), arg::boolean("confirmed"), arg::channel("progress")), update_apply)),
  };
}

}  // namespace qel::desktop
