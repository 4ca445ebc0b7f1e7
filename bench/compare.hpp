// Side-by-side measurement for the benchmarks that compare themselves with a peer: wall
// and CPU time of work done in this process or in a child process, medians over
// rounds, and one printed line per comparison with both figures and their ratio, so
// that a reader never has to combine two outputs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Wall and CPU (user + system) seconds of one measured piece of work.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

inline double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

inline double self_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `body` in this process and measures it.
template <class Body>
Cost measure(Body&& body) {
  const double cpu = self_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  body();
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu = self_cpu_seconds() - cpu;
  return cost;
}

struct ChildRun {
  Cost cost;        // the child's whole run: wall time seen here, its own CPU time
  std::string out;  // its standard output
};

// Runs a program with arguments (no shell) and measures it; standard input is empty,
// standard error is this process's unless `quiet`. Throws std::runtime_error when it cannot start
// or exits with a failure.
inline ChildRun run_measured(const std::vector<std::string>& argv, bool quiet = false) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  ChildRun run;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cost.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + ")");
  return run;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The nearest-rank percentile `p` (0 < p <= 100) of `values`.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = p / 100.0 * static_cast<double>(values.size());
  std::size_t at = static_cast<std::size_t>(rank);
  if (static_cast<double>(at) < rank) ++at;  // the ceiling
  return values[std::clamp<std::size_t>(at, 1, values.size()) - 1];
}

// Costs of several rounds of one row; figures are medians over the rounds.
struct Row {
  std::vector<Cost> rounds;
  double wall() const {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.wall);
    return median(v);
  }
  double cpu() const {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.cpu);
    return median(v);
  }
};

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

// "MB/s" is 10^6 bytes per second.
inline double megabytes_per_second(std::uint64_t bytes, double wall) {
  return static_cast<double>(bytes) / 1e6 / wall;
}

// One line of a throughput comparison: MB/s and CPU seconds per GiB of both rows, the
// ratio of their throughputs (ours over the peer's) and the ratio of their CPU costs
// (the peer's over ours), which a loaded machine disturbs less than wall time.
inline void print_throughput(const char* ours_name, const Row& ours, const char* peer_name,
                             const Row& peer, std::uint64_t bytes) {
  const double ours_rate = megabytes_per_second(bytes, ours.wall());
  const double peer_rate = megabytes_per_second(bytes, peer.wall());
  const double gib = static_cast<double>(bytes) / kGiB;
  std::printf(
      "  %-16s %7.1f MB/s %6.3f CPU-s/GiB | %-30s %7.1f MB/s %6.3f CPU-s/GiB | ratio %.3f, "
      "by CPU %.3f\n",
      ours_name, ours_rate, ours.cpu() / gib, peer_name, peer_rate, peer.cpu() / gib,
      ours_rate / peer_rate, peer.cpu() / ours.cpu());
}

// One line of a latency comparison: median milliseconds (wall, then CPU) of both rows
// and the ratio of the peer's wall time to ours (above 1: ours is faster).
inline void print_latency(const char* ours_name, const Row& ours, const char* peer_name,
                          const Row& peer) {
  std::printf("  %-30s %10.2f ms (CPU %9.2f) | %-27s %10.2f ms (CPU %9.2f) | speed-up %.2fx\n",
              ours_name, ours.wall() * 1e3, ours.cpu() * 1e3, peer_name, peer.wall() * 1e3,
              peer.cpu() * 1e3, peer.wall() / ours.wall());
}

}  // namespace bench
