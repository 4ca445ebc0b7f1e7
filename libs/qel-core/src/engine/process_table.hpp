// Internal: the table of started processes and the one thread that watches them.
// The same thread also waits for children that are not tools in the table (the
// archive tool of a project creation): those are handed over with a function that
// receives their exit instead of an entry to settle.
//
// The watcher polls an event descriptor and the process descriptor of every child
// it was handed. When a child ends it is reaped by its own pid (never a wait for any
// child, which would steal other code's children), its engine lease is released,
// and then its entry is settled, so that whoever sees a finished entry also finds
// the lease free. The thread starts with the first watched child and stops when the
// table goes; children are never killed, they outlive the launcher.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "locks.hpp"
#include "qel/base/fs.hpp"
#include "qel/core/engine/child_process.hpp"
#include "qel/core/engine/manager.hpp"

namespace qel::core::engine {

class ProcessTable {
 public:
  ProcessTable() = default;
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;
  ~ProcessTable();

  // Guards `entries`; held from the limit check through the spawn and the insertion.
  std::mutex mutex;
  std::map<std::string, ProcessInfo> entries;

  // Starts the watcher thread when it is not running yet. Call with `mutex` held.
  Result<void> start_watcher();
  // Hands a started child to the watcher: its entry's id, its pid, its process
  // descriptor (owned from here on) and its lease. Call with `mutex` held, after
  // inserting the entry and after `start_watcher` succeeded.
  void watch(std::string id, pid_t pid, int pidfd, detail::HeldLock lease);
  // Hands over a child that has no entry; `exited` is called on the watcher thread
  // once it has been reaped. Call after `start_watcher` succeeded.
  void watch(pid_t pid, int pidfd, ChildExited exited);

 private:
  struct Child {
    std::string id;
    pid_t pid;
    base::fs::Fd pidfd;
    detail::HeldLock lease;
    ChildExited exited;  // set for a child without an entry
  };

  void run();
  void settle(const std::string& id, ProcessState state, std::optional<std::int32_t> exit_code,
              std::optional<std::string> error);

  std::mutex children_mutex_;  // guards `children_` and `stopping_`
  std::vector<Child> children_;
  bool stopping_ = false;
  base::fs::Fd wakeup_;  // eventfd
  std::thread thread_;
};

}  // namespace qel::core::engine
