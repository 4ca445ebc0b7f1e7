// Every flush a test program asks for passes here on its way to the system, so that
// a test can watch which files and folders are flushed, by the path each had then,
// in order, and have the next flushes interrupted by a signal as the system may.
//
// It defines the program's fsync: include it in one source file of a test program.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel::distribution::testing {

namespace flush_watch {
inline std::atomic<bool> watching{false};
inline std::mutex mutex;
inline std::vector<std::string> seen;  // the path of each flushed descriptor
inline int interrupted = 0;            // flushes still to answer EINTR
}  // namespace flush_watch

// Watches the flushes of one scope: `interrupted` of them answer EINTR first.
class Flushes {
 public:
  explicit Flushes(int interrupted = 0) {
    const std::lock_guard<std::mutex> held(flush_watch::mutex);
    flush_watch::seen.clear();
    flush_watch::interrupted = interrupted;
    flush_watch::watching.store(true);
  }
  ~Flushes() { flush_watch::watching.store(false); }
  Flushes(const Flushes&) = delete;
  Flushes& operator=(const Flushes&) = delete;
  // The paths flushed so far, in order, and forgets them.
  std::vector<std::string> take() {
    const std::lock_guard<std::mutex> held(flush_watch::mutex);
    return std::exchange(flush_watch::seen, {});
  }
};

}  // namespace qel::distribution::testing

extern "C" int fsync(int fd) {
  namespace watch = qel::distribution::testing::flush_watch;
  if (watch::watching.load()) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    const std::lock_guard<std::mutex> held(watch::mutex);
    watch::seen.emplace_back(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (watch::interrupted > 0) {
      --watch::interrupted;
      errno = EINTR;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
