// Crash harness: runs a journaled workflow in a child process and kills it with
// SIGKILL at one of its steps, so that a test can check what recovery makes of the
// state the child left behind.
//
// Child side: the workflow reports each step to a hook (a workflow-specific setter);
// the child's driver installs `hook_from_environment()` there. The hook writes
// "step <name>" for every step to the descriptor named by QEL_CRASH_FD and, at the
// step named by QEL_CRASH_STEP, writes "stop <name>" and waits to be killed; a step
// given as "<name>#<n>" stops at the n-th report of that name (a step passed once per
// entry, say), "<name>" at the first. Without QEL_CRASH_FD the hook does nothing. The
// hook may be called from several threads at once.
//
// Parent side: `run` starts the driver with both variables set, reads its reports,
// kills it once it stopped (or after the timeout) and reaps it. Running with an empty
// step lists every step the workflow passes (`Outcome::steps`), which lets a test
// kill it at each of them in turn. The child's standard output and error are kept in
// `Outcome::output` for the test's messages.
//
// Header-only; needs nothing but POSIX.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qel::core::testing::crash {

inline constexpr const char* kStepVariable = "QEL_CRASH_STEP";
inline constexpr const char* kFdVariable = "QEL_CRASH_FD";

namespace detail {

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace detail

// The child's hook, configured from its environment.
inline std::function<void(std::string_view)> hook_from_environment() {
  const char* fd_text = std::getenv(kFdVariable);
  if (fd_text == nullptr) return {};
  const int fd = std::atoi(fd_text);
  const char* stop = std::getenv(kStepVariable);
  std::string stop_at = stop == nullptr ? "" : stop;
  long occurrence = 1;
  if (const std::size_t hash = stop_at.rfind('#'); hash != std::string::npos) {
    occurrence = std::atol(stop_at.c_str() + hash + 1);
    stop_at.resize(hash);
  }
  auto seen = std::make_shared<std::atomic<long>>(0);
  auto reporting = std::make_shared<std::mutex>();
  return [fd, stop_at, occurrence, seen, reporting](std::string_view step) {
    {
      std::lock_guard lock(*reporting);
      detail::write_all(fd, "step " + std::string(step) + "\n");
    }
    if (step != stop_at || ++*seen != occurrence) return;
    {
      std::lock_guard lock(*reporting);
      detail::write_all(fd, "stop " + std::string(step) + "\n");
    }
    for (;;) ::pause();
  };
}

struct Outcome {
  std::vector<std::string> steps;  // every step reported, in order
  bool stopped = false;            // reached the requested step and was killed there
  bool timed_out = false;          // killed because the timeout passed first
  int status = -1;                 // the raw wait status
  std::string output;              // standard output and error of the child

  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs `argv` (no shell; argv[0] is a path) and stops it at `step` (empty: never).
inline Outcome run(const std::vector<std::string>& argv, std::string_view step,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  Outcome outcome;
  int reports[2];
  if (::pipe2(reports, O_CLOEXEC) != 0) {
    outcome.output = std::string("pipe: ") + std::strerror(errno);
    return outcome;
  }
  char output_name[] = "/tmp/qel-crash-output-XXXXXX";
  const int output_fd = ::mkostemp(output_name, O_CLOEXEC);
  if (output_fd >= 0) ::unlink(output_name);

  // The report descriptor is 3 in the child; dup2 clears its close-on-exec flag.
  constexpr int kChildFd = 3;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(std::string(kStepVariable) + "=") || entry.starts_with(std::string(kFdVariable) + "="))
      continue;
    environment.emplace_back(entry);
  }
  environment.push_back(std::string(kStepVariable) + "=" + std::string(step));
  environment.push_back(std::string(kFdVariable) + "=" + std::to_string(kChildFd));
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  }
  posix_spawn_file_actions_adddup2(&actions, reports[1], kChildFd);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(reports[1]);
  if (spawned != 0) {
    ::close(reports[0]);
    if (output_fd >= 0) ::close(output_fd);
    outcome.output = std::string("posix_spawn: ") + std::strerror(spawned);
    return outcome;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string pending;
  bool open = true;
  while (open && !outcome.stopped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd p{reports[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(reports[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.starts_with("step ")) outcome.steps.push_back(line.substr(5));
      if (line.starts_with("stop ")) outcome.stopped = true;
    }
  }
  if (outcome.stopped || outcome.timed_out) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  ::close(reports[0]);
  if (output_fd >= 0) {
    ::lseek(output_fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = ::read(output_fd, buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, static_cast<std::size_t>(n));
    ::close(output_fd);
  }
  return outcome;
}

}  // namespace qel::core::testing::crash
