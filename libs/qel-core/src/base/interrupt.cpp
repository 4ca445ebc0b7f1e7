#include "qel/core/base/interrupt.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace qel::core {

namespace {

// The write end of the live listener's pipe, or -1; the handler only reads it.
std::atomic<int> live_pipe{-1};
// Handlers between reading `live_pipe` and finishing their write. Counted in before
// the read, so that a listener that withdrew its descriptor and then sees none here
// knows no handler still holds it.
std::atomic<int> in_flight{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler's atomics must be signal-safe");

extern "C" void on_interrupt(int) {
  const int saved = errno;
  const int fd = interrupt_detail::enter();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  interrupt_detail::leave();
  errno = saved;
}

}  // namespace

int interrupt_detail::enter() noexcept {
  in_flight.fetch_add(1);
  return live_pipe.load();
}

void interrupt_detail::leave() noexcept { in_flight.fetch_sub(1); }

std::expected<InterruptListener, base::IoError> InterruptListener::install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(base::IoError::last());
  base::fs::Fd read(fds[0]);
  base::fs::Fd write(fds[1]);
  int expected = -1;
  if (!live_pipe.compare_exchange_strong(expected, write.get()))
    return std::unexpected(base::IoError(std::make_error_code(std::errc::device_or_resource_busy)));
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  if (::sigaction(SIGINT, &action, &previous) != 0) {
    base::IoError error = base::IoError::last();
    live_pipe.store(-1);
    return std::unexpected(std::move(error));
  }
  return InterruptListener(std::move(read), std::move(write), previous);
}

InterruptListener::~InterruptListener() {
  if (!write_) return;
  // The saved disposition first, so no interrupt reaches the handler once the pipe
  // is gone.
  ::sigaction(SIGINT, &previous_, nullptr);
  live_pipe.store(-1);
  // A handler on another thread may have read the descriptor just before: it stays
  // open (and its number unused) until that handler's one non-blocking write is done;
  // the descriptors close after this body.
  while (in_flight.load() != 0) ::sched_yield();
}

bool InterruptListener::drain() const {
  bool arrived = false;
  char buffer[64];
  for (;;) {
    const auto n = base::fs::read_some(read_.get(), buffer, sizeof buffer);
    if (!n || *n == 0) break;
    arrived = true;
  }
  return arrived;
}

}  // namespace qel::core
