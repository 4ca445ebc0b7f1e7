// Downloads a 256 MiB file from a loopback HTTPS server through HttpsTransport
// (plain, and with SHA-256 over every piece as a verifying reader would do) and
// with `curl -s -o /dev/null`, in the same run against the same server. Reports
// bytes per second and the growth of the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "qel/distribution/https.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel::distribution;

constexpr std::uint64_t kSize = 256ull << 20;

fs::path work_dir;
testing::Certificates certificates;
std::unique_ptr<testing::HttpsServer> server;

// Peak resident set size of this process in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void transport_download(benchmark::State& state, bool hash) {
  auto base = server->base();
  auto transport = HttpsTransport::create(*url::Url::parse(base + "metadata/"), *url::Url::parse(base + "targets/"));
  if (!transport) {
    state.SkipWithError(transport.error().display().c_str());
    return;
  }
  long before = peak_rss_kib();
  for (auto _ : state) {
    auto stream = transport->fetch(base + "targets/big.bin");
    if (!stream) {
      state.SkipWithError(stream.error().display().c_str());
      return;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::uint64_t total = 0;
    while (auto piece = (*stream)->next()) {
      if (!*piece) {
        state.SkipWithError(piece->error().display().c_str());
        return;
      }
      if (hash) EVP_DigestUpdate(sha.get(), (**piece).data(), (**piece).size());
      total += (**piece).size();
    }
    unsigned char digest[32];
    EVP_DigestFinal_ex(sha.get(), digest, nullptr);
    benchmark::DoNotOptimize(digest);
    if (total != kSize) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}

void BM_HttpsTransport(benchmark::State& state) { transport_download(state, false); }
void BM_HttpsTransportSha256(benchmark::State& state) { transport_download(state, true); }

void BM_CurlCommand(benchmark::State& state) {
  const std::string command = "curl -s -o /dev/null " + server->base() + "targets/big.bin";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HttpsTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HttpsTransportSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/qel-https-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  work_dir = pattern;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  int status = 0;
  try {
    certificates = testing::make_certificates(work_dir);
    testing::trust_for_this_process(certificates.ca, work_dir);
    fs::create_directories(work_dir / "repo/targets");
    {
      std::ofstream out(work_dir / "repo/targets/big.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) & 0xff);
      for (std::uint64_t i = 0; i < kSize / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    server = std::make_unique<testing::HttpsServer>(certificates.cert, certificates.key, work_dir, work_dir / "repo");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  server.reset();
  fs::remove_all(work_dir);
  return status;
}
