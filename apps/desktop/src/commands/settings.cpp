// Settings and diagnostics: the theme row and the fixed description of this run.
#include "bodies.hpp"
#include "qel/storage/json.hpp"

namespace qel::desktop::commands {

namespace {

// The core writes these records itself; its text is taken over as the result.
DiagnosticsOutcome written(std::expected<std::string, distribution::JsonError> text) {
  if (!text) return std::unexpected(Unserializable{text.error().display()});
  return Json::parse(*text);
}

}  // namespace

Outcome<core::AppError> get_settings(const core::Application& app) {
  auto settings = storage::settings::get(app.store());
  if (!settings) return std::unexpected(core::AppError::storage(std::move(settings).error()));
  return as_result(*settings);
}

Outcome<core::AppError> set_theme(const core::Application& app, storage::Theme theme) {
  auto settings = app.set_theme(theme);
  if (!settings) return std::unexpected(std::move(settings).error());
  return as_result(*settings);
}

DiagnosticsOutcome diagnostics(const core::Application& app) {
  auto diagnostics = app.diagnostics();
  if (!diagnostics) return std::unexpected(std::move(diagnostics).error());
  return written(diagnostics->to_json());
}

DiagnosticsOutcome startup_snapshot(const core::Application& app) {
  auto snapshot = app.startup_snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  return written(snapshot->to_json());
}

}  // namespace qel::desktop::commands
