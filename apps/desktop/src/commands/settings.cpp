// The settings family: the theme row and the fixed description of this run.
#include "family.hpp"
#include "qel/storage/json.hpp"

namespace qel::desktop {

namespace {

using namespace commands;

// The settings row as {"theme"}.
Outcome<core::AppError> settings_json(std::expected<storage::Settings, core::AppError> settings) {
  if (!settings) return std::unexpected(std::move(settings).error());
  return Reply::record(*settings);
}

// The core writes these records itself; its text is taken over as the result.
template <class Record>
Outcome<core::AppError> written(std::expected<Record, core::AppError> record) {
  if (!record) return std::unexpected(std::move(record).error());
  auto text = record->to_json();
  if (!text) return Reply::unwritable(text.error().display());
  return Reply::text(std::move(*text));
}

}  // namespace

std::vector<Command> settings_commands() {
  return {
      answers<storage::Settings>(task("get_settings", no_activity, args(),
           [](const Application& app) { return settings_json(app.settings()); })),
      answers<core::StartupSnapshot>(task("startup_snapshot", no_activity, args(),
                                          [](const Application& app) { return written(app.startup_snapshot()); })),
      answers<storage::Settings>(task("set_theme", no_activity, args(arg::described<storage::Theme>("theme")),
           [](const Application& app, storage::Theme theme) {
             return settings_json(app.set_theme(theme));
           })),
      answers<core::Diagnostics>(task("diagnostics", no_activity, args(),
                                      [](const Application& app) { return written(app.diagnostics()); })),
  };
}

}  // namespace qel::desktop
