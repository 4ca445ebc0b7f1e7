// Fetches a 1 GiB signed archive into an empty archive cache and compares it, in the
// same run and on the same file, with its peers: locally with `cp` of the repository's
// file followed by `sha256sum` of the copy, and over loopback HTTPS with `curl -o`
// followed by `sha256sum`. The fetch hashes each byte twice: once as
// it streams (the signed-hash check) and once reading the flushed file back (the
// check of the file it keeps). Prints each pair's median times, throughput and CPU
// seconds per GiB (this process for the fetch; the shell and its children for the
// peer), the ratios peer / fetch (above 1: the fetch is faster or cheaper), the growth
// of the peak resident memory during the fetch, and beside it the CPU cost of
// `sha256sum` alone on the same file: the cost of hashing every byte once, which the
// fetch should stay within 2.4 times of (1.2 for each pass).
//
//   qel_bench_download [BYTES] [RUNS]     defaults: 1 GiB, 2 runs of each
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "compare.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "test_server.hpp"
#include "tuf_fixtures.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace qel::distribution;

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Resets the kernel's peak resident memory of this process to its current value.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The rows of one comparison take turns, run after run: the peer command (its shell
// and children), the fetch into an empty cache (this process), and `sha256sum` of the
// repository's file alone, the cost of hashing each byte once.
void compare(const std::string& label, int runs, std::uint64_t size, const stdfs::path& work,
             const std::string& peer_command, const stdfs::path& peer_output,
             const stdfs::path& source, const TrustedProvider& provider,
             const model::Target& target) {
  bench::Row peer, fetch, hash_once;
  long peak_growth_kib = 0;
  for (int i = 0; i < runs; ++i) {
    peer.rounds.push_back(bench::run_measured({"sh", "-c", peer_command}).cost);
    stdfs::remove(peer_output);
    const stdfs::path cache_dir = work / ("cache-" + label + "-" + std::to_string(i));
    const long before = rss_kib();
    reset_peak();
    fetch.rounds.push_back(bench::measure([&] {
      auto cache = DownloadCache::open(cache_dir);
      if (!cache) throw std::runtime_error(cache.error().display());
      auto archive = cache->fetch(provider, target, nullptr);
      if (!archive) throw std::runtime_error(archive.error().display());
    }));
    peak_growth_kib = std::max(peak_growth_kib, peak_rss_kib() - before);
    stdfs::remove_all(cache_dir);
    hash_once.rounds.push_back(bench::run_measured({"sha256sum", source.string()}).cost);
  }
  const double gib = static_cast<double>(size) / bench::kGiB;
  const double mib = static_cast<double>(size) / bench::kMiB;
  std::printf(
      "%-6s peer %-22s %7.3f s %8.1f MiB/s %6.3f CPU-s/GiB | fetch %7.3f s %8.1f MiB/s %6.3f "
      "CPU-s/GiB | ratio %.2f, by CPU %.2f | fetch peak RSS growth %.1f MiB\n",
      label.c_str(), label == "local" ? "cp + sha256sum" : "curl -o + sha256sum", peer.wall(),
      mib / peer.wall(), peer.cpu() / gib, fetch.wall(), mib / fetch.wall(), fetch.cpu() / gib,
      peer.wall() / fetch.wall(), peer.cpu() / fetch.cpu(),
      static_cast<double>(peak_growth_kib) / 1024.0);
  std::printf(
      "       hashing once: sha256sum %6.3f CPU-s/GiB; fetch / sha256sum by CPU %.2f (target "
      "<= 2.4: the fetch hashes twice)\n",
      hash_once.cpu() / gib, fetch.cpu() / hash_once.cpu());
  for (int i = 0; i < runs; ++i) {
    const auto at = static_cast<std::size_t>(i);
    std::printf("       run %d: peer %.3f s (CPU %.3f), fetch %.3f s (CPU %.3f), sha256sum CPU %.3f s\n",
                i, peer.rounds[at].wall, peer.rounds[at].cpu, fetch.rounds[at].wall,
                fetch.rounds[at].cpu, hash_once.rounds[at].cpu);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage = "qel_bench_download [BYTES] [RUNS]";
  if (argc > 3) bench::usage(usage);
  const std::uint64_t size = argc > 1 ? bench::count_argument(argv[1], 1, 1ull << 40, usage) : (1ull << 30);
  const int runs = argc > 2 ? static_cast<int>(bench::count_argument(argv[2], 1, 1000, usage)) : 2;
  stdfs::path work;
  int status = 0;
  try {
    // Before any thread exists (the CA trust needs a single-threaded process).
    auto ca = testing::enter_test_ca("qel-download-bench");
    work = ca.dir;
    auto made = testing::run({"node", QEL_TUF_GENERATOR, work.string(), "bench-archive", std::to_string(size)});
    if (made.status != 0) throw std::runtime_error("generator failed: " + made.err);
    const stdfs::path scenario = work / "bench-archive";
    const stdfs::path repository = scenario / "repo-1";
    testing::HttpsServer server(ca.certificates.cert, ca.certificates.key, work, repository);

    model::Target target;
    stdfs::path source;
    {
      auto local = TrustedProvider::open(repository, scenario / "root.json", work / "trust-local");
      if (!local) throw std::runtime_error(local.error().display());
      auto signed_target = local->signed_target("archives/engine.zip");
      if (!signed_target) throw std::runtime_error(signed_target.error().display());
      target = *signed_target;
      source = repository / "targets" / "archives" / (target.sha256 + ".engine.zip");
      std::printf("archive %llu bytes; %d runs of each, best shown; machine shared and loaded (load average",
                  static_cast<unsigned long long>(size), runs);
      if (std::ifstream load("/proc/loadavg"); load) {
        std::string first;
        load >> first;
        std::printf(" %s", first.c_str());
      }
      std::printf(")\n");
      const stdfs::path copy = work / "copy.bin";
      // For reading the figures: the fetch flushes the archive to stable storage before
      // it verifies it, which plain cp does not; this peer does the same flush.
      {
        const std::string synced = work.string() + "/synced.bin";
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
          times.push_back(seconds([&] {
            shell("cp '" + source.string() + "' '" + synced + "' && sync '" + synced + "' && sha256sum '" + synced +
                  "' >/dev/null");
          }));
          stdfs::remove(synced);
        }
        const double best = *std::min_element(times.begin(), times.end());
        std::printf("local  peer cp + sync + sha256sum  best %7.3f s %8.1f MiB/s (flushed like the fetch)\n", best,
                    static_cast<double>(size) / (1 << 20) / best);
      }
      compare("local", runs, size, work,
              "cp '" + source.string() + "' '" + copy.string() + "' && sha256sum '" + copy.string() + "' >/dev/null",
              copy, source, *local, target);
    }
    auto remote = TrustedProvider::open_https(server.base(), scenario / "root.json", work / "trust-https");
    if (!remote) throw std::runtime_error(remote.error().display());
    const std::string url = server.base() + "targets/archives/" + target.sha256 + ".engine.zip";
    const stdfs::path downloaded = work / "curl.bin";
    compare("https", runs, size, work,
            "curl -s -o '" + downloaded.string() + "' '" + url + "' && sha256sum '" + downloaded.string() + "' >/dev/null",
            downloaded, source, *remote, target);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  if (!work.empty()) stdfs::remove_all(work);
  return status;
}
