// The launching half of the engine manager: preparing a launch, starting the
// process and handing it to the watcher.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "locks.hpp"
#include "process_table.hpp"
#include "qel/core/base/uuid.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/storage/installations.hpp"

extern char** environ;

namespace qel::core::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRunningLimit = 32;
constexpr std::size_t kPruneThreshold = 128;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// A random (version 4) UUID, lower-case hyphenated.
Result<std::string> random_uuid() {
  auto uuid = core::random_uuid();
  if (!uuid) return std::unexpected(EngineError::io(std::move(uuid.error())));
  return distribution::model::canonical_uuid(*uuid);
}

// An open descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct PreparedLaunch {
  fs::path binary_dir;  // canonical
  fs::path program;
  std::vector<std::string> arguments;
  std::string id;
  fs::path log_path;
  Fd log;
};

// The project arguments: "-project" and, for the Player, the project directory, for
// the Editor the manifest path.
Result<void> add_project(std::vector<std::string>& arguments, Tool tool, const fs::path& project) {
  if (tool != Tool::Editor && tool != Tool::Player)
    return std::unexpected(
        EngineError::invalid("Project arguments are supported only by Editor and Player"));
  std::error_code ec;
  const fs::path canonical = fs::canonical(project, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  struct stat st;
  const bool is_dir = ::stat(canonical.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const fs::path manifest = is_dir ? canonical / "qelProject" : canonical;
  if (manifest.filename() != "qelProject" || ::stat(manifest.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return std::unexpected(
        EngineError::invalid("Expected an existing qelProject manifest or its directory"));
  auto manifest_document = project::read(manifest);
  if (!manifest_document) return std::unexpected(EngineError::invalid(manifest_document.error().display()));
  // The plugin environment a project may need (its requirements, prepared index and
  // "-plugin-environment" argument) is not decided here yet: the project package
  // modules that answer it are not built.
  if (tool == Tool::Player) {
    const fs::path parent = manifest.parent_path();
    if (parent.empty())
      return std::unexpected(EngineError::invalid("Project has no parent directory"));
    arguments.insert(arguments.end(), {"-project", parent.native()});
  } else {
    arguments.insert(arguments.end(), {"-project", manifest.native()});
  }
  return {};
}

Result<PreparedLaunch> prepare(const fs::path& logs, const std::string& stored_binary_dir,
                               Tool tool, const std::optional<fs::path>& project, bool create) {
  PreparedLaunch launch;
  std::error_code ec;
  launch.binary_dir = fs::canonical(stored_binary_dir, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  auto program = executable(launch.binary_dir, tool);
  if (!program)
    return std::unexpected(EngineError::invalid("Requested executable is missing or not executable"));
  launch.program = std::move(*program);

  if (project) {
    if (auto added = add_project(launch.arguments, tool, *project); !added)
      return std::unexpected(added.error());
  } else if (tool == Tool::Player) {
    return std::unexpected(EngineError::invalid("Player requires a project directory"));
  }
  if (create) launch.arguments.emplace_back("-createProject");
  if (tool == Tool::Mcp) launch.arguments.emplace_back("-gui");

  auto id = random_uuid();
  if (!id) return std::unexpected(id.error());
  launch.id = std::move(*id);
  launch.log_path = logs / ("process-" + launch.id + ".log");
  const int fd =
      ::open(launch.log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return std::unexpected(EngineError::io(last_error()));
  launch.log = Fd(fd);
  return launch;
}

// Starts the prepared process. Only async-signal-safe work happens in the child:
// posix_spawn applies the file actions and attributes, then executes the program.
Result<pid_t> spawn(const PreparedLaunch& launch) {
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
  int e = posix_spawn_file_actions_adddup2(&actions, launch.log.get(), STDOUT_FILENO);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, launch.log.get(), STDERR_FILENO);
  if (e == 0) e = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addchdir_np(&actions, launch.binary_dir.c_str());
  // Descriptors other libraries opened without close-on-exec (sockets, log files,
  // lock files) must not reach the engine, which would hold them for its lifetime.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The engine starts with no blocked signal and default dispositions, whatever the
  // launching thread had.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (e == 0) e = posix_spawnattr_setsigmask(&attributes, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attributes, &all);
  if (e == 0) e = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (e == 0) {
    std::vector<char*> argv;
    argv.reserve(launch.arguments.size() + 2);
    argv.push_back(const_cast<char*>(launch.program.c_str()));
    for (const std::string& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    e = posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return std::unexpected(EngineError::io(std::error_code(e, std::system_category())));
  return pid;
}

}  // namespace

Result<ProcessInfo> EngineManager::launch_internal(std::int64_t installation_id, Tool tool,
                                                   const std::optional<fs::path>& project,
                                                   bool create) const {
  auto transaction = detail::transaction_lock(data_);
  if (!transaction) return std::unexpected(transaction.error());
  auto row = storage::installations::get(store_, installation_id);
  if (!row) return std::unexpected(EngineError::storage(std::move(row).error()));
  auto lease = detail::engine_lease(data_, installation_id, false);
  if (!lease) return std::unexpected(lease.error());
  transaction->release();

  auto launch = prepare(logs_, row->binary_dir, tool, project, create);
  if (!launch) return std::unexpected(launch.error());

  ProcessTable& table = *processes_;
  std::lock_guard lock(table.mutex);
  const auto running = std::count_if(table.entries.begin(), table.entries.end(), [](const auto& e) {
    return e.second.state == ProcessState::Running;
  });
  if (static_cast<std::size_t>(running) >= kRunningLimit)
    return std::unexpected(EngineError::invalid("Process limit reached"));
  if (table.entries.size() >= kPruneThreshold)
    std::erase_if(table.entries,
                  [](const auto& e) { return e.second.state != ProcessState::Running; });

  auto log_text = path_text(launch->log_path);
  if (!log_text) return std::unexpected(log_text.error());
  if (auto started = table.start_watcher(); !started) return std::unexpected(started.error());
  auto pid = spawn(*launch);
  if (!pid) return std::unexpected(pid.error());

  ProcessInfo info{launch->id, installation_id, tool, *pid, ProcessState::Running,
                   std::nullopt, std::move(*log_text), std::nullopt};
  // The system call itself: this C library's header declares its wrapper without C
  // linkage. The descriptor comes with close-on-exec set.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    // The process runs but cannot be watched: it is reported as a failed wait, and
    // its lease goes now since nothing would ever release it.
    info.state = ProcessState::Failed;
    info.error = last_error().message();
    table.entries.insert_or_assign(info.id, info);
    return info;
  }
  table.entries.insert_or_assign(info.id, info);
  table.watch(info.id, *pid, pidfd, std::move(*lease));
  return info;
}

}  // namespace qel::core::engine
