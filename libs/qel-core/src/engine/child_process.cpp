#include "qel/core/engine/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "qel/base/fs.hpp"
#include "qel/core/base/descriptor_limit.hpp"
#include "qel/core/base/uuid.hpp"

extern char** environ;

namespace qel::core::engine {

Result<std::string> random_uuid() {
  auto uuid = core::random_uuid();
  if (!uuid) return std::unexpected(EngineError(std::move(uuid.error())));
  return distribution::model::canonical_uuid(*uuid);
}

Result<ChildLog> create_log(const std::filesystem::path& logs, std::string_view prefix) {
  auto id = random_uuid();
  if (!id) return std::unexpected(id.error());
  ChildLog log;
  log.id = std::move(*id);
  log.path = logs / (std::string(prefix) + log.id + ".log");
  auto file = base::fs::open_file(log.path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY,
                                   base::fs::private_file_mode);
  if (!file) return std::unexpected(EngineError(file.error()));
  log.file = std::move(*file);
  return log;
}

namespace {

// What the child does between fork and exec, in this order, with nothing but system
// calls that are safe after a fork in a threaded process (no allocation, no lock):
// the streams, the working directory, the descriptor limit, the descriptors above
// standard error closed, default signal dispositions and an empty signal mask, then
// the program. A failing step reports its errno through `report` and ends the child.
struct ChildSetup {
  const char* program;
  char* const* argv;
  const char* working_directory;
  int output;
  std::optional<rlim_t> descriptor_limit;
  int report;  // write end of the close-on-exec pipe the parent reads
};

[[noreturn]] void fail_in_child(int report) {
  const int error = errno;
  // Nothing to do about a short write: the parent then sees the exit instead.
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildSetup& setup) {
  // The log descriptor may itself be 0, 1 or 2 when this process was started with
  // closed standard streams: a copy above them comes first.
  const int output = ::fcntl(setup.output, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (output < 0) fail_in_child(setup.report);
  // Not the file-system layer's open: its failure is an error value with the system's
  // text, which allocates, and a lock another thread held at the fork stays held here.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) fail_in_child(setup.report);
  // dup2 onto another number clears close-on-exec on the copy.
  if (::dup2(null, STDIN_FILENO) < 0 && null != STDIN_FILENO) fail_in_child(setup.report);
  if (null == STDIN_FILENO && ::fcntl(null, F_SETFD, 0) < 0) fail_in_child(setup.report);
  if (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0) fail_in_child(setup.report);
  if (::chdir(setup.working_directory) != 0) fail_in_child(setup.report);
  if (setup.descriptor_limit) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fail_in_child(setup.report);
    limit.rlim_cur = *setup.descriptor_limit;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail_in_child(setup.report);
  }
  // Descriptors other libraries opened without close-on-exec (sockets, log files,
  // lock files) must not reach the child, which would hold them for its lifetime.
  // The report pipe is kept: it closes by itself at exec.
  for (int fd = STDERR_FILENO + 1; fd < setup.report; ++fd) ::close(fd);
  ::close_range(static_cast<unsigned>(setup.report) + 1, ~0u, 0);
  // The child starts with default dispositions and no blocked signal, whatever the
  // starting thread had.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.program, setup.argv, environ);
  fail_in_child(setup.report);
}

}  // namespace

// posix_spawn cannot give the child another descriptor limit than this process's
// raised one, so the child is forked and set up by hand.
Result<pid_t> spawn_child(const ChildCommand& command, int output) {
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(EngineError(base::IoError::last()));
  base::fs::Fd report_read(report[0]);
  base::fs::Fd report_write(report[1]);
  // With closed standard streams the pipe may have got 0, 1 or 2, which the child
  // overwrites: its write end moves above them.
  if (report_write.get() <= STDERR_FILENO) {
    auto moved = base::fs::duplicate(report_write.get(), STDERR_FILENO + 1);
    if (!moved) return std::unexpected(EngineError::io(moved.error().io_code()));
    report_write = std::move(*moved);
  }
  const ChildSetup setup{command.program.c_str(), argv.data(), command.working_directory.c_str(),
                         output, child_descriptor_limit(), report_write.get()};

  // No handler of this process may run in the child before its dispositions are
  // reset: every signal stays blocked across the fork.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(setup);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  report_write.reset();
  if (pid < 0)
    return std::unexpected(EngineError::io(std::error_code(fork_error, std::system_category())));

  // The pipe closes at a successful exec; a failed step writes its errno first.
  int child_error = 0;
  const auto got = base::fs::read_some(report_read.get(), reinterpret_cast<char*>(&child_error),
                                       sizeof child_error);
  report_read.reset();
  if (got && *got == 0) return pid;
  // The child ended without running the program: reap it here, since no watcher
  // will ever see it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got || *got != sizeof child_error) child_error = EIO;
  return std::unexpected(EngineError::io(std::error_code(child_error, std::system_category())));
}

std::string ChildExit::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string text = "signal: " + std::to_string(*signal);
    if (const char* name = ::sigabbrev_np(*signal)) text += std::string(" (SIG") + name + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return "unknown exit status";
}

}  // namespace qel::core::engine
