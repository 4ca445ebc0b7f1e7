// Test support for content packages and project creation: an application over a
// temporary data directory, the signed repositories of the generator's
// "content-creation" scenario, and a fake engine build whose archive tool is a shell
// script that copies the package's project (or exits with the status a file beside
// it names).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qel/core/app/application.hpp"
#include "qel/core/app/content_packages.hpp"
#include "qel/core/app/project_creation.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/storage/installations.hpp"
#include "support.hpp"
#include "tuf_fixtures.hpp"

namespace qel::core::testing {

// The kind of a project failure, or none for an engine failure.
inline std::optional<project::ProjectError::Kind> project_kind(const project::ProjectManagerError& error) {
  if (const project::ProjectError* project = error.project_error()) return project->kind();
  return std::nullopt;
}

namespace fs = std::filesystem;
using distribution::testing::read_file;
using distribution::testing::TempDir;
using distribution::testing::write_file;

inline constexpr std::string_view kPlain = "com.example.plain";
inline constexpr std::string_view kPlugged = "com.example.plugged";
inline constexpr std::string_view kEditorTemplate = "com.example.editor";

// Prints its working directory and arguments, then copies "$2" into "$4" unless a file
// "exit-status" beside it names the status to end with instead.
inline constexpr std::string_view kArchiveTool =
    "#!/bin/sh\n"
    "echo \"cwd=$(pwd)\"\n"
    "for a in \"$@\"; do echo \"arg=$a\"; done\n"
    "echo \"to-stderr\" >&2\n"
    "here=$(dirname \"$0\")\n"
    "if [ -f \"$here/exit-status\" ]; then exit \"$(cat \"$here/exit-status\")\"; fi\n"
    "mkdir -p \"$4\" && cp -R \"$2/.\" \"$4/\"\n";

inline fs::path repositories() { return distribution::testing::scenario("content-creation"); }

// The Linux x86-64 shipping build "qel-5.4.0-linux" the scenario's plugin is made for,
// with the archive tool and the editor as entry points.
inline distribution::model::BuildManifest build_manifest() {
  distribution::model::BuildManifest b = distribution::testing::build_manifest();
  b.revision = std::string(40, 'a');
  b.compiler = {distribution::model::CompilerId::Gcc, "12.2"};
  b.abi = {"linux-x86_64-libstdcxx", 23, distribution::model::StandardLibrary::Libstdcxx, "glibc-2.36"};
  b.features = {"package-object-leases"};
  b.entry_points["archive-tool"] = {"tools/qelArchiveTool", "runtime"};
  b.entry_points["editor"] = {"qelEditor", "editor"};
  return b;
}

struct ContentWorld {
  TempDir dir;
  std::optional<Application> app;
  fs::path binary_dir;
  std::int64_t installation = 0;

  ContentWorld() {
    AppPaths paths{dir / "data", dir / "config", dir / "cache", dir / "data" / "logs", dir / "data" / "launcher.sqlite3"};
    EXPECT_TRUE(paths.prepare());
    auto opened = Application::open(paths);
    EXPECT_TRUE(opened);
    app.emplace(std::move(*opened));
    binary_dir = dir / "engine" / "bin";
    fs::create_directories(binary_dir / "tools");
    write_file(binary_dir / "qelBuildManifest.json", base::record::pretty(build_manifest()));
    write_file(binary_dir / "tools" / "qelArchiveTool", kArchiveTool);
    ::chmod((binary_dir / "tools" / "qelArchiveTool").c_str(), 0755);
    auto row = storage::installations::register_installation(app->store(), binary_dir.string(), std::nullopt);
    EXPECT_TRUE(row);
    installation = row->id;
  }

  const fs::path& data() const { return app->paths().data; }
  fs::path archives() const { return app->paths().cache / "distribution-archives"; }
  fs::path tool() const { return binary_dir / "tools" / "qelArchiveTool"; }
  void tool_exits_with(int status) const { write_file(binary_dir / "tools" / "exit-status", std::to_string(status)); }

  distribution::TrustedProvider provider(std::string_view repository = "repo-1",
                                         std::string_view root = "root.json") const {
    auto opened = distribution::TrustedProvider::open(repositories() / repository, repositories() / root,
                                                      app->trust_base());
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }

  // Installs a package from "repo-1" and returns its digest.
  std::string install(std::string_view id, distribution::content::ContentKind kind =
                                               distribution::content::ContentKind::Sample) const {
    auto installed = content_packages::install_content(*app, provider(), kind, id, "1.0.0");
    EXPECT_TRUE(installed) << installed.error().display();
    return installed ? installed->digest : std::string(64, '0');
  }

  // Runs a creation to its end.
  project::ManagerResult<storage::ProjectRecord> create(std::string digest, const fs::path& destination,
                                                 std::optional<distribution::TrustedProvider> provider = {},
                                                 std::optional<std::int64_t> at = {}) const {
    return start(std::move(digest), destination, std::move(provider), at).get();
  }
  std::future<project::ManagerResult<storage::ProjectRecord>> start(
      std::string digest, const fs::path& destination, std::optional<distribution::TrustedProvider> provider = {},
      std::optional<std::int64_t> at = {}) const {
    auto promise = std::make_shared<std::promise<project::ManagerResult<storage::ProjectRecord>>>();
    auto future = promise->get_future();
    project_creation::create_from_content(*app, std::move(digest), at.value_or(installation), destination, std::move(provider),
                             [promise](project::ManagerResult<storage::ProjectRecord> result) {
                               promise->set_value(std::move(result));
                             });
    return future;
  }

  // The creation logs in the logs directory.
  std::vector<fs::path> creation_logs() const {
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(app->paths().logs))
      if (entry.path().filename().string().starts_with("create-project-")) logs.push_back(entry.path());
    return logs;
  }
  // The archives in the archive cache.
  std::size_t cached_archives() const {
    if (!fs::exists(archives())) return 0;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(archives()))
      if (entry.path().extension() == ".zip") ++n;
    return n;
  }
};

}  // namespace qel::core::testing
