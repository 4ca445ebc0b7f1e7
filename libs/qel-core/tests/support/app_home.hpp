// The application's per-user directories below a home of the caller's (tests and
// benchmarks): HOME and the three XDG bases point into `home`, nothing is read from
// the process environment or the account, and the directories are made.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qel/core/base/paths.hpp"

namespace qel::core::testing {

// `home` (made if missing) with "data", "config" and "cache" below it as the XDG
// bases; the paths resolved there and prepared.
inline std::expected<AppPaths, AppError> prepared_paths(const std::filesystem::path& home) {
  std::error_code ignored;  // a home that cannot be made fails in `prepare` below
  std::filesystem::create_directories(home, ignored);
  const std::map<std::string, std::string> env{{"HOME", home.string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_CACHE_HOME", (home / "cache").string()}};
  auto paths = AppPaths::resolve(
      [&env](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        if (found == env.end()) return std::nullopt;
        return found->second;
      },
      [] { return std::nullopt; });
  if (!paths) return paths;
  if (auto prepared = paths->prepare(); !prepared) return std::unexpected(prepared.error());
  return paths;
}

}  // namespace qel::core::testing
