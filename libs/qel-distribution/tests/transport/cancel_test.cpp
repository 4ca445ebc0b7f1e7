// The byte streams' cancel through the shared cancellation switch, on a real file.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "qel/base/fs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qel/distribution/transport/tuf/file_transport.hpp"
#include "support.hpp"

namespace qel::distribution::tuf {
namespace {

struct TempFile {
  TempFile() {
    char name[] = "/tmp/qel-cancel-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path = name;
    std::ofstream(path, std::ios::binary) << std::string(3 << 20, 'x');  // three pieces
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::unique_ptr<ByteStream> stream() const {
    return file_stream(base::fs::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
                       "file://" + path.string());
  }
  std::filesystem::path path;
};

TEST(CancelToken, CancelsTheStreamsItWatchesAndOnlyThose) {
  TempFile file;
  CancelToken token;
  auto watched = file.stream();
  auto other = file.stream();
  {
    const auto watch = token.watch(*watched);
    auto first = watched->next();
    ASSERT_TRUE(first && *first);
    token.cancel();
    token.cancel();  // a second cancel changes nothing
    auto after = watched->next();
    ASSERT_TRUE(after && !*after);
    EXPECT_EQ(after->error().cause, "transfer cancelled");
    EXPECT_FALSE(watched->next());
  }
  // Never watched: read to its end.
  std::size_t total = 0;
  while (auto piece = other->next()) total += piece->value().size();
  EXPECT_EQ(total, 3u << 20);

  // Watching a stream with a token already cancelled cancels it at once.
  auto late = file.stream();
  const auto watch = token.watch(*late);
  auto piece = late->next();
  ASSERT_TRUE(piece && !*piece);
  EXPECT_TRUE(token.cancelled());
  // A copy shares the switch.
  const CancelToken copy = token;
  EXPECT_TRUE(copy.cancelled());
}

TEST(CancelToken, SleepEndsWhenCancelledFromAnotherThread) {
  CancelToken token;
  EXPECT_FALSE(token.sleep_for(std::chrono::milliseconds(1)));
  const pid_t sleeper = ::gettid();
  bool asleep = false;
  std::thread canceller([copy = token, sleeper, &asleep] {
    // Cancelled while the sleep waits, not before it begins.
    asleep = testing::blocked_in(sleeper, {SYS_futex});
    copy.cancel();
  });
  // Far longer than any test runs: only the cancel ends it.
  EXPECT_TRUE(token.sleep_for(std::chrono::hours(1)));
  canceller.join();
  EXPECT_TRUE(asleep) << "the sleep never waited";
  EXPECT_TRUE(token.sleep_for(std::chrono::hours(1)));
}

}  // namespace
}  // namespace qel::distribution::tuf
