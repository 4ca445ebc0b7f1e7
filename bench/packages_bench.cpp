// The package pages' read commands through the dispatcher, each on a real application
// with a saved repository made by the independent generator:
//
// - `plugin_catalog` of a registered engine against a repository that signs 5,000
//   plugin artifacts, 4,096 of them (the most one listing holds) for the engine's
//   build: every descriptor and manifest read and verified, every archive's receipt
//   looked up in the package store, the offers judged and sorted. Target: median
//   under 300 ms.
// - `project_dependencies` of a project whose lock holds 200 plugins, all installed
//   and prepared (state "ready"): the row, the manifest, the registered builds, the
//   requirements, the lock and every locked package checked in the store. Target:
//   median under 50 ms.
// - `content_catalog` of 2,048 signed sample descriptors (the catalog's cap). The
//   median is reported.
//
// The three rows take turns, round after round; each figure is the median (with the
// fastest and slowest round) of its row. The load average is printed at the start and
// the end, since the machine may be shared.
//
//   qel_packages_bench [ROUNDS]     (default 15 rounds)
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "build_fixture.hpp"
#include "command_harness.hpp"
#include "compare.hpp"
#include "qel/base/record.hpp"
#include "support.hpp"
#include "tuf_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qel::bench::CommandBench;
using qel::distribution::testing::write_file;

constexpr int kLockedPlugins = 200;
constexpr std::size_t kListedArtifacts = 4'096;
constexpr std::size_t kContentEntries = 2'048;
constexpr const char* kProjectId = "5e0c9a7d-3b1f-4c2e-9a8d-00000000b200";

// The build "qel-5.4.0-linux" the generated artifacts are made for.
qel::distribution::model::BuildManifest build_manifest() {
  namespace model = qel::distribution::model;
  model::BuildManifest b = qel::distribution::testing::build_manifest();
  b.revision = std::string(40, 'a');
  b.compiler = {model::CompilerId::Gcc, "12.2"};
  b.abi = {"linux-x86_64-libstdcxx", 23, model::StandardLibrary::Libstdcxx, "glibc-2.36"};
  b.features = {"package-object-leases"};
  b.entry_points["editor"] = {"qelEditor", "editor"};
  return b;
}

// An inspectable engine build of version 5.4.0 below `root` (a source root with
// "version.txt" and "Data", its build directory "Output/Bin/Linux" with an Editor
// script and the build manifest), registered through the dispatcher; its registry id.
std::int64_t register_engine(CommandBench& home, const fs::path& root) {
  const fs::path bin = root / "Output" / "Bin" / "Linux";
  fs::create_directories(bin);
  fs::create_directories(root / "Data");
  write_file(root / "version.txt", "5.4.0");
  write_file(bin / "qelEditor", "#!/bin/sh\n");
  ::chmod((bin / "qelEditor").c_str(), 0755);
  write_file(bin / "qelBuildManifest.json", qel::base::record::pretty(build_manifest()));
  const std::string path = fs::canonical(bin).string();
  home.result("engine_register", {{"path", path}});
  for (const json& installation : home.result("engine_list"))
    if (installation["binary_dir"] == path) return installation["id"].get<std::int64_t>();
  CommandBench::fail("the registered engine is not listed");
}

void save_repository(CommandBench& home, const fs::path& repository, const fs::path& root) {
  home.result("set_repository_preferences",
               {{"preferences",
                 {{"source", {{"kind", "local"}, {"path", repository.string()}}},
                  {"trusted_root", root.string()},
                  {"channel", "stable"}}}});
}

// Plugin requirements of "acme.store.p0000" ... for `count` plugins, each 1.x.
std::string requirements(int count) {
  std::string text = R"({"schema_version":1,"kind":"plugin-requirements","plugins":[)";
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "acme.store.p%04d", i);
    if (i) text += ",";
    text += std::string(R"({"plugin":")") + id +
            R"(","version":{"min_inclusive":"1.0.0","max_exclusive":"2.0.0"},"mode":"required"})";
  }
  return text + R"(],"required_capabilities":[],"local_manifests":[]})" + "\n";
}

// A project folder requiring the 200 plugins, imported through the dispatcher.
void import_project(CommandBench& home, const fs::path& dir) {
  fs::create_directories(dir / "RuntimeConfigs");
  write_file(dir / "qelProject", std::string("Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{\"") +
                                     kProjectId +
                                     "\"}\n  unsigned_int32 %EngineVersion{5, 4, 0}\n  string %Name{\"Bench\"}\n"
                                     "  string %PluginRequirements{\"RuntimeConfigs/requirements.json\"}\n}\n");
  write_file(dir / "RuntimeConfigs" / "requirements.json", requirements(kLockedPlugins));
  home.result("project_import", {{"path", dir.string()}});
}

void expect(bool holds, const std::string& what) {
  if (!holds) CommandBench::fail(what);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Timed {
  const char* label;
  double target_ms;  // 0: reported only
  std::vector<double> ms;
};

void print(const Timed& row) {
  const double median = bench::median(row.ms);
  std::printf("  %-54s median %8.2f ms  (fastest %8.2f, slowest %8.2f)", row.label, median,
              *std::min_element(row.ms.begin(), row.ms.end()), *std::max_element(row.ms.begin(), row.ms.end()));
  if (row.target_ms > 0)
    std::printf("  target < %.0f ms: %s", row.target_ms, median < row.target_ms ? "met" : "MISSED");
  std::printf("\n");
}

void run(int rounds, const fs::path& work) {
  // The repositories first, before anything is timed.
  const fs::path plugins = qel::distribution::testing::bench_packages_scenario();
  const fs::path content = qel::distribution::testing::scenario("content-catalog-caps");

  // One application with the plugin repository saved, one with the content repository.
  CommandBench plugin_home(work / "plugin-home");
  const std::int64_t plugin_engine = register_engine(plugin_home, work / "engine-a");
  save_repository(plugin_home, plugins / "repo-1", plugins / "root.json");
  import_project(plugin_home, work / "Bench");
  // Resolve, install and index the 200 plugins, so that the project is ready.
  plugin_home.result("prepare_project_dependencies", {{"project", kProjectId},
                                                      {"installation", plugin_engine},
                                                      {"operation", "resolve"},
                                                      {"online", true}});
  CommandBench content_home(work / "content-home");
  const std::int64_t content_engine = register_engine(content_home, work / "engine-b");
  save_repository(content_home, content / "repo-2048", content / "root-2048.json");

  const json catalog_args{{"installation", plugin_engine}, {"includeOtherBuilds", false}};
  const json readiness_args{{"project", kProjectId}, {"installation", nullptr}};
  const json content_args{{"installation", content_engine}, {"kind", "sample"}};

  // One unmeasured call each, checked in full: the files are in the page cache after it.
  const json offers = plugin_home.result("plugin_catalog", catalog_args);
  expect(offers.size() == kListedArtifacts, "plugin_catalog listed " + std::to_string(offers.size()) + " offers");
  const json readiness = plugin_home.result("project_dependencies", readiness_args);
  expect(readiness["state"] == "ready", "the project is " + readiness["state"].dump() + ": " + readiness["detail"].dump());
  expect(readiness["resolved"].size() == kLockedPlugins, "the lock does not hold 200 plugins");
  const json samples = content_home.result("content_catalog", content_args);
  expect(samples.size() == kContentEntries, "content_catalog listed " + std::to_string(samples.size()) + " offers");

  Timed catalog_row{"plugin_catalog (5,000 signed, 4,096 of the build)", 300, {}};
  Timed readiness_row{"project_dependencies (lock of 200 plugins, ready)", 50, {}};
  Timed content_row{"content_catalog (2,048 sample descriptors)", 0, {}};
  auto measure = [](CommandBench& home, Timed& row, const char* name, const json& args) {
    auto [ms, answer] = home.timed(name, args);
    expect(answer.ok, std::string(name) + " failed: " + answer.json);
    row.ms.push_back(ms);
  };
  for (int round = 0; round < rounds; ++round) {
    measure(plugin_home, catalog_row, "plugin_catalog", catalog_args);
    measure(plugin_home, readiness_row, "project_dependencies", readiness_args);
    measure(content_home, content_row, "content_catalog", content_args);
  }
  std::printf("package commands through the dispatcher, %d rounds, rows taking turns\n", rounds);
  print(catalog_row);
  print(readiness_row);
  print(content_row);
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage = "qel_packages_bench [ROUNDS]";
  if (argc > 2) bench::usage(usage);
  const int rounds = argc > 1 ? static_cast<int>(bench::count_argument(argv[1], 1, 10'000, usage)) : 15;
  std::printf("load average at start: %s\n", load_average().c_str());
  std::string pattern = (fs::temp_directory_path() / "qel-packages-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) CommandBench::fail("no work directory");
  // Removed on every way out, a failed setup's exit included.
  static fs::path work;
  work = fs::canonical(pattern);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  });
  int status = 0;
  try {
    run(rounds, work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  return status;
}
