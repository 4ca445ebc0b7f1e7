// Installs a signed engine release (about 1 GiB in 10,000 files, one archive) through
// the dispatcher's `distribution_install`, the way the page does: the repository opened
// and verified, the release and its manifest verified, the archive fetched into an
// empty archive cache (hashed as it is written, flushed), checked again and extracted
// into a staging tree (every file hashed against the signed inventory and flushed),
// published by rename and registered. Beside it, in the same run and on the same file,
// the pipeline a user would run by hand: `cp` of the archive, `sha256sum -c`, `unzip
// -q`; then the same over loopback HTTPS from nginx with `curl` in place of `cp`. The
// rows take turns, round after round, each of ours in a fresh application home;
// figures are medians. Target: ours at least as fast as the pipeline (ratio >= 1).
//
// Also the growth of this process's peak resident memory during each install, at the
// release's size and at a smaller release of as many files, to show that it does not
// grow with the release.
//
//   qel_install_bench [ROUNDS] [WORK_DIR]     defaults: 3 rounds, /tmp/qel-install-bench
//
// QEL_BENCH_INSTALL_MIB (default 1024) and QEL_BENCH_INSTALL_FILES (default 10000) set
// the release; QEL_BENCH_INSTALL_RSS_MIB (default 256) the smaller one. WORK_DIR keeps
// the generated archives between runs; everything else made there is removed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "command_harness.hpp"
#include "compare.hpp"
#include "nginx_server.hpp"
#include "signed_release.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Resets the kernel's peak resident memory of this process to its current value.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string load_average() {
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// One install of `release` from `repository` into a fresh home below `work`, timed;
// the home is removed afterwards. `peak_growth_kib` receives the growth of the peak
// resident memory over the call.
bench::Cost install_once(const fs::path& work, const json& repository, const bench::SignedRepository& signed_repo,
                         const bench::SignedRelease& release, long& peak_growth_kib) {
  const fs::path home = work / "home";
  fs::remove_all(home);
  bench::Cost cost;
  {
    qel::bench::CommandBench bench(home);
    const json args = {{"repository", repository},
                       {"trustedRoot", signed_repo.root.string()},
                       {"channel", "stable"},
                       {"release", release.id},
                       {"expectedSha256", release.manifest.sha256},
                       {"components", json::array({"runtime"})},
                       {"profile", nullptr},
                       {"maximumInstalledBytes", std::uint64_t{1} << 40},
                       {"progress", {{"__qelChannel", 1}}}};
    std::mutex mutex;
    std::size_t messages = 0;
    const qel::desktop::ProgressSink sink = [&](std::string) {
      std::lock_guard lock(mutex);
      ++messages;
    };
    qel::desktop::Answer answer;
    const long before = status_kib("VmRSS");
    reset_peak();
    cost = bench::measure([&] { answer = bench.call("distribution_install", args, sink); });
    peak_growth_kib = status_kib("VmHWM") - before;
    if (!answer.ok) throw std::runtime_error("distribution_install failed: " + answer.json);
    if (messages < 3) throw std::runtime_error("distribution_install sent too little progress");
  }
  fs::remove_all(home);
  return cost;
}

// The pipeline by hand into an empty directory below `work`, which is removed after.
bench::Cost pipeline_once(const fs::path& work, const std::string& fetch_command, const bench::SignedRelease& release) {
  const fs::path dir = work / "by-hand";
  fs::remove_all(dir);
  fs::create_directories(dir);
  qel::distribution::testing::write_file(dir / "sums", release.archive.sha256 + "  engine.zip\n");
  const std::string command = "cd " + quoted(dir) + " && " + fetch_command +
                              " && sha256sum -c --quiet sums && unzip -q engine.zip -d tree";
  const bench::Cost cost = bench::run_measured({"sh", "-c", command}).cost;
  fs::remove_all(dir);
  return cost;
}

void compare(const char* label, int rounds, const fs::path& work, const json& repository,
             const bench::SignedRepository& signed_repo, const bench::SignedRelease& release,
             const std::string& fetch_command, const char* peer_name) {
  bench::Row ours, peer;
  long peak = 0;
  for (int round = 0; round < rounds; ++round) {
    peer.rounds.push_back(pipeline_once(work, fetch_command, release));
    long growth = 0;
    ours.rounds.push_back(install_once(work, repository, signed_repo, release, growth));
    peak = std::max(peak, growth);
  }
  std::printf("%s: %.1f MiB installed\n", label, static_cast<double>(release.installed_bytes) / bench::kMiB);
  bench::print_throughput("distribution_install", ours, peer_name, peer, release.installed_bytes);
  std::printf("  median wall: distribution_install %.3f s, by hand %.3f s; peak RSS growth of the install %.1f MiB\n",
              ours.wall(), peer.wall(), static_cast<double>(peak) / 1024.0);
  for (int round = 0; round < rounds; ++round) {
    const auto at = static_cast<std::size_t>(round);
    std::printf("    round %d: ours %.3f s (CPU %.3f), by hand %.3f s (CPU %.3f)\n", round, ours.rounds[at].wall,
                ours.rounds[at].cpu, peer.rounds[at].wall, peer.rounds[at].cpu);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage =
      "[QEL_BENCH_INSTALL_MIB=N] [QEL_BENCH_INSTALL_FILES=N] [QEL_BENCH_INSTALL_RSS_MIB=N] "
      "qel_install_bench [ROUNDS] [WORK_DIR]";
  if (argc > 3) bench::usage(usage);
  const int rounds = argc > 1 ? static_cast<int>(bench::count_argument(argv[1], 1, 100, usage)) : 3;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "qel-install-bench";
  const std::uint64_t mib = bench::count_argument(setting("QEL_BENCH_INSTALL_MIB", "1024"), 1, 1 << 20, usage);
  const std::uint64_t files = bench::count_argument(setting("QEL_BENCH_INSTALL_FILES", "10000"), 1, 1'000'000, usage);
  const std::uint64_t rss_mib = bench::count_argument(setting("QEL_BENCH_INSTALL_RSS_MIB", "256"), 1, 1 << 20, usage);

  fs::path ca_dir;
  int status = 0;
  try {
    // Before any thread exists (the CA trust needs a single-threaded process).
    auto ca = qel::distribution::testing::enter_test_ca("qel-install-bench");
    ca_dir = ca.dir;
    std::printf("load average at start: %s\n", load_average().c_str());
    std::fflush(stdout);
    fs::create_directories(work);
    const bench::SignedRepository repo = bench::make_signed_repository(
        work, {{"qel-5.4.0", mib, files}, {"qel-5.4.0-small", rss_mib, files}});
    const bench::SignedRelease& release = repo.releases[0];
    const bench::SignedRelease& small = repo.releases[1];
    bench::NginxServer server(ca.certificates.cert, ca.certificates.key, ca.dir, repo.repository);
    std::printf("release %s: archive %llu bytes, %llu files (scale %llu MiB / %llu files; 1024 / 10000 is full), %d rounds\n",
                release.id.c_str(), static_cast<unsigned long long>(release.archive.size),
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(files), rounds);

    const json local = {{"kind", "local"}, {"path", repo.repository.string()}};
    compare("local repository", rounds, work, local, repo, release, "cp " + quoted(release.archive_file) + " engine.zip",
            "cp + sha256sum -c + unzip -q");
    const json https = {{"kind", "https"}, {"url", server.base()}};
    const std::string url = server.base() + "targets/archives/" + release.id + "/" + release.archive.sha256 + ".runtime.zip";
    compare("HTTPS from nginx", rounds, work, https, repo, release, "curl -s -f -o engine.zip '" + url + "'",
            "curl + sha256sum -c + unzip -q");

    long large_growth = 0, small_growth = 0;
    install_once(work, local, repo, small, small_growth);
    install_once(work, local, repo, release, large_growth);
    std::printf("peak RSS growth of one install: %.1f MiB for %.0f MiB, %.1f MiB for %.0f MiB (%llu files each)\n",
                static_cast<double>(small_growth) / 1024.0, static_cast<double>(small.installed_bytes) / bench::kMiB,
                static_cast<double>(large_growth) / 1024.0, static_cast<double>(release.installed_bytes) / bench::kMiB,
                static_cast<unsigned long long>(files));
    std::printf("load average at end: %s\n", load_average().c_str());
    fs::remove_all(work / "signed");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  if (!ca_dir.empty()) fs::remove_all(ca_dir);
  return status;
}
