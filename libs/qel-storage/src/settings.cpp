/*
 * Reads and writes the application settings, all held in the single row with id 1, and converts
 * themes to and from their stored text. The writers only update that row, so it must already
 * exist.
 */
#include "qel/storage/settings.hpp"

#include "query.hpp"

namespace qel::storage {

namespace {

struct ThemeName {
  Theme theme;
  std::string_view text;
  std::string_view debug;
};

// name_of indexes this table by the enumerator's value, so the order must match Theme: the entry
// for Dark, at index 2, needs the value 2.
constexpr ThemeName kThemes[] = {
    {Theme::System, "system", "System"},
    {Theme::Light, "light", "Light"},
    {Theme::Dark, "dark", "Dark"},
};

const ThemeName& name_of(Theme theme) {
  return kThemes[static_cast<int>(theme)];
}

}  // namespace

std::string_view to_text(Theme theme) {
  return name_of(theme).text;
}

std::string_view debug_text(Theme theme) {
  return name_of(theme).debug;
}

// The match is exact: "dark" is found, "Dark" is not.
std::optional<Theme> parse_theme(std::string_view text) {
  for (const auto& name : kThemes) {
    if (name.text == text) return name.theme;
  }
  return std::nullopt;
}

}  // namespace qel::storage

namespace qel::storage::settings {

using namespace detail;

Result<Settings> get(const Store& store) {
  auto stored = with_connection(store, [](Connection& c) {
    return fetch_one(c, "SELECT theme FROM settings WHERE id = 1",
                     [](const Row& r) { return r.text(0); });
  });
  if (!stored) return std::unexpected(stored.error());
  const auto theme = parse_theme(*stored);
  // The unknown text moves into the error. A NULL theme ends here as well, since it reads as empty
  // text and matches no entry.
  if (!theme) return std::unexpected(StorageError::invalid_theme(std::move(*stored)));
  return Settings{*theme};
}

Result<void> set_theme(const Store& store, Theme theme) {
  return with_connection(store, [&](Connection& c) {
    return execute_one(c, "UPDATE settings SET theme = ?1 WHERE id = 1", to_text(theme));
  });
}

Result<void> check(const Store& store) {
  auto read = get(store);
  if (!read) return std::unexpected(read.error());
  return {};
}

Result<std::optional<std::string>> distribution_preferences(const Store& store) {
  return with_connection(store, [](Connection& c) {
    return fetch_one(c, "SELECT distribution_preferences FROM settings WHERE id = 1",
                     [](const Row& r) { return r.optional_text(0); });
  });
}

// An absent value binds as NULL and NULLIF turns empty text into NULL, so both read back as
// nullopt; other text is stored as given, without a check that it is JSON.
Result<void> set_distribution_preferences(const Store& store,
                                          const std::optional<std::string>& json) {
  return with_connection(store, [&](Connection& c) {
    return execute_one(
        c, "UPDATE settings SET distribution_preferences = NULLIF(?1, '') WHERE id = 1", json);
  });
}

}  // namespace qel::storage::settings
