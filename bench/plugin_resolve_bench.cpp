// Resolving a project whose plugin closure is 200 plugins, chosen from 5,000
// candidates (1,000 plugins of five versions each, 800 of them outside the closure),
// with the ranges plugins usually state: a major version, a minimum inside it, a few
// pre-releases and build metadata, and some newest versions that refuse another
// plugin's newest, so the search backs up now and then. Reports the time of one
// resolution beside the 50 ms budget it must stay under (the peer figure) and the
// ratio, and the search's tries.
//
//   ./build/bench/bench/qel_plugin_resolve_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "candidates.hpp"
#include "qel/distribution/plugin_resolve/resolve.hpp"

namespace {

using namespace qel::distribution;
using namespace qel::distribution::testing::plugins;

constexpr int kPlugins = 1000;
constexpr int kClosure = 200;
constexpr double kBudgetMs = 50.0;

std::string name(int i) { return "acme.bench.p" + std::to_string(i); }

struct Workload {
  std::vector<plugin::VerifiedPluginArtifact> candidates;
  std::string requirements;
};

const Workload& workload() {
  static const Workload w = [] {
    std::mt19937_64 random(7);
    const auto below = [&](std::uint64_t n) { return static_cast<int>(random() % n); };
    // Plugin j of the closure is required by a parent among the ten before it, and
    // some plugins require a few more of the later ones.
    std::vector<std::vector<int>> requires_(kPlugins);
    for (int j = 1; j < kClosure; ++j) requires_[std::max(0, j - 1 - below(10))].push_back(j);
    for (int i = 0; i < kPlugins; ++i) {
      const int extra = below(3);
      for (int e = 0; e < extra; ++e) {
        const int lo = i + 1, hi = i < kClosure ? kClosure : kPlugins;
        if (lo >= hi) break;
        const int t = lo + below(static_cast<std::uint64_t>(std::min(40, hi - lo)));
        if (std::find(requires_[i].begin(), requires_[i].end(), t) == requires_[i].end()) requires_[i].push_back(t);
      }
    }
    const char* versions[] = {"2.1.0-rc.1", "2.0.0", "1.2.0+build.9", "1.1.0", "1.0.0"};
    Workload out;
    for (int i = 0; i < kPlugins; ++i) {
      for (const char* v : versions) {
        Spec s{name(i), v};
        for (int t : requires_[i]) {
          const int kind = below(10);
          plugin::VersionRange r = kind < 6 ? range("1.0.0", "3.0.0")
                                   : kind < 8 ? range("1.1.0", "3.0.0")
                                   : kind < 9 ? range("1.2.0", "3.0.0", true)
                                              : range("1.0.0");
          s.dependencies.push_back(dependency(name(t), r));
        }
        // One newest version in ten refuses the newest of a plugin it does not require.
        if (std::string(v) == "2.0.0" && below(10) == 0 && i + 1 < kClosure) {
          const int t = i + 1 + below(static_cast<std::uint64_t>(kClosure - i - 1));
          if (std::find(requires_[i].begin(), requires_[i].end(), t) == requires_[i].end())
            s.dependencies.push_back(dependency(name(t), range("2.0.0", "3.0.0"), plugin::DependencyMode::Incompatible));
        }
        if (below(20) == 0) s.capabilities.push_back({"acme.bench.cap" + std::to_string(below(5)), false});
        out.candidates.push_back(candidate(std::move(s)));
      }
    }
    out.requirements = requirements({dependency(name(0), range("1.0.0", "3.0.0"))});
    return out;
  }();
  return w;
}

void BM_ResolveClosureOf200(benchmark::State& state) {
  const Workload& w = workload();
  const auto b = build();
  std::size_t selected = 0;
  for (auto _ : state) {
    auto lock = plugin::resolve::resolve_plugins(w.requirements, b, w.candidates, nullptr, false);
    if (!lock) {
      state.SkipWithError(lock.error().display().c_str());
      return;
    }
    selected = lock->resolutions.back().plugins.size();
    benchmark::DoNotOptimize(lock);
  }
  state.counters["selected"] = static_cast<double>(selected);
  state.counters["candidates"] = static_cast<double>(w.candidates.size());
  state.counters["budget_ms"] = kBudgetMs;
}
BENCHMARK(BM_ResolveClosureOf200)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// The search's tries: the same search run through the solver with the candidates in
// the resolver's order (no previous lock: releases first, newest first, then build
// metadata and descriptor path ascending).
std::uint64_t steps() {
  const Workload& w = workload();
  std::vector<const plugin::VerifiedPluginArtifact*> ordered;
  for (const auto& c : w.candidates) ordered.push_back(&c);
  std::stable_sort(ordered.begin(), ordered.end(), [](auto* x, auto* y) {
    const auto& a = x->manifest.version;
    const auto& b = y->manifest.version;
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty();
    if (const auto c = plugin::precedence(a, b); c != 0) return c > 0;
    if (const auto c = a <=> b; c != 0) return c < 0;
    return x->descriptor.path < y->descriptor.path;
  });
  const auto requirements = plugin::parse_plugin_requirements(w.requirements).value();
  plugin::resolve::Solver solver(ordered, w.candidates.front().artifact.native);
  plugin::resolve::Selection selection;
  auto found = solver.search(requirements.plugins, requirements.required_capabilities, selection);
  if (!found) std::fprintf(stderr, "search failed: %s\n", found.error().display().c_str());
  return solver.steps();
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // One summary line beside the budget, timed here over 50 resolutions.
  const Workload& w = workload();
  const auto b = build();
  constexpr int kRuns = 50;
  const auto start = std::chrono::steady_clock::now();
  std::size_t selected = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto lock = plugin::resolve::resolve_plugins(w.requirements, b, w.candidates, nullptr, false);
    if (lock) selected = lock->resolutions.back().plugins.size();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRuns;
  std::printf("resolve %zu of %zu candidates into %zu plugins: %.2f ms per resolution; budget (peer) %.0f ms; "
              "ratio %.3f of the budget; %llu tries of %llu allowed\n",
              w.candidates.size(), w.candidates.size(), selected, ms, kBudgetMs, ms / kBudgetMs,
              static_cast<unsigned long long>(steps()),
              static_cast<unsigned long long>(plugin::resolve::kStepLimit));
  return 0;
}
