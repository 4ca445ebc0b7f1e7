// The settings row (id 1): the interface theme and the saved repository preferences.
//
// `Theme` has one lower-case text that is both its stored value and its JSON value,
// and a capitalised diagnostic form for logs. The saved repository preferences are
// the JSON text of a saved repository record, which this module stores and returns
// without reading it. Functions follow the store's contract (store.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qel/storage/store.hpp"

namespace qel::storage {

enum class Theme { System, Light, Dark };

// "system", "light" or "dark".
std::string_view to_text(Theme theme);
// "System", "Light" or "Dark".
std::string_view debug_text(Theme theme);
// The theme whose text is exactly `text` (case-sensitive), if any.
std::optional<Theme> parse_theme(std::string_view text);

struct Settings {
  Theme theme = Theme::System;
  bool operator==(const Settings&) const = default;
};

}  // namespace qel::storage

namespace qel::storage::settings {

// The settings; a stored theme outside the three texts is `InvalidTheme`.
Result<Settings> get(const Store& store);
Result<void> set_theme(const Store& store, Theme theme);
// Succeeds exactly when `get` succeeds: the database answers and the theme is valid.
Result<void> check(const Store& store);
// The saved repository preferences' JSON text; nothing when none are saved.
Result<std::optional<std::string>> distribution_preferences(const Store& store);
// Saves the text, or forgets the saved preferences (NULL) when given nothing or an
// empty text.
Result<void> set_distribution_preferences(const Store& store,
                                          const std::optional<std::string>& json);

}  // namespace qel::storage::settings
