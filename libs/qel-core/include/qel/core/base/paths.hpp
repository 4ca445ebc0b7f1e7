// AppPaths: the five per-user application paths, and AppError, the error of
// start-up and of the application object.
//
// `resolve` follows the XDG base directory rules for the project directory
// "qellauncher" (qualifier "com", organization "QEL Technologies", application "QEL
// Launcher"): each base is its variable when that holds an absolute path, else the
// home directory joined with the usual default; a relative value counts as unset. The
// home directory is "HOME" when set and not empty, else the account's entry. Nothing
// is touched on disk. `prepare` creates data, config, cache and logs in this order,
// each with its parents (mode 0777 before the umask); an existing directory is
// accepted, the first failure ends the step and what was created stays.
//
// Values are plain and copyable; any thread may use them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/core/base/io_error.hpp"
#include "qel/distribution/base/record.hpp"
#include "qel/storage/error.hpp"

namespace qel::core {

// The start-up and application-object failures.
class AppError {
 public:
  enum class Kind : std::uint8_t { NoDirectories, Io, Storage };

  static AppError no_directories() { return AppError(std::monostate{}); }
  static AppError io(IoError error) { return AppError(std::move(error)); }
  static AppError storage(storage::StorageError error) { return AppError(std::move(error)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const IoError* io_error() const { return std::get_if<IoError>(&value_); }
  const storage::StorageError* storage_error() const { return std::get_if<storage::StorageError>(&value_); }

  // "cannot resolve application directories", "cannot prepare application
  // directories: {}" with the I/O error's text, or the storage error's own text.
  std::string display() const;
  // The cause: the I/O error's text for `Io`, the storage error's own cause for
  // `Storage` (the storage error itself is not a link of the chain), none otherwise.
  std::optional<std::string> source() const;

  bool operator==(const AppError&) const = default;

 private:
  explicit AppError(std::variant<std::monostate, IoError, storage::StorageError> value)
      : value_(std::move(value)) {}
  std::variant<std::monostate, IoError, storage::StorageError> value_;
};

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
  std::expected<std::string, distribution::JsonError> to_json() const;

  bool operator==(const AppPaths&) const = default;
};

// The project directory name of the application under each base: "qellauncher".
inline constexpr std::string_view project_directory_name = "qellauncher";

// The compact form of a described record that holds paths, for the interface: a path
// (or any other text) that is not valid UTF-8 fails with "path contains invalid UTF-8
// characters".
template <class T>
std::expected<std::string, distribution::JsonError> paths_json(const T& value) {
  auto text = distribution::record::compact_unicode(value);
  if (!text) return std::unexpected(distribution::JsonError{"path contains invalid UTF-8 characters", std::nullopt});
  return std::move(*text);
}

}  // namespace qel::core

namespace qel::distribution::record {

template <>
struct Fields<core::AppPaths> {
  using R = core::AppPaths;
  static constexpr std::string_view name = "AppPaths";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("data", &R::data), required("config", &R::config),
                                            required("cache", &R::cache), required("logs", &R::logs),
                                            required("database", &R::database)};
};

}  // namespace qel::distribution::record
