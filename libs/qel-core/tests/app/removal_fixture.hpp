// Test support for the removal workflows: an application under a temporary home with
// one engine release installed for real (signed repository, real archives, the
// installation journal), and small readers of the removal journal.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install_fixture.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/removal_jobs.hpp"
#include "tuf_fixtures.hpp"

namespace qel::core::removal_test {

namespace fs = std::filesystem;
using install_test::open_home;

// A managed installation as installed: its registry id, UUID text and root.
struct Installed {
  std::int64_t registry_id = 0;
  std::string id;
  fs::path root;
};

inline std::expected<Installed, std::string> install_release(const Application& app) {
  auto provider = install_test::open_repository(app, distribution::testing::scenario("engine-releases"));
  if (!provider) return std::unexpected(provider.error().display());
  const std::vector<std::string> selection{"editor"};
  auto fetched = install_test::fetch_release(app, *provider, selection);
  if (!fetched) return std::unexpected(fetched.error().display());
  auto installed = install::install_verified(app, fetched->release, selection, fetched->archives, 1 << 30);
  if (!installed) return std::unexpected(installed.error().display());
  return Installed{installed->registry.id, installed->installation.manifest.installation_id,
                   installed->installation.root};
}

// The removal row of `id`, or nothing.
inline std::optional<storage::RemovalJob> removal_row(const Application& app, std::string_view id) {
  auto rows = storage::removal_jobs::list(app.store());
  if (!rows) return std::nullopt;
  for (storage::RemovalJob& row : *rows)
    if (row.id == id) return std::move(row);
  return std::nullopt;
}

inline std::string state_of(const Application& app, std::string_view id) {
  const auto row = removal_row(app, id);
  return row ? std::string(base::record::spelling(row->state)) : "(none)";
}

inline fs::path quarantine_of(const Installed& installed) {
  return installed.root.parent_path() / (".qel-removed-" + installed.id);
}

// A child process that works in `directory` (a sleep) until stopped.
struct Sleeper {
  pid_t pid = -1;
  explicit Sleeper(const fs::path& directory) {
    pid = ::fork();
    if (pid == 0) {
      if (::chdir(directory.c_str()) != 0) ::_exit(127);
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the child has become the sleep in its directory (the fork still has ours).
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) == directory &&
          fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "sleep") {
        break;
      }
      ::usleep(10'000);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

#ifdef QEL_LEADERLESS_PROCESS
// The leaderless helper program working in `directory`: its main thread has left, so
// the process shows neither executable nor working directory of its own, while its
// second thread works on in `directory` until the process is stopped. `ready` tells
// whether that shape was reached before the deadline.
struct LeaderlessProcess {
  pid_t pid = -1;
  bool ready = false;
  explicit LeaderlessProcess(const fs::path& directory) {
    pid = ::fork();
    if (pid == 0) {
      ::execl(QEL_LEADERLESS_PROCESS, QEL_LEADERLESS_PROCESS, directory.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string base = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 1000 && !ready; ++i) {
      std::error_code ec;
      const bool leader_gone = fs::read_symlink(base + "/cwd", ec).empty();
      bool worker_inside = false;
      for (const auto& task : fs::directory_iterator(base + "/task", ec)) {
        if (task.path().filename() == std::to_string(pid)) continue;
        std::error_code link_ec;
        worker_inside =
            worker_inside || fs::read_symlink(task.path() / "cwd", link_ec) == directory;
      }
      ready = leader_gone && worker_inside;
      if (!ready) ::usleep(10'000);
    }
  }
  LeaderlessProcess(const LeaderlessProcess&) = delete;
  LeaderlessProcess& operator=(const LeaderlessProcess&) = delete;
  ~LeaderlessProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};
#endif

}  // namespace qel::core::removal_test
