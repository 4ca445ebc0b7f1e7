// A synthetic release manifest of 128 components with 3,000 inventory entries each:
// the plain strict decode into the records, the parse with every release check, and
// the plan of all components (which validates the release again). Reports
// throughput and the heap peak while the manifest is read, also as a multiple of the
// input. Run it in the same session as qel_decode_bench to compare the two decodes.
//
//   ./build/bench/bench/qel_release_bench
#include <benchmark/benchmark.h>
#include "qel/distribution/documents/caps.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "heap.hpp"
#include "qel/base/decode.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "synthetic.hpp"

namespace {

using qel::distribution::model::ReleaseManifest;

constexpr int kComponents = 128;
constexpr int kFiles = 3000;

std::string component_id(int c) {
  return c == 0 ? "runtime" : "component-" + std::to_string(c);
}

const std::string& document() {
  static const std::string doc = [] {
    std::string out =
        std::string(bench::kReleaseHead) + R"("default_components":["component-1"],"components":[)";
    std::uint64_t n = 0;
    for (int c = 0; c < kComponents; ++c) {
      if (c) out += ',';
      const std::string id = component_id(c);
      out += R"({"id":")" + id + R"(","dependencies":[)" + (c ? R"("runtime")" : "") +
             R"(],"archive":{"format":"zip","target":{"path":"archives/)" + id +
             R"(.zip","size":)" + std::to_string(1000000 + c) + R"(,"sha256":")" +
             bench::digest(c) + R"("}},"files":[)";
      if (c == 0)
        out += R"({"path":"Engine/Binaries/Linux/qelBuildManifest.json","size":900,"sha256":")" +
               bench::digest(1) +
               R"(","mode":420},{"path":"Engine/Binaries/Linux/qelPlayer","size":9000,)"
               R"("sha256":")" +
               bench::digest(2) + R"(","mode":493},)";
      for (int f = 0; f < kFiles; ++f, ++n) {
        if (f) out += ',';
        out += R"({"path":"Engine/)" + id + "/Sub" + std::to_string(f / 500) + "/f" +
               std::to_string(f) + R"(.so","size":)" + std::to_string(4096 + n * 37 % 900000) +
               R"(,"sha256":")" + bench::digest(n) + R"(","mode":)" + (f % 7 ? "420" : "493") + "}";
      }
      out += "]}";
    }
    out += "]}";
    return out;
  }();
  return doc;
}

void DecodeReleaseOnly(benchmark::State& state) {
  bench::measure(state, document(), [](const std::string& doc) {
    auto release = qel::base::decode::decode<ReleaseManifest>(
        doc, qel::distribution::cap::release);
    if (!release) std::abort();
    benchmark::DoNotOptimize(release->components.size());
  });
}

void ParseAndValidateRelease(benchmark::State& state) {
  bench::measure(state, document(), [](const std::string& doc) {
    auto release = qel::distribution::validation::parse_release(doc);
    if (!release) std::abort();
    benchmark::DoNotOptimize(release->components.size());
  });
}

void PlanAllComponents(benchmark::State& state) {
  auto release = qel::distribution::validation::parse_release(document());
  if (!release) std::abort();
  std::vector<std::string> all;
  for (const auto& component : release->components) all.push_back(component.id);
  bench::measure(state, document(), [&](const std::string&) {
    auto plan = release->plan(all);
    if (!plan || plan->components.size() != kComponents) std::abort();
    benchmark::DoNotOptimize(plan->installed_bytes);
  });
}

}  // namespace

BENCHMARK(DecodeReleaseOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ParseAndValidateRelease)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PlanAllComponents)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
