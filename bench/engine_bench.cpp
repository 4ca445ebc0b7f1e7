// Engine launching and listing, each beside its peer in the same run:
// - a tool that exits at once, from `launch_internal` until the watcher has recorded
//   its exit in the process table, beside posix_spawn + waitpid of the same script
//   with the same standard streams;
// - `EngineManager::list` with 100 registered builds (each inspected afresh) beside
//   the database query that lists the same rows.
// Prints the median and mean of each, and the ratio to the peer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/engine/manager.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/store.hpp"
#include "support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qel::core::engine;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median_us;
  double mean_us;
};

Figures measure(int rounds, const std::function<void()>& once) {
  for (int i = 0; i < rounds / 10 + 1; ++i) once();  // warm-up
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], std::accumulate(us.begin(), us.end(), 0.0) / us.size()};
}

void report(const char* what, const Figures& ours, const char* peer_name, const Figures& peer) {
  std::printf("%s\n  ours: median %.1f us, mean %.1f us\n  %s: median %.1f us, mean %.1f us\n"
              "  ratio (ours / peer): median %.2f, mean %.2f\n",
              what, ours.median_us, ours.mean_us, peer_name, peer.median_us, peer.mean_us,
              ours.median_us / peer.median_us, ours.mean_us / peer.mean_us);
}

template <class T, class E>
T must(std::expected<T, E> result) {
  if (!result) throw std::runtime_error(result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void raw_spawn_and_wait(const fs::path& program, const fs::path& cwd, const fs::path& log) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
    throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  int status;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  qel::distribution::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path logs = data / "logs";
  fs::create_directories(logs);
  auto store = must(qel::storage::Store::open(data / "launcher.sqlite3"));
  EngineManager manager(store, logs, data);

  const fs::path bin = tmp / "builds" / "b000";
  fs::create_directories(bin);
  qel::distribution::testing::write_file(bin / "qelEditor", "#!/bin/sh\nexit 0\n");
  ::chmod((bin / "qelEditor").c_str(), 0755);
  must(manager.register_build(bin));
  const std::int64_t id = must(manager.list()).front().id;

  const int rounds = 300;
  const Figures raw = measure(rounds, [&] { raw_spawn_and_wait(bin / "qelEditor", bin, tmp / "raw.log"); });
  const Figures launch = measure(rounds, [&] {
    const std::string started = must(manager.launch_internal(id, Tool::Editor, std::nullopt, false)).id;
    for (;;) {
      bool ended = false;
      for (const ProcessInfo& p : manager.processes())
        if (p.id == started) ended = p.state != ProcessState::Running;
      if (ended) break;
      // Polling like the interface does, only far more often; a busy loop would take
      // the processor from the child on a loaded machine.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  report("launch of a tool that exits at once, until its exit is recorded", launch,
         "posix_spawn + waitpid", raw);

  for (int i = 1; i < 100; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "b%03d", i);
    const fs::path dir = tmp / "builds" / name;
    fs::create_directories(dir);
    qel::distribution::testing::write_file(dir / "qelPlayer", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "qelPlayer").c_str(), 0755);
    must(manager.register_build(dir));
  }
  if (must(manager.list()).size() != 100) throw std::runtime_error("expected 100 builds");
  const Figures query = measure(100, [&] { must(qel::storage::installations::list_with_ownership(store)); });
  const Figures listing = measure(100, [&] { must(manager.list()); });
  report("registry listing with 100 registered builds", listing,
         "the database query alone", query);
  return 0;
}
