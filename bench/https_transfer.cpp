// Downloads the 256 MiB target of the shared benchmark repository from a loopback
// HTTPS server three ways, in the same run against the same URL: with
// `curl -s -o /dev/null`, through HttpsTransport alone, and through the trusted
// repository opened over HTTPS, whose verified stream checks the signed length and
// SHA-256 as the bytes arrive. Reports bytes per second and the growth of the
// process's peak resident memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "qel/distribution/transport/https.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "tuf/client.hpp"
#include "test_server.hpp"
#include "tuf_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel::distribution;

const std::string kBigTarget = "archives/big.zip";

fs::path work_dir;
std::unique_ptr<testing::HttpsServer> server;
std::unique_ptr<TrustedProvider> provider;
std::uint64_t big_size = 0;

// Peak resident set size of this process in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Pulls a stream to its end; false (with the error reported) if it fails or is short.
bool drain(benchmark::State& state, tuf::ByteStream& stream) {
  std::uint64_t total = 0;
  while (auto piece = stream.next()) {
    if (!*piece) {
      state.SkipWithError(piece->error().display().c_str());
      return false;
    }
    total += (**piece).size();
  }
  if (total != big_size) {
    state.SkipWithError("short download");
    return false;
  }
  return true;
}

template <typename Open>
void download(benchmark::State& state, Open open) {
  long before = peak_rss_kib();
  for (auto _ : state) {
    auto stream = open();
    if (!stream) {
      state.SkipWithError(stream.error().display().c_str());
      return;
    }
    if (!drain(state, **stream)) return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_size));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}

std::string big_url() {
  return *provider->repository().target_url(kBigTarget);
}

void BM_CurlCommand(benchmark::State& state) {
  const std::string command = "curl -s -o /dev/null " + big_url();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_size));
}

void BM_HttpsTransport(benchmark::State& state) {
  auto base = server->base();
  auto transport = HttpsTransport::create(*url::Url::parse(base + "metadata/"),
                                          *url::Url::parse(base + "targets/"));
  if (!transport) {
    state.SkipWithError(transport.error().display().c_str());
    return;
  }
  download(state, [&] { return transport->fetch(big_url()); });
}

void BM_TrustedVerifiedStream(benchmark::State& state) {
  download(state, [&] { return provider->repository().read_target(kBigTarget); });
}

BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HttpsTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TrustedVerifiedStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  try {
    // Generated before any thread exists (the CA trust needs a single-threaded process).
    const fs::path repository = testing::bench_scenario();
    auto ca = testing::enter_test_ca("qel-https-bench");
    work_dir = ca.dir;
    server = std::make_unique<testing::HttpsServer>(ca.certificates.cert, ca.certificates.key,
                                                    work_dir, repository / "repo-1");
    auto opened =
        TrustedProvider::open_https(server->base(), repository / "root.json", work_dir / "trust");
    if (!opened) throw std::runtime_error(opened.error().display());
    provider = std::make_unique<TrustedProvider>(std::move(*opened));
    big_size = provider->repository().targets().at(kBigTarget).length;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  provider.reset();
  server.reset();
  if (!work_dir.empty()) fs::remove_all(work_dir);
  return status;
}
