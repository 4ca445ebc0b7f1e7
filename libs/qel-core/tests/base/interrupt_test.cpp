// The interrupt listener: a real SIGINT through the self-pipe, the disposition it
// restores, and a teardown that races a handler still writing on another thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "qel/core/base/interrupt.hpp"

namespace qel::core {
namespace {

using namespace std::chrono_literals;

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// SIGINT ignored around a test, so that a stray one never ends the test process.
struct Ignored {
  struct sigaction saved {};
  Ignored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &saved);
  }
  ~Ignored() { ::sigaction(SIGINT, &saved, nullptr); }
};

TEST(InterruptListener, AnInterruptIsReadableAndTheDispositionComesBack) {
  Ignored ignored;
  {
    auto listener = InterruptListener::install();
    ASSERT_TRUE(listener) << listener.error().display();
    EXPECT_FALSE(listener->drain());
    auto second = InterruptListener::install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), std::errc::device_or_resource_busy);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(readable(listener->fd(), 10'000));
    EXPECT_TRUE(listener->drain());
    EXPECT_FALSE(listener->drain());
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_EQ(interrupt_detail::enter(), -1);
  interrupt_detail::leave();
}

// A handler that read the descriptor just before the listener withdrew it still
// writes to it: the listener's teardown keeps the pipe open until that write is done.
TEST(InterruptListener, TeardownWaitsForAHandlerCaughtBeforeItsWrite) {
  Ignored ignored;
  std::optional<InterruptListener> listener;
  {
    auto installed = InterruptListener::install();
    ASSERT_TRUE(installed) << installed.error().display();
    listener.emplace(std::move(*installed));
  }
  const int read_fd = listener->fd();
  const int write_fd = interrupt_detail::enter();  // the handler, caught before its write
  ASSERT_GE(write_fd, 0);

  std::atomic<bool> destroyed{false};
  std::thread teardown([&] {
    listener.reset();
    destroyed = true;
  });
  // However the assertions below end the test, the handler leaves and the teardown is
  // joined first: a failure is reported, not ended by a thread still joinable.
  struct Finish {
    std::thread& teardown;
    bool handling = true;
    void now() {
      if (std::exchange(handling, false)) interrupt_detail::leave();
      if (teardown.joinable()) teardown.join();
    }
    ~Finish() { now(); }
  } finish{teardown};
  // Once the descriptor is withdrawn, a new handler finds none.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const int seen = interrupt_detail::enter();
    interrupt_detail::leave();
    if (seen < 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the listener never withdrew its descriptor";
    std::this_thread::yield();
  }
  // From then on the teardown must not close the pipe under the handler: watched over a
  // window in which an unguarded teardown (a close right after the withdrawal) ends.
  const auto window = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < window) {
    ASSERT_FALSE(destroyed.load()) << "the listener was destroyed under a handler";
    ASSERT_NE(::fcntl(write_fd, F_GETFD), -1) << "the handler's descriptor was closed";
    std::this_thread::yield();
  }
  // The handler's write reaches the listener's own pipe.
  const char byte = 1;
  EXPECT_EQ(::write(write_fd, &byte, 1), 1);
  EXPECT_TRUE(readable(read_fd, 0));
  finish.now();
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace qel::core
