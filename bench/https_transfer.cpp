// Downloads the 256 MiB target of the shared benchmark repository over loopback HTTPS
// from nginx (two worker processes, started and stopped here), so that the server is
// not what is measured. Three rows against the same URL, each over one reused
// connection: the curl command fetching the URL several times in one process, the
// HttpsTransport alone, and the trusted repository's verified stream, which also checks
// the signed length and SHA-256 as the bytes arrive. The rows take turns, round after
// round; each figure is the median of the rounds, in MB/s and in client CPU seconds
// per GiB (user + system of this process, or of the curl process).
//
// Targets: the transport at least as fast as curl, at no more than 1.15 times its CPU
// per GiB; the verified stream within 10% of the transport; peak memory flat (it does
// not grow with the download).
//
//   qel_bench_https_transfer [ROUNDS]      (default 3 rounds of 3 transfers per row)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "compare.hpp"
#include "nginx_server.hpp"
#include "qel/distribution/transport/https.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "stored_target.hpp"
#include "test_server.hpp"
#include "tuf_fixtures.hpp"

namespace {

namespace sfs = std::filesystem;
using namespace qel::distribution;

const std::string kBigTarget = "archives/big.zip";
constexpr int kTransfers = 3;  // per row and round, over one connection

// Peak resident set size of this process in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Pulls a stream to its end; throws when it fails or is short.
void drain(tuf::ByteStream& stream, std::uint64_t size) {
  std::uint64_t total = 0;
  while (auto piece = stream.next()) {
    if (!*piece) throw std::runtime_error(piece->error().display());
    total += (**piece).size();
  }
  if (total != size) throw std::runtime_error("short download");
}

void run(int rounds) {
  // Generated before any thread exists (the CA trust needs a single-threaded process).
  const sfs::path repository = testing::bench_scenario();
  auto ca = testing::enter_test_ca("qel-https-bench");
  struct Cleanup {
    sfs::path dir;
    ~Cleanup() { sfs::remove_all(dir); }
  } cleanup{ca.dir};
  bench::NginxServer server(ca.certificates.cert, ca.certificates.key, ca.dir,
                            repository / "repo-1");
  auto provider =
      TrustedProvider::open_https(server.base(), repository / "root.json", ca.dir / "trust");
  if (!provider) throw std::runtime_error(provider.error().display());
  auto target = provider->signed_target(kBigTarget);
  if (!target) throw std::runtime_error(target.error().display());
  const std::uint64_t size = target->size;
  const std::string url = bench::stored_target_url(*provider, *target);
  auto transport = HttpsTransport::create(*url::Url::parse(server.base() + "metadata/"),
                                          *url::Url::parse(server.base() + "targets/"));
  if (!transport) throw std::runtime_error(transport.error().display());

  std::vector<std::string> curl = {"curl", "-s", "--fail"};
  for (int i = 0; i < kTransfers; ++i) {
    curl.push_back("-o");
    curl.push_back("/dev/null");
    curl.push_back(url);
  }
  auto fetch_bare = [&] {
    auto stream = transport->fetch(url);
    if (!stream) throw std::runtime_error(stream.error().display());
    drain(**stream, size);
  };
  auto fetch_verified = [&] {
    auto stream = provider->stream_target(*target);
    if (!stream) throw std::runtime_error(stream.error().display());
    drain(**stream, size);
  };
  // One unmeasured transfer each: connections open, the file in the page cache.
  bench::run_measured({"curl", "-s", "--fail", "-o", "/dev/null", url});
  fetch_bare();
  fetch_verified();
  const long rss_before = peak_rss_kib();

  bench::Row curl_row, bare_row, verified_row;
  for (int round = 0; round < rounds; ++round) {
    curl_row.rounds.push_back(bench::run_measured(curl).cost);
    bare_row.rounds.push_back(bench::measure([&] {
      for (int i = 0; i < kTransfers; ++i) fetch_bare();
    }));
    verified_row.rounds.push_back(bench::measure([&] {
      for (int i = 0; i < kTransfers; ++i) fetch_verified();
    }));
  }
  const long rss_growth = peak_rss_kib() - rss_before;

  const std::uint64_t bytes = size * kTransfers;
  std::printf(
      "HTTPS download of a %.0f MiB target from nginx on 127.0.0.1, %d transfers per row over "
      "one connection, median of %d rounds\n",
      static_cast<double>(size) / bench::kMiB, kTransfers, rounds);
  bench::print_throughput("HttpsTransport", bare_row, "curl (one connection)", curl_row, bytes);
  bench::print_throughput("verified stream", verified_row, "HttpsTransport", bare_row, bytes);
  std::printf("  peak RSS growth over %d transfers: %.1f MiB\n", 2 * rounds * kTransfers,
              static_cast<double>(rss_growth) / 1024.0);
  std::printf(
      "  targets: HttpsTransport/curl >= 1.0, by CPU >= 0.87 (CPU per GiB within 1.15x curl's); "
      "verified/HttpsTransport >= 0.9\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage = "qel_bench_https_transfer [ROUNDS]";
  if (argc > 2) bench::usage(usage);
  const int rounds = argc > 1 ? static_cast<int>(bench::count_argument(argv[1], 1, 1000, usage)) : 3;
  try {
    run(rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
