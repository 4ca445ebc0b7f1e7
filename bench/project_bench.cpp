// Project discovery and manifest reading on real trees in the temporary directory.
//
// - Discovery of a tree of 100,100 folders holding 2,000 projects, side by side with
//   `find ROOT -name qelProject` on the same tree in the same iteration. Discovery is
//   bounded (2048 folders visited), so it stops early where find walks everything;
//   a second tree of 2,047 folders with 500 projects lies within every bound, so
//   there both walk the whole tree (and discovery parses every manifest it finds).
// - Reading 10,000 manifests one by one with `project::read`, side by side with a
//   plain open/read/close of the same files.
// - Reading a manifest of about 1 MiB split into 100,000 short fields, side by side
//   with one of the same size whose bulk is a single long string: the read is one
//   pass, so the ratio fields / string should stay at most 2.
// Counters: the peer's time per iteration and the ratio peer / ours (above 1: we
// are faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/project/discovery.hpp"
#include "qel/core/project/manifest.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel::core::project;
using qel::distribution::testing::TempDir;
using qel::distribution::testing::write_file;
using Clock = std::chrono::steady_clock;

std::string manifest(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "0f8fad5b-d9cb-469f-a165-%012x", n + 1);
  return std::string("// generated\nProject {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{\"") +
         id +
         "\"}\n  unsigned_int32 %EngineVersion{1, 4, 0}\n  string %Name{\"Project " +
         std::to_string(n) +
         "\"}\n  string %Description{\"A generated project\"}\n"
         "  string %PluginRequirements{\"RuntimeConfigs/requirements.json\"}\n}\n";
}

// `groups` folders, each with `per_group` folders; every `stride`-th of the inner
// folders holds a project.
struct Tree {
  TempDir dir;
  int projects = 0;
  Tree(int groups, int per_group, int stride) {
    int n = 0;
    for (int g = 0; g < groups; ++g) {
      const fs::path group = dir / ("group" + std::to_string(g));
      fs::create_directory(group);
      for (int i = 0; i < per_group; ++i, ++n) {
        const fs::path folder = group / ("folder" + std::to_string(i));
        fs::create_directory(folder);
        if (n % stride == 0) write_file(folder / "qelProject", manifest(projects++));
      }
    }
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void discovery_beside_find(benchmark::State& state, const Tree& tree) {
  double ours = 0, peer = 0;
  std::size_t found = 0, listed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = discover(tree.dir.path());
    const auto t1 = Clock::now();
    const auto find = qel::distribution::testing::run(
        {"/usr/bin/find", tree.dir.path().native(), "-name", "qelProject"});
    const auto t2 = Clock::now();
    if (!result || find.status != 0) {
      state.SkipWithError("discovery or find failed");
      return;
    }
    found = result->projects.size();
    listed = static_cast<std::size_t>(std::count(find.out.begin(), find.out.end(), '\n'));
    ours += seconds(t1 - t0);
    peer += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["projects_found"] = static_cast<double>(found);
  state.counters["find_listed"] = static_cast<double>(listed);
  state.counters["find_ms"] = peer / n * 1000;
  state.counters["find_over_ours"] = peer / ours;
}

void BM_DiscoveryLargeTree(benchmark::State& state) {
  static const Tree tree(100, 1000, 50);  // 100,100 folders, 2,000 projects
  discovery_beside_find(state, tree);
}

void BM_DiscoveryWithinLimits(benchmark::State& state) {
  static const Tree tree(23, 88, 4);  // 23 + 2,024 = 2,047 folders, 506 projects
  discovery_beside_find(state, tree);
}

void BM_ReadManifests(benchmark::State& state) {
  static const auto files = [] {
    auto* dir = new TempDir;  // kept for the whole run
    std::vector<fs::path> out;
    for (int i = 0; i < 10'000; ++i) {
      const fs::path folder = *dir / ("p" + std::to_string(i));
      fs::create_directory(folder);
      write_file(folder / "qelProject", manifest(i));
      out.push_back(folder / "qelProject");
    }
    return out;
  }();
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const fs::path& file : files) {
      auto m = read(file);
      if (!m) {
        state.SkipWithError(m.error().display().c_str());
        return;
      }
      benchmark::DoNotOptimize(m);
    }
    const auto t1 = Clock::now();
    char buffer[4096];
    for (const fs::path& file : files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
      ::close(fd);
    }
    const auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    peer += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(files.size());
  state.counters["per_manifest_us"] = ours / n * 1e6;
  state.counters["raw_read_per_file_us"] = peer / n * 1e6;
  state.counters["raw_over_ours"] = peer / ours;
}

void BM_ManifestFieldsBesideOneString(benchmark::State& state) {
  static const auto files = [] {
    auto* dir = new TempDir;  // kept for the whole run
    const std::string head = manifest(0);
    const std::string body = head.substr(0, head.rfind('}'));
    std::string fields = body;
    for (int i = 0; i < 100'000; ++i) fields += "a $" + std::to_string(i) + "{}";
    fields += "}\n";
    const std::string filler = "string %Long{\"\"}}\n";
    std::string one_string = body + "string %Long{\"" +
                             std::string(fields.size() - body.size() - filler.size(), 'x') + "\"}}\n";
    fs::create_directories(*dir / "fields");
    fs::create_directories(*dir / "string");
    write_file(*dir / "fields" / "qelProject", fields);
    write_file(*dir / "string" / "qelProject", one_string);
    return std::pair{*dir / "fields" / "qelProject", *dir / "string" / "qelProject"};
  }();
  double many = 0, one = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = read(files.first);
    const auto t1 = Clock::now();
    auto b = read(files.second);
    const auto t2 = Clock::now();
    if (!a || !b) {
      state.SkipWithError((a ? b : a).error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    many += seconds(t1 - t0);
    one += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["manifest_bytes"] = static_cast<double>(fs::file_size(files.first));
  state.counters["one_string_ms"] = one / n * 1000;
  state.counters["fields_over_string"] = many / one;
  std::printf("manifest of 100,000 fields: %.2f ms, one string of the same size: %.2f ms, ratio %.2f (target at most 2)\n",
              many / n * 1000, one / n * 1000, many / one);
}

}  // namespace

BENCHMARK(BM_DiscoveryLargeTree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DiscoveryWithinLimits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadManifests)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ManifestFieldsBesideOneString)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
