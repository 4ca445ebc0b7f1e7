// The launching half of the engine manager: preparing a launch, starting the
// process and handing it to the watcher.
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "locks.hpp"
#include "process_table.hpp"
#include "qel/base/fs.hpp"
#include "qel/core/engine/child_process.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/storage/installations.hpp"

namespace qel::core::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRunningLimit = 32;
constexpr std::size_t kPruneThreshold = 128;

struct PreparedLaunch {
  ChildCommand command;  // working directory: the canonical binary directory
  ChildLog log;
};

// A project whose plugin environment is not ready is a refusal of the launch, told
// in the check's own words: the user acts on it (restore, prepare, resolve), and
// nothing about it is corrupt metadata. Other failures (a file that cannot be read, a
// document that does not parse) keep their own kind.
EngineError environment_refusal(distribution::DistributionError error) {
  if (error.kind() == distribution::DistributionError::Kind::Invalid)
    return EngineError::invalid(error.message());
  return EngineError(std::move(error));
}

// The project arguments: "-plugin-environment" and the checked index when the project
// needs a plugin environment, then "-project" and, for the Player, the project
// directory, for the Editor the manifest path.
Result<void> add_project(std::vector<std::string>& arguments, Tool tool, const fs::path& project,
                         const fs::path& data, const fs::path& binary_dir) {
  if (tool != Tool::Editor && tool != Tool::Player)
    return std::unexpected(
        EngineError::invalid("Project arguments are supported only by Editor and Player"));
  auto resolved = base::fs::canonical(project);
  if (!resolved) return std::unexpected(EngineError::io(resolved.error().io_code()));
  const fs::path& canonical = *resolved;
  const auto project_status = base::fs::status(canonical, true);
  const bool is_dir = project_status && S_ISDIR(project_status->st_mode);
  const fs::path manifest = is_dir ? canonical / "qelProject" : canonical;
  const auto is_manifest = [&] {
    const auto st = base::fs::status(manifest, true);
    return st && S_ISREG(st->st_mode);
  };
  if (manifest.filename() != "qelProject" || !is_manifest())
    return std::unexpected(
        EngineError::invalid("Expected an existing qelProject manifest or its directory"));
  auto manifest_document = project::read(manifest);
  if (!manifest_document) return std::unexpected(EngineError::invalid(manifest_document.error().display()));
  auto needs = project_plugins::needs_environment(*manifest_document);
  if (!needs) return std::unexpected(environment_refusal(std::move(needs).error()));
  if (*needs) {
    auto index = project_plugins::launch_index(data, *manifest_document, binary_dir);
    if (!index) return std::unexpected(environment_refusal(std::move(index).error()));
    arguments.insert(arguments.end(),
                     {"-plugin-environment", index->native()});
  }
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

Result<PreparedLaunch> prepare(const fs::path& logs, const fs::path& data,
                               const std::string& stored_binary_dir,
                               Tool tool, const std::optional<fs::path>& project, bool create) {
  PreparedLaunch launch;
  auto working_directory = base::fs::canonical(stored_binary_dir);
  if (!working_directory) return std::unexpected(EngineError::io(working_directory.error().io_code()));
  launch.command.working_directory = std::move(*working_directory);
  auto program = executable(launch.command.working_directory, tool);
  if (!program)
    return std::unexpected(EngineError::invalid("Requested executable is missing or not executable"));
  launch.command.program = std::move(*program);

  if (project) {
    if (auto added = add_project(launch.command.arguments, tool, *project, data,
                                 launch.command.working_directory);
        !added)
      return std::unexpected(added.error());
  } else if (tool == Tool::Player) {
    return std::unexpected(EngineError::invalid("Player requires a project directory"));
  }
  if (create) launch.command.arguments.emplace_back("-createProject");
  if (tool == Tool::Mcp) launch.command.arguments.emplace_back("-gui");

  auto log = create_log(logs, "process-");
  if (!log) return std::unexpected(log.error());
  launch.log = std::move(*log);
  return launch;
}

}  // namespace

Result<ProcessInfo> EngineManager::launch_internal(std::int64_t installation_id, Tool tool,
                                                   const std::optional<fs::path>& project,
                                                   bool create) const {
  auto transaction = detail::transaction_lock(data_);
  if (!transaction) return std::unexpected(transaction.error());
  auto row = storage::installations::get(store_, installation_id);
  if (!row) return std::unexpected(EngineError(std::move(row).error()));
  auto lease = detail::engine_lease(data_, installation_id, false);
  if (!lease) return std::unexpected(lease.error());
  transaction->release();

  auto launch = prepare(logs_, data_, row->binary_dir, tool, project, create);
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

  auto log_text = path_text(launch->log.path);
  if (!log_text) return std::unexpected(log_text.error());
  if (auto started = table.start_watcher(); !started) return std::unexpected(started.error());
  auto pid = spawn_child(launch->command, launch->log.file.get());
  if (!pid) return std::unexpected(pid.error());

  ProcessInfo info{launch->log.id, installation_id, tool, *pid, ProcessState::Running,
                   std::nullopt, std::move(*log_text), std::nullopt};
  // The system call itself: this C library's header declares its wrapper without C
  // linkage. The descriptor comes with close-on-exec set.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    // The process runs but cannot be watched: it is reported as a failed wait, and
    // its lease goes now since nothing would ever release it.
    info.state = ProcessState::Failed;
    info.error = base::IoError::last().display();
    table.entries.insert_or_assign(info.id, info);
    return info;
  }
  table.entries.insert_or_assign(info.id, info);
  table.watch(info.id, *pid, pidfd, std::move(*lease));
  return info;
}

Result<pid_t> EngineManager::start_child(const ChildCommand& command, int output,
                                         ChildExited exited) const {
  ProcessTable& table = *processes_;
  std::lock_guard lock(table.mutex);
  if (auto started = table.start_watcher(); !started) return std::unexpected(started.error());
  auto pid = spawn_child(command, output);
  if (!pid) return std::unexpected(pid.error());
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) return std::unexpected(EngineError(base::IoError::last()));
  table.watch(*pid, pidfd, std::move(exited));
  return *pid;
}

}  // namespace qel::core::engine
