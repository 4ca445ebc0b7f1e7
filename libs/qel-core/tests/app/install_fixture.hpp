// Test support for the installation journal and maintenance tests: an application
// under a temporary home, the signed "engine-releases" repository made by the
// independent generator (real ZIP archives of a three-component release), and a
// fetch of the release's archives into the real archive cache.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/app/application.hpp"
#include "qel/core/app/install.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/core/app/removal.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "support.hpp"

namespace qel::core::install_test {

namespace fs = std::filesystem;
namespace model = distribution::model;

inline constexpr const char* kRelease = "qel-5.4.0-linux";
// The components the tests install: the editor alone.
inline const std::vector<std::string> kEditor{"editor"};
inline constexpr const char* kRowNotFound =
    "no rows returned by a query that expected to return at least one row";

// The application paths of a home directory: data, config, cache, logs inside data,
// the database inside data. `prepare` is the caller's.
inline AppPaths home_paths(const fs::path& home) {
  AppPaths paths;
  paths.data = home / "data";
  paths.config = home / "config";
  paths.cache = home / "cache";
  paths.logs = paths.data / "logs";
  paths.database = paths.data / "launcher.sqlite3";
  return paths;
}

inline std::expected<Application, std::string> open_home(const fs::path& home) {
  const AppPaths paths = home_paths(home);
  if (auto prepared = paths.prepare(); !prepared) return std::unexpected(prepared.error().display());
  auto app = Application::open(paths);
  if (!app) return std::unexpected(app.error().display());
  return std::move(*app);
}

// The verified release and its fetched archives, which hold their cache leases.
struct Fetched {
  distribution::VerifiedRelease release;
  std::vector<distribution::CachedArchive> archives;
};

inline distribution::Result<distribution::TrustedProvider> open_repository(const Application& app,
                                                                          const fs::path& scenario,
                                                                          std::string_view repository = "repo-1") {
  return distribution::TrustedProvider::open(scenario / repository, scenario / "root.json", app.trust_base());
}

inline distribution::Result<Fetched> fetch_release(const Application& app, const distribution::TrustedProvider& provider,
                                                   const std::vector<std::string>& selection,
                                                   std::string_view release_id = kRelease) {
  auto release = provider.verified_release(model::Channel::Stable, release_id);
  if (!release) return std::unexpected(std::move(release.error()));
  auto plan = release->manifest.plan(selection);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto cache = distribution::DownloadCache::open(app.paths().cache / "distribution-archives");
  if (!cache) return std::unexpected(std::move(cache.error()));
  auto archives = cache->fetch_plan(provider, *plan, [](const std::string&, std::uint64_t, std::uint64_t) {});
  if (!archives) return std::unexpected(std::move(archives.error()));
  return Fetched{std::move(*release), std::move(*archives)};
}

// Runs SQL on the database file directly, as a damaged or tampered database would
// look to the system.
inline void sql(const fs::path& database, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "") << " in " << statement;
  sqlite3_free(message);
  sqlite3_close(db);
}

}  // namespace qel::core::install_test
