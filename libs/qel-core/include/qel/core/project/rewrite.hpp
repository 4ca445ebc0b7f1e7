// Rewriting the project manifest, and the readers of the two older plugin files.
//
// `migrate_manifest_text` points a manifest at its portable plugin requirements
// document: it replaces the quoted value of the root's PluginRequirements field, or
// inserts the field before the root's close brace, so that every other byte (every
// comment, blank line and field) stays as it was; then it parses its own output and
// returns it only when that output reads back with the new reference. It writes
// nothing: the caller stages and persists the text.
//
// `selected_legacy_plugins` and `legacy_runtime_modules` read the editor plugin
// selection and the runtime plugin list that projects kept before the requirements
// document existed. All three are pure and safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "qel/core/project/error.hpp"
#include "qel/core/project/manifest.hpp"

namespace qel::core::project {

struct MigratedManifest {
  std::string text;
  ProjectManifest manifest;
};

// `text` is the manifest text without leading byte-order marks. A text that is not
// UTF-8 is refused like the reader refuses the file; a new text past the reader's
// 1 MiB limit is refused rather than written as a manifest nobody could read again.
Result<MigratedManifest> migrate_manifest_text(std::string_view text,
                                               std::string_view manifest_path,
                                               std::string_view reference);

// `reference` as a JSON string literal: quote and backslash escaped, control
// characters as \b \f \n \r \t or \u00xx, everything else (slash, non-ASCII) as is.
std::string string_literal(std::string_view reference);

// The IDs whose Selected is true, folded to ASCII lower case, sorted.
Result<std::set<std::string>> selected_legacy_plugins(std::string_view text);

// The Path of every Plugin object, sorted.
Result<std::set<std::string>> legacy_runtime_modules(std::string_view text);

}  // namespace qel::core::project
