// The download-job runner through the dispatcher, over loopback HTTPS from nginx (two
// worker processes, started and stopped here), on a release signed by the independent
// generator whose one archive is 1 GiB:
//
// - Throughput: a job queued with `download_enqueue` (not timed), then `download_run`
//   (timed): the worker lease, the sweep, the claim, the repository opened and its
//   intent proven again, the archive transferred, hashed, flushed and verified into
//   an empty archive cache, the job finished. Beside it, in the same run and on the
//   same file, its peer `curl -o` followed by `sha256sum`, and for reading the figures
//   the same with `sync` of the file between them (the run flushes the archive before
//   it admits it). The rows take turns, the first row alternating from round to
//   round; figures are medians. Target: ratio >= 1.0 (the run's wall time at most the
//   peer's).
// - Cancellation latency: jobs transferring from a rate-limited location, each
//   cancelled with `download_cancel` at a random moment once bytes flow; the time from
//   the cancel call to the run's answer with the job "cancelled". p50 and p95 over
//   the cancels; target: p95 under 300 ms.
//
// The load average is printed at the start and the end.
//
//   qel_download_run_bench [BYTES] [ROUNDS] [CANCELS]   defaults: 1 GiB, 3 rounds, 20 cancels
#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arguments.hpp"
#include "command_harness.hpp"
#include "compare.hpp"
#include "nginx_server.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "support.hpp"
#include "test_server.hpp"
#include "tuf_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using qel::bench::CommandBench;

constexpr const char* kRelease = "qel-5.4.0-linux";
// The rate of the location the cancelled jobs read from: slow enough that no job ends
// before its cancel, fast enough that bytes flow at once.
constexpr std::uint64_t kSlowRate = 16ull << 20;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void expect(bool holds, const std::string& what) {
  if (!holds) throw std::runtime_error(what);
}

struct Release {
  std::string manifest_sha256;  // what `download_enqueue` is given
  qel::distribution::model::Target archive;
};

Release signed_release(const fs::path& scenario, const fs::path& trust) {
  auto provider = qel::distribution::TrustedProvider::open(scenario / "repo-1", scenario / "root.json", trust);
  expect(provider.has_value(), provider ? "" : provider.error().display());
  auto release = provider->verified_release(qel::distribution::model::Channel::Stable, kRelease);
  expect(release.has_value(), release ? "" : release.error().display());
  expect(release->manifest.components.size() == 1, "the release has more than one component");
  return {release->target.sha256, release->manifest.components[0].archive.target};
}

class Runner {
 public:
  Runner(CommandBench& home, const fs::path& root, const Release& release)
      : bench_(home), root_(root), release_(release) {}

  // An empty archive cache, then a job for the release at `base`; its id.
  std::string enqueue(const std::string& base) {
    bench_.result("cache_policy", {{"action", {{"kind", "trim"}, {"bytes", 0}}}});
    const json job = bench_.result(
        "download_enqueue",
        {{"request",
          {{"repository", base + "repo-1/"},
           {"https", true},
           {"trusted_root", root_.string()},
           {"channel", "stable"},
           {"release", kRelease},
           {"components", json::array()}}},
         {"expectedSha256", release_.manifest_sha256}});
    return job["id"].get<std::string>();
  }

  static json run_args(const std::string& id) { return {{"id", id}, {"progress", {{"__qelChannel", 1}}}}; }

 private:
  CommandBench& bench_;
  fs::path root_;
  Release release_;
};

json answer_of(const qel::desktop::Answer& answer, const char* name) {
  expect(answer.ok, std::string(name) + " failed: " + answer.json);
  return json::parse(answer.json);
}

void throughput(CommandBench& home, Runner& runner, const bench::NginxServer& server, const Release& release,
                const fs::path& work, int rounds) {
  const std::string url = server.base() + "repo-1/targets/" +
                          fs::path(release.archive.path).parent_path().string() + "/" + release.archive.sha256 + "." +
                          fs::path(release.archive.path).filename().string();
  const fs::path copy = work / "curl.bin";
  const std::string peer = "curl -s --fail -o '" + copy.string() + "' '" + url + "' && sha256sum '" + copy.string() + "'";
  const std::string synced = "curl -s --fail -o '" + copy.string() + "' '" + url + "' && sync '" + copy.string() +
                             "' && sha256sum '" + copy.string() + "'";
  auto run_peer = [&](const std::string& command) {
    bench::ChildRun child = bench::run_measured({"sh", "-c", command});
    expect(child.out.rfind(release.archive.sha256, 0) == 0, "the peer's copy has another digest: " + child.out);
    fs::remove(copy);
    return child.cost;
  };
  std::uint64_t messages = 0;
  auto run_ours = [&] {
    const std::string id = runner.enqueue(server.base());
    qel::desktop::Answer answer;
    const bench::Cost cost = bench::measure([&] {
      answer = home.start("download_run", Runner::run_args(id), [&messages](std::string) { ++messages; }).get();
    });
    const json job = answer_of(answer, "download_run");
    expect(job["state"] == "completed", "the job ended " + job.dump());
    return cost;
  };

  // One unmeasured transfer each: connections, the file in the server's page cache.
  run_peer(peer);
  run_ours();
  bench::Row ours, curl, curl_synced;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      curl.rounds.push_back(run_peer(peer));
      ours.rounds.push_back(run_ours());
    } else {
      ours.rounds.push_back(run_ours());
      curl.rounds.push_back(run_peer(peer));
    }
    curl_synced.rounds.push_back(run_peer(synced));
  }
  std::printf("download_run of a %.0f MiB release over HTTPS from nginx on 127.0.0.1, median of %d rounds\n",
              static_cast<double>(release.archive.size) / bench::kMiB, rounds);
  bench::print_throughput("download_run", ours, "curl -o + sha256sum", curl, release.archive.size);
  bench::print_throughput("download_run", ours, "curl -o + sync + sha256sum", curl_synced, release.archive.size);
  for (std::size_t i = 0; i < ours.rounds.size(); ++i)
    std::printf("    round %zu: download_run %.3f s (CPU %.3f) | curl + sha256sum %.3f s | with sync %.3f s\n", i,
                ours.rounds[i].wall, ours.rounds[i].cpu, curl.rounds[i].wall, curl_synced.rounds[i].wall);
  std::printf("  target: ratio >= 1.0 against curl -o + sha256sum (progress messages per run: %llu)\n",
              static_cast<unsigned long long>(messages / static_cast<std::uint64_t>(rounds + 1)));
}

void cancellation(CommandBench& home, Runner& runner, const bench::NginxServer& server, int cancels) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> extra_ms(0, 250);
  std::vector<double> latencies;
  for (int n = 0; n < cancels; ++n) {
    const std::string id = runner.enqueue(server.slow_base());
    auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto running = home.start("download_run", Runner::run_args(id), [received](std::string text) {
      const json transfer = json::parse(text, nullptr, false);
      if (transfer.is_object()) received->store(transfer.value("received", std::uint64_t{0}));
    });
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (received->load() < (1u << 20) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    expect(received->load() >= (1u << 20), "the transfer did not start");
    // A random moment against the runner's 250 ms poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms(random)));
    const auto start = Clock::now();
    const json flagged = answer_of(home.call("download_cancel", {{"id", id}}), "download_cancel");
    expect(flagged["state"] == "running" && flagged["cancel_requested"] == true, "cancel answered " + flagged.dump());
    const json finished = answer_of(running.get(), "download_run");
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    expect(finished["state"] == "cancelled", "the cancelled job ended " + finished.dump());
  }
  const double p95 = bench::percentile(latencies, 95);
  std::printf("cancellation of %d transfers (%.0f MiB/s from nginx), download_cancel to the job \"cancelled\":\n",
              cancels, static_cast<double>(kSlowRate) / bench::kMiB);
  std::printf("  p50 %.1f ms, p95 %.1f ms, fastest %.1f ms, slowest %.1f ms; target p95 < 300 ms: %s\n",
              bench::percentile(latencies, 50), p95, *std::min_element(latencies.begin(), latencies.end()),
              *std::max_element(latencies.begin(), latencies.end()), p95 < 300 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage = "qel_download_run_bench [BYTES] [ROUNDS] [CANCELS]";
  if (argc > 4) bench::usage(usage);
  const std::uint64_t size = argc > 1 ? bench::count_argument(argv[1], 4096, (1ull << 32) - 1, usage) : (1ull << 30);
  const int rounds = argc > 2 ? static_cast<int>(bench::count_argument(argv[2], 1, 1000, usage)) : 3;
  const int cancels = argc > 3 ? static_cast<int>(bench::count_argument(argv[3], 1, 1000, usage)) : 20;
  std::printf("load average at start: %s\n", load_average().c_str());
  // Removed on every way out, a failed setup's exit included (the archive is large).
  static fs::path work;
  std::atexit([] {
    std::error_code ignored;
    if (!work.empty()) fs::remove_all(work, ignored);
  });
  int status = 0;
  try {
    // Before any thread exists (the CA trust needs a single-threaded process).
    auto ca = qel::distribution::testing::enter_test_ca("qel-download-run-bench");
    work = ca.dir;
    auto made = qel::distribution::testing::run(
        {"node", QEL_TUF_GENERATOR, work.string(), "bench-release", std::to_string(size)});
    expect(made.status == 0, "generator failed: " + made.err);
    const fs::path scenario = work / "bench-release";
    const Release release = signed_release(scenario, work / "trust-probe");
    bench::NginxServer server(ca.certificates.cert, ca.certificates.key, work, scenario, kSlowRate);
    CommandBench home(work / "home");
    Runner runner(home, scenario / "root.json", release);
    throughput(home, runner, server, release, work, rounds);
    cancellation(home, runner, server, cancels);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  return status;
}
