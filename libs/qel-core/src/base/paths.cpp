#include "qel/core/base/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "qel/base/fs.hpp"
#include "qel/base/json/value.hpp"
#include "qel/base/utf8.hpp"
#include "qel/base/warnings.hpp"

namespace qel::core {

namespace fs = std::filesystem;
namespace json = base::json;

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

namespace {

std::optional<std::string> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    return std::string(found->pw_dir);
  }
}

// The base directory named by `variable` when it holds an absolute path, else the
// home directory joined with `fallback`.
fs::path base_directory(const Environment& env, std::string_view variable, const fs::path& home,
                        std::string_view fallback) {
  if (auto value = env(variable); value && !value->empty() && fs::path(*value).is_absolute())
    return fs::path(*value);
  return home / fallback;
}

}  // namespace

std::expected<AppPaths, AppError> AppPaths::resolve() {
  return resolve(process_environment(), account_home);
}

std::expected<AppPaths, AppError> AppPaths::resolve(
    const Environment& env, const std::function<std::optional<std::string>()>& account) {
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) home = account();
  if (!home || home->empty()) return std::unexpected(AppError::no_directories());
  const fs::path home_path(*home);

  AppPaths paths;
  paths.data = base_directory(env, "XDG_DATA_HOME", home_path, ".local/share") / project_directory_name;
  paths.config = base_directory(env, "XDG_CONFIG_HOME", home_path, ".config") / project_directory_name;
  paths.cache = base_directory(env, "XDG_CACHE_HOME", home_path, ".cache") / project_directory_name;
  paths.logs = paths.data / "logs";
  paths.database = paths.data / "launcher.sqlite3";
  return paths;
}

std::expected<void, AppError> AppPaths::prepare() const {
  for (const fs::path* dir : {&data, &config, &cache, &logs}) {
    if (auto made = base::fs::make_private_directories(*dir); !made)
      return std::unexpected(AppError(base::IoError::at(made.error().io_code(), *dir)));
    // Making accepts an existing directory only; anything else in the way is reported
    // by it, but a dangling component may still slip through.
    auto st = base::fs::status(*dir, true);
    if (!st || !S_ISDIR(st->st_mode))
      return std::unexpected(AppError(base::IoError::at(
          st ? std::make_error_code(std::errc::not_a_directory) : st.error().io_code(), *dir)));
    // A folder made open by an earlier version, or by hand, would let another account
    // read the registry and hold the launcher's locks. One that the file system will
    // not narrow (not the user's own, or a file system without modes) still serves.
    if (auto narrowed = base::fs::narrow_to_owner(*dir); !narrowed)
      base::warn("launcher folder not narrowed to its owner: " + narrowed.error().display() +
                 "; other accounts may read what it keeps");
  }
  return {};
}

std::expected<std::string, base::JsonError> AppPaths::to_json() const {
  return paths_json(*this);
}

}  // namespace qel::core
