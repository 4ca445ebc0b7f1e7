// Child processes of the engine's tools: the one way this system starts a program of
// an engine build and learns how it ended.
//
// A child starts in its working directory with standard input the null device,
// standard output and error the given log descriptor, the environment inherited, no
// descriptor of this process above 2, no blocked signal and default dispositions.
// Log files are created new in the logs directory, named by a prefix and a fresh
// random UUID, so two runs never share one and no run overwrites another's.
//
// Waiting is the engine manager's watcher thread's: a child handed to
// `EngineManager::start_child` is reaped there through its process descriptor and its
// exit is passed to the caller's function, so no other thread blocks while it runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/engine/error.hpp"
#include "qel/base/fs.hpp"

namespace qel::core::engine {

// A random (version 4) UUID, lower-case hyphenated.
Result<std::string> random_uuid();

struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program itself
  std::filesystem::path working_directory;
};

// A log file just created for one child.
struct ChildLog {
  std::string id;               // the UUID in its name
  std::filesystem::path path;   // logs / (prefix + id + ".log")
  base::fs::Fd file;    // write-only
};

// Creates "<prefix><uuid>.log" in `logs`: never over an existing entry, write-only,
// the launcher's own (`base::fs::private_file_mode`).
Result<ChildLog> create_log(const std::filesystem::path& logs, std::string_view prefix);

// Starts `command` with `output` as its standard output and error; the pid.
Result<pid_t> spawn_child(const ChildCommand& command, int output);

// How a child ended.
struct ChildExit {
  std::optional<int> code;    // a normal exit
  std::optional<int> signal;  // ended by a signal
  bool core_dumped = false;
  std::optional<std::string> wait_error;  // reaping it failed: the system's text

  bool success() const { return code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string describe() const;
};

// Called once on the watcher thread when the child has been reaped. It must return
// quickly: heavier work belongs on a pool.
using ChildExited = std::move_only_function<void(ChildExit)>;

}  // namespace qel::core::engine
