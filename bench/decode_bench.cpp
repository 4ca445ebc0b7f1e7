// Strict decoding of a synthetic 32 MiB release-like document (components with
// archives and file inventories) into records, side by side with nlohmann's parse of
// the same bytes. Reports throughput and the peak of heap memory in use while a
// document is read (the input itself excluded), also as a multiple of the input.
//
//   ./build/bench/bench/qel_decode_bench
#include <benchmark/benchmark.h>
#include "qel/distribution/documents/caps.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "heap.hpp"
#include "qel/base/decode.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "synthetic.hpp"

// ---- the document -----------------------------------------------------------

namespace bench {

using qel::distribution::model::Archive;
using qel::distribution::model::FileEntry;

// Mirrors one element of the document's "components" array. The archive and file entries use the
// distribution model's own types, so the benchmark decodes into those rather than into simplified
// copies.
struct Component {
  std::string id;
  std::vector<std::string> dependencies;
  Archive archive;
  std::vector<FileEntry> files;
};

struct Release {
  std::uint32_t schema_version = 0;
  std::string release_id;
  std::vector<Component> components;
};

}  // namespace bench

// This specialization has to come before the first decode of a Release, since C++ forbids
// specializing a template after it has been implicitly instantiated for the same type.
template <>
struct qel::base::record::Fields<bench::Component> {
  using C = bench::Component;
  static constexpr std::string_view name = "Component";
  // Each row ties a JSON key to the member it fills. The keys must stay in step with the text
  // document() writes: a missing required key fails the decode, and the benchmark aborts.
  static constexpr auto fields =
      std::tuple{required("id", &C::id), required("dependencies", &C::dependencies),
                 required("archive", &C::archive), required("files", &C::files)};
};

template <>
struct qel::base::record::Fields<bench::Release> {
  using R = bench::Release;
  static constexpr std::string_view name = "Release";
  static constexpr auto fields =
      std::tuple{required("schema_version", &R::schema_version),
                 required("release_id", &R::release_id), required("components", &R::components)};
};

namespace {

// Built on the first call and kept for the life of the process, so every benchmark reads the same
// bytes.
const std::string& document() {
  static const std::string doc = [] {
    // 33,554,432 bytes. The loop tests the size only between components, so the text runs past
    // this by up to one component of 2,000 files.
    constexpr std::size_t target = 32u << 20;
    std::string out =
        R"({"schema_version":1,"release_id":"qel-engine-5.4.0-linux-x86_64","components":[)";
    // Counts files across components, so digests and sizes do not restart with each one: the first
    // file of component 1 has n = 2000 and size 4096 + 74000 = 78096.
    std::uint64_t n = 0;
    for (int c = 0; out.size() < target; ++c) {
      if (c) out += ',';
      const std::string id = "component-" + std::to_string(c);
      out += R"({"id":")" + id +
             R"(","dependencies":["core","runtime"],"archive":{"format":"zip",)"
             R"("target":{"path":"archives/)" +
             id + R"(.zip","size":)" + std::to_string(1000000 + c) + R"(,"sha256":")" +
             bench::digest(c) + R"("}},"files":[)";
      for (int f = 0; f < 2000; ++f, ++n) {
        if (f) out += ',';
        // Every seventh file, from f = 0 on, gets mode 493: 286 of each 2,000.
        out += R"({"path":"Engine/Binaries/Linux/)" + id + "/libQELModule-" + std::to_string(f) +
               R"(.so","size":)" + std::to_string(4096 + n * 37 % 900000) + R"(,"sha256":")" +
               bench::digest(n) + R"(","mode":)" + (f % 7 ? "420" : "493") + "}";
      }
      out += "]}";
    }
    out += "]}";
    return out;
  }();
  return doc;
}

template <class Read>
void measure(benchmark::State& state, Read read) {
  // The document is built while the arguments are evaluated, before the harness is entered.
  bench::measure(state, document(), read);
}

void StrictDecodeIntoRecords(benchmark::State& state) {
  measure(state, [](const std::string& doc) {
    auto release = qel::base::decode::decode<bench::Release>(
        doc, qel::distribution::cap::release);
    // A refused document ends the run instead of yielding a time for a partial read.
    if (!release) std::abort();
    benchmark::DoNotOptimize(release->components.size());
  });
}

void StrictValueTreeOnly(benchmark::State& state) {
  measure(state, [](const std::string& doc) {
    auto tree = qel::base::json::Document::read(doc, qel::base::json::Mode::Strict);
    if (!tree) std::abort();
    benchmark::DoNotOptimize(tree->root().size());
  });
}

void NlohmannParse(benchmark::State& state) {
  measure(state, [](const std::string& doc) {
    // Needs no check, as parse throws on malformed input. The tree is destroyed inside the lambda,
    // so freeing it belongs to the read, as in the other two.
    auto json = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(json.size());
  });
}

}  // namespace

BENCHMARK(StrictDecodeIntoRecords)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(StrictValueTreeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
