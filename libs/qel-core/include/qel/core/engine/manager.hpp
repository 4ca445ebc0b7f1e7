// EngineManager: the registry of engine builds and the launcher of their tools.
//
// The registry's state is the database's installations table (the store); the
// manager keeps none of it in memory. Registering and unregistering take the
// installation transaction lock of the data directory, without waiting, so they
// serialize with the installation and removal workflows of this and every other
// launcher process; listing takes no lock and inspects every row afresh.
//
// Launching starts one tool of a registered build, optionally with a project, as a
// child process that outlives the launcher: working directory the canonical binary
// directory, standard input the null device, standard output and error the new log
// file "process-<id>.log" in the logs directory, the environment inherited, no
// descriptor of this process above 2. The shared engine lease of the installation
// ("engine-leases/<id>.lock") is held from before the launch is prepared until the
// process has ended, so removal is refused while any of its processes runs.
//
// The process table lists the processes started by this manager (and its copies) in
// this run, in memory only: at most 32 run at once, and a launch that finds 128 or
// more entries first drops every finished one. One watcher thread per table waits
// for all children through their process descriptors (no wait for any child) and
// records each outcome once: "exited" for exit status 0, "failed" otherwise, with
// the exit code of a normal exit.
//
// Copies share the store handle and the process table. Every operation blocks;
// callers that must not block run them on their blocking pool. All operations are
// safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/engine/build.hpp"
#include "qel/core/engine/child_process.hpp"
#include "qel/core/engine/error.hpp"
#include "qel/storage/store.hpp"
#include "qel/base/thread.hpp"

namespace qel::core::engine {

// One registered build as listed. Exactly one of `build` and `diagnostic` is set.
struct Installation {
  std::int64_t id = 0;
  std::string binary_dir;               // as stored
  std::optional<std::string> sdk_root;  // as stored
  bool is_default = false;
  bool managed = false;
  std::optional<BuildCandidate> build;    // the fresh inspection
  std::optional<std::string> diagnostic;  // the inspection's error text
  bool operator==(const Installation&) const = default;
};

enum class ProcessState : std::uint8_t { Running, Exited, Failed };
// "running", "exited" or "failed".
std::string_view state_text(ProcessState state);

// One started process.
struct ProcessInfo {
  std::string id;  // random UUID, version 4, lower-case hyphenated
  std::int64_t installation_id = 0;
  Tool tool = Tool::Editor;
  std::optional<std::int64_t> pid;
  ProcessState state = ProcessState::Running;
  std::optional<std::int32_t> exit_code;  // set once it ended normally
  std::string log;                        // the log file's path
  std::optional<std::string> error;       // waiting for it failed
  bool operator==(const ProcessInfo&) const = default;
};

class ProcessTable;

class EngineManager {
 public:
  // A manager with an empty process table. `logs` must exist; `data` is created
  // where locks need it.
  EngineManager(storage::Store store, std::filesystem::path logs, std::filesystem::path data);

  // `engine::discover` on a path the user picked.
  Result<std::vector<BuildCandidate>> discover(const std::filesystem::path& path) const;

  // Registers the build at `path` as an external build: its canonical directory
  // with the SDK root found above it. A directory inside the managed root
  // ("engines" in the data directory) is refused; registering a build again only
  // adds an SDK root it lacked.
  Result<void> register_build(const std::filesystem::path& path) const;
  // Every registered build by id, each freshly inspected; logs the performance event
  // "engine registry listed".
  // Builds are inspected through `spread`, each into its own row.
  Result<std::vector<Installation>> list(const base::Spread& spread = base::in_order) const;
  // Removes the row (an unknown id is the store's row-not-found error); the lowest
  // remaining id becomes the default when the default went.
  Result<void> unregister(std::int64_t id) const;
  // Makes `id` the one default installation in one transaction; an unknown id changes
  // nothing.
  Result<void> set_default(std::int64_t id) const;

  // Starts `tool` of the build registered as `installation_id`. With a project (a
  // "qelProject" manifest or its directory), the Editor gets "-project" and the
  // manifest path, the Player "-project" and the project directory; other tools take
  // no project and the Player needs one. `create` adds "-createProject", the MCP
  // gateway always gets "-gui". Returns the new entry, "running".
  Result<ProcessInfo> launch_internal(std::int64_t installation_id, Tool tool,
                                      const std::optional<std::filesystem::path>& project,
                                      bool create) const;
  // Copies of every entry of the process table, by ascending id.
  std::vector<ProcessInfo> processes() const;

  // Starts a program of a build that is not one of its tools (it gets no entry in
  // the process table and no engine lease) with `output` as its standard output and
  // error, and hands it to the watcher, which calls `exited` once it has ended. A
  // failure to start it is returned and `exited` is never called; a child that runs
  // but cannot be watched is reported as an I/O error too.
  Result<pid_t> start_child(const ChildCommand& command, int output, ChildExited exited) const;

  const std::filesystem::path& logs() const { return logs_; }
  const std::filesystem::path& data() const { return data_; }

 private:
  storage::Store store_;
  std::filesystem::path logs_;
  std::filesystem::path data_;
  std::shared_ptr<ProcessTable> processes_;
};

}  // namespace qel::core::engine
