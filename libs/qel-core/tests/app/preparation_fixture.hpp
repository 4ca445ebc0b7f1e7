// Test support for package preparation and readiness: the content world's
// application and archive-less build, the generator's "package-preparation"
// repositories, registered projects that require "acme.store.core" 1.x, and further
// inspectable builds (tool scripts, an SDK root with its version, a build manifest).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "content_fixture.hpp"
#include "qel/core/app/package_preparation.hpp"
#include "qel/core/engine/build.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core::testing {

using package_preparation::PackageOperation;

// The display of a distribution `Invalid` failure with `text`.
inline std::string metadata(std::string_view text) { return "invalid distribution metadata: " + std::string(text); }

inline constexpr std::string_view kCoreRequirements =
    R"({"schema_version":1,"kind":"plugin-requirements","plugins":[{"plugin":"acme.store.core",)"
    R"("version":{"min_inclusive":"1.0.0","max_exclusive":"2.0.0"},"mode":"required"}],)"
    R"("required_capabilities":[],"local_manifests":[]})"
    "\n";
inline constexpr std::string_view kNoRequirements =
    R"({"schema_version":1,"kind":"plugin-requirements","plugins":[],"required_capabilities":[],"local_manifests":[]})";

inline std::string manifest_text(std::string_view id, std::string_view engine_version, bool requirements) {
  std::string text = "Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{\"" + std::string(id) +
                     "\"}\n  unsigned_int32 %EngineVersion{" + std::string(engine_version) +
                     "}\n  string %Name{\"Prepared\"}\n";
  if (requirements) text += "  string %PluginRequirements{\"RuntimeConfigs/requirements.json\"}\n";
  return text + "}\n";
}

struct TestProject {
  std::string id;
  fs::path dir;
  fs::path manifest;      // canonical
  fs::path requirements;  // RuntimeConfigs/requirements.json
  fs::path lock;          // the same with ".lock"
};

struct PreparationWorld : ContentWorld {
  fs::path scenario_dir = distribution::testing::scenario("package-preparation");

  distribution::TrustedProvider open(std::string_view repository = "repo-1",
                                     std::string_view root = "root.json") const {
    auto opened = distribution::TrustedProvider::open(scenario_dir / repository, scenario_dir / root,
                                                      app->trust_base());
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }

  // A registered project in "projects/<name>" with engine version `engine_version`
  // (three comma-separated numbers) and, unless `requirements` is empty, the
  // requirements document `requirements`.
  TestProject project(std::string_view name, std::string_view id, std::string_view requirements = kCoreRequirements,
                      std::string_view engine_version = "5, 4, 0") const {
    TestProject p;
    p.id = std::string(id);
    p.dir = dir / "projects" / std::string(name);
    fs::create_directories(p.dir / "RuntimeConfigs");
    write_file(p.dir / "qelProject", manifest_text(id, engine_version, !requirements.empty()));
    if (!requirements.empty()) write_file(p.dir / "RuntimeConfigs" / "requirements.json", requirements);
    p.manifest = fs::canonical(p.dir / "qelProject");
    p.requirements = p.manifest.parent_path() / "RuntimeConfigs" / "requirements.json";
    p.lock = p.manifest.parent_path() / "RuntimeConfigs" / "requirements.json.lock";
    auto row = storage::projects::import_project(app->store(), p.id, p.manifest.string(), "Prepared", "5.4.0");
    EXPECT_TRUE(row) << row.error().display();
    return p;
  }

  project::Result<project_plugins::ProjectPluginEnvironment> prepare(
      const TestProject& p, PackageOperation operation, const distribution::TrustedProvider* provider,
      std::optional<std::int64_t> at = {}) const {
    return package_preparation::project_packages(*app, p.id, at.value_or(installation), operation, provider);
  }

  // A registered build "builds/<name>" offering `tools`, with an SDK root of version
  // `source_version` and the build manifest `build`.
  std::int64_t add_build(std::string_view name, std::initializer_list<engine::Tool> tools,
                         std::string_view source_version,
                         const distribution::model::BuildManifest& build = build_manifest()) const {
    const fs::path root = dir / "builds" / std::string(name);
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    fs::create_directories(root / "Data");
    write_file(root / "version.txt", source_version);
    for (engine::Tool tool : tools) {
      write_file(bin / engine::executable_name(tool), "#!/bin/sh\n");
      ::chmod((bin / engine::executable_name(tool)).c_str(), 0755);
    }
    write_file(bin / "qelBuildManifest.json", base::record::pretty(build));
    auto row = storage::installations::register_installation(app->store(), bin.string(), root.string());
    EXPECT_TRUE(row) << row.error().display();
    return row ? row->id : 0;
  }

  fs::path environments(const TestProject& p) const { return data() / "plugin-environments" / p.id; }
};

// The modification time of `path` in nanoseconds.
inline std::int64_t mtime(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace qel::core::testing
