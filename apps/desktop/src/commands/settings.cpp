// The settings family: the theme row and the fixed description of this run.
#include "qel/storage/settings.hpp"
#include "family.hpp"

// The theme is read from the page by its stored text.
template <>
struct qel::distribution::record::Spellings<qel::storage::Theme> {
  static constexpr std::array<std::string_view, 3> values{"system", "light", "dark"};
};

namespace qel::desktop {

namespace {

using namespace commands;

Json settings_json(const storage::Settings& settings) {
  Json json = Json::object();
  json["theme"] = std::string(storage::to_text(settings.theme));
  return json;
}

// The core writes these records itself; its text is taken over as the result.
DiagnosticsOutcome written(std::expected<std::string, distribution::JsonError> text) {
  if (!text) return std::unexpected(Unserializable{text.error().display()});
  return Json::parse(*text);
}

}  // namespace

std::vector<Command> settings_commands() {
  return {
      task("get_settings", no_activity, args(),
           [](const core::Application& app) -> Outcome<core::AppError> {
             auto settings = storage::settings::get(app.store());
             if (!settings)
               return std::unexpected(core::AppError::storage(std::move(settings).error()));
             return settings_json(*settings);
           }),
      task("startup_snapshot", no_activity, args(),
           [](const core::Application& app) -> DiagnosticsOutcome {
             auto snapshot = app.startup_snapshot();
             if (!snapshot) return std::unexpected(std::move(snapshot).error());
             return written(snapshot->to_json());
           }),
      task("set_theme", no_activity, args(enumeration<storage::Theme>("theme")),
           [](const core::Application& app, storage::Theme theme) -> Outcome<core::AppError> {
             auto settings = app.set_theme(theme);
             if (!settings) return std::unexpected(std::move(settings).error());
             return settings_json(*settings);
           }),
      task("diagnostics", no_activity, args(),
           [](const core::Application& app) -> DiagnosticsOutcome {
             auto diagnostics = app.diagnostics();
             if (!diagnostics) return std::unexpected(std::move(diagnostics).error());
             return written(diagnostics->to_json());
           }),
  };
}

}  // namespace qel::desktop
