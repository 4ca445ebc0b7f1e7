// Strict decoding of a synthetic 32 MiB release-like document (components with
// archives and file inventories) into records, side by side with nlohmann's parse of
// the same bytes. Reports throughput and the peak of heap memory in use while a
// document is read (the input itself excluded), also as a multiple of the input.
//
//   ./build/bench/bench/qel_decode_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qel/distribution/decode.hpp"
#include "qel/distribution/model/target.hpp"

// ---- heap accounting --------------------------------------------------------

namespace {
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = heap_now += malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  heap_now -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  return counted(size);
}
void* operator new[](std::size_t size) {
  return counted(size);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}

// ---- the document -----------------------------------------------------------

namespace bench {

using qel::distribution::model::Archive;
using qel::distribution::model::FileEntry;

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

template <>
struct qel::distribution::record::Fields<bench::Component> {
  using C = bench::Component;
  static constexpr std::string_view name = "Component";
  static constexpr auto fields =
      std::tuple{required("id", &C::id), required("dependencies", &C::dependencies),
                 required("archive", &C::archive), required("files", &C::files)};
};

template <>
struct qel::distribution::record::Fields<bench::Release> {
  using R = bench::Release;
  static constexpr std::string_view name = "Release";
  static constexpr auto fields =
      std::tuple{required("schema_version", &R::schema_version),
                 required("release_id", &R::release_id), required("components", &R::components)};
};

namespace {

std::string digest(std::uint64_t seed) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (char& c : out) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    c = hex[seed >> 60];
  }
  return out;
}

const std::string& document() {
  static const std::string doc = [] {
    constexpr std::size_t target = 32u << 20;
    std::string out =
        R"({"schema_version":1,"release_id":"qel-engine-5.4.0-linux-x86_64","components":[)";
    std::uint64_t n = 0;
    for (int c = 0; out.size() < target; ++c) {
      if (c) out += ',';
      const std::string id = "component-" + std::to_string(c);
      out += R"({"id":")" + id +
             R"(","dependencies":["core","runtime"],"archive":{"format":"zip",)"
             R"("target":{"path":"archives/)" +
             id + R"(.zip","size":)" + std::to_string(1000000 + c) + R"(,"sha256":")" + digest(c) +
             R"("}},"files":[)";
      for (int f = 0; f < 2000; ++f, ++n) {
        if (f) out += ',';
        out += R"({"path":"Engine/Binaries/Linux/)" + id + "/libQELModule-" + std::to_string(f) +
               R"(.so","size":)" + std::to_string(4096 + n * 37 % 900000) + R"(,"sha256":")" +
               digest(n) + R"(","mode":)" + (f % 7 ? "420" : "493") + "}";
      }
      out += "]}";
    }
    out += "]}";
    return out;
  }();
  return doc;
}

// Runs `read` once per iteration and reports throughput and the heap peak above
// what was in use before it started.
template <class Read>
void measure(benchmark::State& state, Read read) {
  const std::string& doc = document();
  std::size_t worst = 0;
  for (auto _ : state) {
    const std::size_t before = heap_now.load();
    heap_peak = before;
    read(doc);
    worst = std::max(worst, heap_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["input_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(worst) / (1 << 20);
  state.counters["peak_x_input"] = static_cast<double>(worst) / static_cast<double>(doc.size());
}

void StrictDecodeIntoRecords(benchmark::State& state) {
  measure(state, [](const std::string& doc) {
    auto release = qel::distribution::decode::decode<bench::Release>(
        doc, qel::distribution::decode::cap::release);
    if (!release) std::abort();
    benchmark::DoNotOptimize(release->components.size());
  });
}

void StrictValueTreeOnly(benchmark::State& state) {
  measure(state, [](const std::string& doc) {
    auto tree = qel::distribution::json::Document::read(doc, qel::distribution::json::Mode::Strict);
    if (!tree) std::abort();
    benchmark::DoNotOptimize(tree->root().size());
  });
}

void NlohmannParse(benchmark::State& state) {
  measure(state, [](const std::string& doc) {
    auto json = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(json.size());
  });
}

}  // namespace

BENCHMARK(StrictDecodeIntoRecords)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(StrictValueTreeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
