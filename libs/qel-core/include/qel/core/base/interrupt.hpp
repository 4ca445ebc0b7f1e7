// InterruptListener: the process's interrupt signal (SIGINT) turned into a readable
// descriptor for as long as one operation wants to hear it.
//
// `install` saves the current disposition of SIGINT and replaces it with a handler
// that writes one byte into a self-pipe; destroying the listener restores the saved
// disposition, so that outside the operation an interrupt does what it did before
// (ends the process by default). At most one listener exists in the process at a
// time: a second `install` while one is alive fails with EBUSY. The descriptor is
// non-blocking and close-on-exec; poll it for POLLIN, then `drain` it. Destroying the
// listener waits for a handler still writing on another thread, so its pipe is never
// closed (nor its number reused) under that write.
#pragma once

#include <signal.h>

#include <expected>

#include "qel/base/fs.hpp"
#include "qel/base/error.hpp"

namespace qel::core {

class InterruptListener {
 public:
  static std::expected<InterruptListener, base::IoError> install();

  InterruptListener(InterruptListener&& other) noexcept = default;
  InterruptListener& operator=(InterruptListener&&) = delete;
  ~InterruptListener();

  // Readable once an interrupt arrived since the last `drain`.
  int fd() const { return read_.get(); }
  // Whether an interrupt arrived since the last call; empties the pipe.
  bool drain() const;

 private:
  InterruptListener(base::fs::Fd read, base::fs::Fd write, struct sigaction previous)
      : read_(std::move(read)), write_(std::move(write)), previous_(previous) {}

  base::fs::Fd read_;
  base::fs::Fd write_;
  struct sigaction previous_ {};
};

// The handler's two halves, apart so that a test can stand for a handler caught
// between them: `enter` counts a handler in and answers the descriptor it writes to
// (-1 when no listener lives); `leave` counts it out. Async-signal-safe.
namespace interrupt_detail {
int enter() noexcept;
void leave() noexcept;
}  // namespace interrupt_detail

}  // namespace qel::core
