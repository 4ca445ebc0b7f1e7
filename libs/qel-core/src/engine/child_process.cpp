#include "qel/core/engine/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "qel/core/base/uuid.hpp"

extern char** environ;

namespace qel::core::engine {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

Result<std::string> random_uuid() {
  auto uuid = core::random_uuid();
  if (!uuid) return std::unexpected(EngineError::io(std::move(uuid.error())));
  return distribution::model::canonical_uuid(*uuid);
}

Result<ChildLog> create_log(const std::filesystem::path& logs, std::string_view prefix) {
  auto id = random_uuid();
  if (!id) return std::unexpected(id.error());
  ChildLog log;
  log.id = std::move(*id);
  log.path = logs / (std::string(prefix) + log.id + ".log");
  const int fd = ::open(log.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return std::unexpected(EngineError::io(last_error()));
  log.file = distribution::fs::Fd(fd);
  return log;
}

// Only async-signal-safe work happens in the child: posix_spawn applies the file
// actions and attributes, then executes the program.
Result<pid_t> spawn_child(const ChildCommand& command, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0)
    return std::unexpected(EngineError::io(std::error_code(e, std::system_category())));
  if (int e = posix_spawnattr_init(&attributes); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(EngineError::io(std::error_code(e, std::system_category())));
  }
  // Standard output and error first: the log descriptor may itself be 0, 1 or 2
  // when this process was started with closed standard streams.
  int e = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  if (e == 0) e = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addchdir_np(&actions, command.working_directory.c_str());
  // Descriptors other libraries opened without close-on-exec (sockets, log files,
  // lock files) must not reach the child, which would hold them for its lifetime.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child starts with no blocked signal and default dispositions, whatever the
  // starting thread had.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (e == 0) e = posix_spawnattr_setsigmask(&attributes, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attributes, &all);
  if (e == 0) e = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (e == 0) {
    std::vector<char*> argv;
    argv.reserve(command.arguments.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    e = posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return std::unexpected(EngineError::io(std::error_code(e, std::system_category())));
  return pid;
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
