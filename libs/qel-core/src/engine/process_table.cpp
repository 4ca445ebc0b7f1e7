/*
 * Runs one background thread that waits for child processes to end. `watch` queues a child and
 * signals an eventfd; `run` polls that descriptor beside the children's pidfds, reaps those that
 * ended, then calls the child's callback or updates its entry through `settle`. `children_mutex_`
 * guards the queue and the stop flag, `mutex` the entries. `start_watcher` has to succeed before
 * `watch`, which needs the eventfd and the thread.
 */
#include "process_table.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qel::core::engine {

namespace {

// Writes add up in the eventfd's counter, so several wakes before a poll need only one read.
void wake(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

ProcessTable::~ProcessTable() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(children_mutex_);
      // Set before the wake: otherwise the thread could consume the wake, still read false and
      // poll again without end.
      stopping_ = true;
    }
    wake(wakeup_.get());
    thread_.join();
  }
}

// Takes no lock itself; the launching functions call it with `mutex` held, which keeps two of them
// from both starting a thread.
Result<void> ProcessTable::start_watcher() {
  if (thread_.joinable()) return {};
  if (!wakeup_) {
    wakeup_ = base::fs::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeup_)
      return std::unexpected(EngineError::io(std::error_code(errno, std::system_category())));
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(EngineError::task(e.what()));
  }
  return {};
}

void ProcessTable::watch(std::string id, pid_t pid, int pidfd, detail::HeldLock lease) {
  {
    std::lock_guard lock(children_mutex_);
    children_.push_back(Child{std::move(id), pid, base::fs::Fd(pidfd), std::move(lease), {}});
  }
  // A poll already in progress has the old descriptor list; the wake makes `run` rebuild it with
  // this child.
  wake(wakeup_.get());
}

void ProcessTable::watch(pid_t pid, int pidfd, ChildExited exited) {
  {
    std::lock_guard lock(children_mutex_);
    children_.push_back(Child{{}, pid, base::fs::Fd(pidfd), {}, std::move(exited)});
  }
  wake(wakeup_.get());
}

void ProcessTable::settle(const std::string& id, ProcessState state,
                          std::optional<std::int32_t> exit_code, std::optional<std::string> error) {
  std::lock_guard lock(mutex);
  auto entry = entries.find(id);
  if (entry == entries.end()) return;  // pruned while it ran: nothing to record
  entry->second.state = state;
  entry->second.exit_code = exit_code;
  entry->second.error = std::move(error);
}

void ProcessTable::run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, pollfd{wakeup_.get(), POLLIN, 0});
    {
      std::lock_guard lock(children_mutex_);
      if (stopping_) return;
      for (const Child& child : children_) fds.push_back(pollfd{child.pidfd.get(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR: poll again
    if (fds[0].revents != 0) {
      char count[sizeof(std::uint64_t)];
      [[maybe_unused]] const auto drained = base::fs::read_some(wakeup_.get(), count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Child child;
      {
        std::lock_guard lock(children_mutex_);
        // Matched by descriptor, because erasing shifts positions: once the first child is gone,
        // the one polled in slot 2 sits at index 0.
        auto it = std::find_if(children_.begin(), children_.end(),
                               [&](const Child& c) { return c.pidfd.get() == fds[i].fd; });
        if (it == children_.end()) continue;
        child = std::move(*it);
        children_.erase(it);
      }
      siginfo_t info{};
      int waited;
      do {
        waited = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED);
      } while (waited != 0 && errno == EINTR);
      // Saved at once, since the calls below may change errno.
      const int wait_errno = errno;
      child.pidfd.reset();
      // Released before the end is made known, so whoever learns of it no longer finds this lease
      // in the way.
      child.lease.release();
      if (child.exited) {
        ChildExit exit;
        if (waited != 0)
          exit.wait_error = std::error_code(wait_errno, std::system_category()).message();
        else if (info.si_code == CLD_EXITED)
          exit.code = info.si_status;
        else {
          exit.signal = info.si_status;
          exit.core_dumped = info.si_code == CLD_DUMPED;
        }
        // Runs on the watcher thread with neither mutex held; other children wait until it
        // returns.
        child.exited(std::move(exit));
        continue;
      }
      if (waited != 0) {
        settle(child.id, ProcessState::Failed, std::nullopt,
               std::error_code(wait_errno, std::system_category()).message());
      } else if (info.si_code == CLD_EXITED) {
        // Status 0 gives Exited, status 3 gives Failed with exit code 3; a death by signal, below,
        // gives Failed without a code.
        settle(child.id, info.si_status == 0 ? ProcessState::Exited : ProcessState::Failed,
               info.si_status, std::nullopt);
      } else {
        settle(child.id, ProcessState::Failed, std::nullopt, std::nullopt);
      }
    }
  }
}

}  // namespace qel::core::engine
