// Benchmarks of the update-framework client against the tuf-js client and against
// `openssl dgst -sha256`, all on the same repository made by the generator of the
// tests (a consistent-snapshot repository with 15,000 targets and one of 256 MiB).
//
// The child-process rows report the time the child measured itself (tuf-js's
// refresh), or its whole run (openssl), as manual time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "qel/distribution/trusted/trusted.hpp"
#include "tuf/client.hpp"
#include "qel/distribution/transport/tuf/file_transport.hpp"
#include "tuf_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel::distribution;

const std::string kBigTarget = "archives/big.zip";

using testing::read_file;

// Made on first use, not at start-up: a failure then reports itself.
fs::path scenario_dir() {
  return testing::bench_scenario();
}
fs::path repository_dir() {
  return testing::bench_scenario() / "repo-1";
}

std::string file_url(const fs::path& dir) {
  return *trusted::directory_url(dir);
}

tuf::Repository open_client(const fs::path& store) {
  fs::create_directories(store);
  tuf::LoadOptions o;
  o.root = read_file(scenario_dir() / "root.json");
  o.metadata_base = file_url(repository_dir() / "metadata");
  o.targets_base = file_url(repository_dir() / "targets");
  o.transport = std::make_unique<tuf::FileTransport>();
  o.datastore = store;
  auto repo = tuf::Repository::load(std::move(o));
  if (!repo) {
    std::cerr << repo.error().display() << "\n";
    std::exit(1);
  }
  return std::move(*repo);
}

void BM_OpenFreshDatastore(benchmark::State& state) {
  const fs::path store = fs::path(QEL_TUF_BENCH_DIR) / "store-fresh";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(store);
    state.ResumeTiming();
    auto repo = open_client(store);
    benchmark::DoNotOptimize(repo.targets().size());
  }
}
BENCHMARK(BM_OpenFreshDatastore)->Unit(benchmark::kMillisecond);

void BM_OpenWarmDatastore(benchmark::State& state) {
  const fs::path store = fs::path(QEL_TUF_BENCH_DIR) / "store-warm";
  fs::remove_all(store);
  open_client(store);
  for (auto _ : state) {
    auto repo = open_client(store);
    benchmark::DoNotOptimize(repo.targets().size());
  }
}
BENCHMARK(BM_OpenWarmDatastore)->Unit(benchmark::kMillisecond);

void BM_OpenProviderWarm(benchmark::State& state) {
  const fs::path base = fs::path(QEL_TUF_BENCH_DIR) / "trust";
  for (auto _ : state) {
    auto provider = TrustedProvider::open(repository_dir(), scenario_dir() / "root.json", base);
    if (!provider) state.SkipWithError(provider.error().display().c_str());
  }
}
BENCHMARK(BM_OpenProviderWarm)->Unit(benchmark::kMillisecond);

void tufjs(benchmark::State& state, bool warm) {
  const fs::path store = fs::path(QEL_TUF_BENCH_DIR) / (warm ? "tufjs-warm" : "tufjs-fresh");
  const std::vector<std::string> command = {
      "node", (fs::path(QEL_TUF_NODE_PROJECT) / "tufjs-open.js").string(),
      (scenario_dir() / "root.json").string(), repository_dir().string(), store.string()};
  if (warm) {
    fs::remove_all(store);
    testing::run(command);
  }
  for (auto _ : state) {
    if (!warm) fs::remove_all(store);
    auto [status, out, err] = testing::run(command);
    if (status != 0) {
      state.SkipWithError("tuf-js failed");
      break;
    }
    state.SetIterationTime(std::stod(out) / 1000.0);
  }
}
void BM_TufJsOpenFresh(benchmark::State& state) {
  tufjs(state, false);
}
void BM_TufJsOpenWarm(benchmark::State& state) {
  tufjs(state, true);
}
BENCHMARK(BM_TufJsOpenFresh)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TufJsOpenWarm)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadTarget256MiB(benchmark::State& state) {
  auto repo = open_client(fs::path(QEL_TUF_BENCH_DIR) / "store-read");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto stream = repo.read_target(kBigTarget);
    if (!stream) {
      state.SkipWithError(stream.error().display().c_str());
      break;
    }
    while (auto piece = (*stream)->next()) {
      if (!*piece) {
        state.SkipWithError(piece->error().display().c_str());
        break;
      }
      bytes += (*piece)->size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadTarget256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpensslDgstSha256(benchmark::State& state) {
  auto repo = open_client(fs::path(QEL_TUF_BENCH_DIR) / "store-read");
  auto url = *repo.target_url(kBigTarget);
  const std::string file = repository_dir().string() + "/targets/" +
                           url.substr(file_url(repository_dir() / "targets").size());
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto [status, out, err] = testing::run({"openssl", "dgst", "-sha256", file});
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (status != 0) {
      state.SkipWithError("openssl failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    bytes += fs::file_size(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_OpensslDgstSha256)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
