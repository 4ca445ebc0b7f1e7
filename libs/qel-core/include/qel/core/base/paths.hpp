// AppPaths: the five per-user application paths.
//
// `resolve` follows the XDG base directory rules for the project directory
// "qellauncher" (qualifier "com", organization "QEL Technologies", application "QEL
// Launcher"): each base is its variable when that holds an absolute path, else the
// home directory joined with the usual default; a relative value counts as unset. The
// home directory is "HOME" when set and not empty, else the account's entry. Nothing
// is touched on disk. `prepare` creates data, config, cache and logs in this order,
// each with its parents, as the launcher's own folders (exactly 0700, whatever the
// umask); an existing directory is accepted and narrowed to its owner, so that a
// folder an earlier version made open to others is closed to them before anything is
// read from it. The first failure to make one ends the step and what was created
// stays; a folder that cannot be narrowed is told as a warning and used as it is.
//
// Values are plain and copyable; any thread may use them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qel/core/base/app_error.hpp"
#include "qel/base/record.hpp"

namespace qel::core {

// Looks up an environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
Environment process_environment();

struct AppPaths {
  std::filesystem::path data;
  std::filesystem::path config;
  std::filesystem::path cache;
  std::filesystem::path logs;      // data / "logs"
  std::filesystem::path database;  // data / "launcher.sqlite3"

  // The verified archive cache every download, install and package fetch shares.
  std::filesystem::path archive_cache() const { return cache / "distribution-archives"; }

  // From the process environment and, failing "HOME", the account entry.
  static std::expected<AppPaths, AppError> resolve();
  // From `env`, and `account_home` when "HOME" is unset or empty.
  static std::expected<AppPaths, AppError> resolve(const Environment& env,
                                                   const std::function<std::optional<std::string>()>& account_home);

  std::expected<void, AppError> prepare() const;

  // {"data","config","cache","logs","database"}, compact; a path that is not valid
  // UTF-8 fails with "path contains invalid UTF-8 characters".
  std::expected<std::string, base::JsonError> to_json() const;

  bool operator==(const AppPaths&) const = default;
};

// The project directory name of the application under each base: "qellauncher".
inline constexpr std::string_view project_directory_name = "qellauncher";

// The compact form of a described record that holds paths, for the interface: a path
// (or any other text) that is not valid UTF-8 fails with "path contains invalid UTF-8
// characters".
template <class T>
std::expected<std::string, base::JsonError> paths_json(const T& value) {
  auto text = base::record::compact_unicode(value);
  if (!text)
    return std::unexpected(base::JsonError{"path contains invalid UTF-8 characters", std::nullopt});
  return std::move(*text);
}

}  // namespace qel::core

namespace qel::base::record {

template <>
struct Fields<core::AppPaths> {
  using R = core::AppPaths;
  static constexpr std::string_view name = "AppPaths";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("data", &R::data), required("config", &R::config),
                                            required("cache", &R::cache), required("logs", &R::logs),
                                            required("database", &R::database)};
};

}  // namespace qel::base::record
