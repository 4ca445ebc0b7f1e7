// Project readiness and package preparation on a real application: a real registry,
// an inspectable build (tool scripts, an SDK root, a build manifest), real package
// stores filled from the generator's signed "package-preparation" repositories.
//
// - Readiness (`Application::project_dependencies`) of 200 registered projects that
//   each have a fresh lock and a prepared managed environment, one after the other:
//   each call reads the row, the manifest, lists and inspects the registered builds,
//   reads the requirements, the lock and the build manifest, then checks the
//   environment (every locked package verified in the store). The figure is the time
//   for all 200, beside the 1 s budget.
// - A restore ("restore", no repository) of a lock of 50 plugins whose packages are
//   all installed and verified in the store: every package verified again, the index
//   rewritten, the lock left as it is.
//
//   ./build/bench/bench/qel_readiness_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "qel/core/app/application.hpp"
#include "qel/core/app/package_preparation.hpp"
#include "qel/core/app/project_dependencies.hpp"
#include "qel/core/engine/build.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/base/record.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"
#include "support.hpp"
#include "tuf_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel;
using core::package_preparation::PackageOperation;
using distribution::testing::read_file;
using distribution::testing::TempDir;
using distribution::testing::write_file;
using Clock = std::chrono::steady_clock;

constexpr int kProjects = 200;
constexpr int kPlugins = 50;
constexpr double kReadinessBudgetMs = 1000.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "readiness bench: %s\n", what.c_str());
  std::exit(1);
}

distribution::model::BuildManifest build_manifest() {
  distribution::model::BuildManifest b = distribution::testing::build_manifest();
  b.revision = std::string(40, 'a');
  b.compiler = {distribution::model::CompilerId::Gcc, "12.2"};
  b.abi = {"linux-x86_64-libstdcxx", 23, distribution::model::StandardLibrary::Libstdcxx, "glibc-2.36"};
  b.features = {"package-object-leases"};
  b.entry_points["editor"] = {"qelEditor", "editor"};
  return b;
}

std::string requirements(int plugins, std::string_view prefix) {
  std::string text = R"({"schema_version":1,"kind":"plugin-requirements","plugins":[)";
  for (int i = 0; i < plugins; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%.*s%02d", static_cast<int>(prefix.size()), prefix.data(), i);
    if (i) text += ",";
    text += std::string(R"({"plugin":")") + (plugins == 1 ? std::string(prefix) : std::string(id)) +
            R"(","version":{"min_inclusive":"1.0.0","max_exclusive":"2.0.0"},"mode":"required"})";
  }
  return text + R"(],"required_capabilities":[],"local_manifests":[]})" + "\n";
}

std::string uuid(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "5e0c9a7d-3b1f-4c2e-9a8d-%012x", n + 1);
  return id;
}

struct World {
  TempDir dir;
  std::optional<core::Application> app;
  std::int64_t installation = 0;
  fs::path bin;

  World() {
    core::AppPaths paths{dir / "data", dir / "config", dir / "cache", dir / "data" / "logs",
                         dir / "data" / "launcher.sqlite3"};
    if (!paths.prepare()) die("paths");
    auto opened = core::Application::open(paths);
    if (!opened) die("application");
    app.emplace(std::move(*opened));
    const fs::path root = dir / "engine";
    bin = root / "bin";
    fs::create_directories(bin);
    fs::create_directories(root / "Data");
    write_file(root / "version.txt", "5.4.0");
    write_file(bin / "qelEditor", "#!/bin/sh\n");
    ::chmod((bin / "qelEditor").c_str(), 0755);
    write_file(bin / "qelBuildManifest.json", base::record::pretty(build_manifest()));
    auto row = storage::installations::register_installation(app->store(), bin.string(), root.string());
    if (!row) die("installation");
    installation = row->id;
  }

  // A registered project "projects/<n>" with the requirements `text`; its manifest.
  core::project::ProjectManifest project(int n, const std::string& text) const {
    const fs::path p = dir / "projects" / std::to_string(n);
    fs::create_directories(p / "RuntimeConfigs");
    write_file(p / "qelProject", "Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{\"" + uuid(n) +
                                     "\"}\n  unsigned_int32 %EngineVersion{5, 4, 0}\n  string %Name{\"Bench\"}\n"
                                     "  string %PluginRequirements{\"RuntimeConfigs/requirements.json\"}\n}\n");
    write_file(p / "RuntimeConfigs" / "requirements.json", text);
    const std::string manifest = fs::canonical(p / "qelProject").string();
    if (!storage::projects::import_project(app->store(), uuid(n), manifest, "Bench", "5.4.0")) die("import");
    auto read = core::project::read(manifest);
    if (!read) die(read.error().display());
    return *read;
  }

  distribution::TrustedProvider provider(std::string_view repository, std::string_view root) const {
    const fs::path scenario = distribution::testing::scenario("package-preparation");
    auto opened = distribution::TrustedProvider::open(scenario / repository, scenario / root, app->trust_base());
    if (!opened) die(opened.error().display());
    return std::move(*opened);
  }
};

void BM_Readiness200PreparedProjects(benchmark::State& state) {
  World w;
  const std::string text = requirements(1, "acme.store.core");
  auto first = w.project(0, text);
  {
    auto provider = w.provider("repo-1", "root.json");
    auto prepared = core::package_preparation::project_packages(*w.app, uuid(0), w.installation, PackageOperation::Resolve, &provider);
    if (!prepared) die(prepared.error().display());
  }
  // The same requirements give the same lock, so every other project gets the first
  // one's lock and index under its own id.
  const fs::path first_dir = fs::path(first.manifest_path).parent_path();
  const std::string lock = read_file(first_dir / "RuntimeConfigs" / "requirements.json.lock");
  const std::string index = read_file(core::project_plugins::managed_index(w.app->paths().data, first, lock));
  for (int n = 1; n < kProjects; ++n) {
    auto manifest = w.project(n, text);
    write_file(fs::path(manifest.manifest_path).parent_path() / "RuntimeConfigs" / "requirements.json.lock", lock);
    const fs::path target = core::project_plugins::managed_index(w.app->paths().data, manifest, lock);
    fs::create_directories(target.parent_path());
    write_file(target, index);
  }
  double last_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int n = 0; n < kProjects; ++n) {
      auto judged = core::project_dependencies::project_dependencies(*w.app, uuid(n), std::nullopt);
      if (!judged) die(judged.error().display());
      if (judged->state != core::project_dependencies::ReadinessState::Ready)
        die("project " + std::to_string(n) + " is " + std::string(core::project_dependencies::state_text(judged->state)) +
            ": " + judged->detail.value_or(""));
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    last_ms = took.count() * 1000.0;
  }
  state.counters["projects"] = kProjects;
  state.counters["budget_ms"] = kReadinessBudgetMs;
  state.counters["per_project_ms"] = last_ms / kProjects;
}

void BM_OfflineRestoreOf50Plugins(benchmark::State& state) {
  World w;
  w.project(0, requirements(kPlugins, "acme.store.m"));
  {
    auto provider = w.provider("repo-many", "root-many.json");
    auto prepared = core::package_preparation::project_packages(*w.app, uuid(0), w.installation, PackageOperation::Resolve, &provider);
    if (!prepared) die(prepared.error().display());
    if (prepared->artifacts.size() != kPlugins) die("expected 50 artifacts");
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    auto restored = core::package_preparation::project_packages(*w.app, uuid(0), w.installation, PackageOperation::Restore, nullptr);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!restored) die(restored.error().display());
    state.SetIterationTime(took.count());
  }
  state.counters["plugins"] = kPlugins;
}

}  // namespace

BENCHMARK(BM_Readiness200PreparedProjects)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OfflineRestoreOf50Plugins)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
