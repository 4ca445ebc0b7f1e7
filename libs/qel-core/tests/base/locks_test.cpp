#include "qel/core/base/locks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "support.hpp"

extern char** environ;

namespace qel::core {
namespace {

namespace fs = std::filesystem;
using distribution::testing::read_file;
using distribution::testing::run;
using distribution::testing::TempDir;
using distribution::testing::write_file;

// A child process, in a process group of its own, that runs until the test ends it
// and everything it started (flock's sleep would otherwise outlive the test and keep
// its output open). Ending it waits for every process of the group, not only the
// first: the process flock forks holds the lock's descriptor until it has closed it
// for --close, and killed in that moment it still holds it after flock has gone.
// This process is their subreaper, so that they are its to wait for once flock ends.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, args[0], nullptr, &attributes, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(-pid_, nullptr, 0) > 0 || errno == EINTR) {
      }
    }
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

std::optional<FileLock> held_lock(base::Result<FileLock> lock) {
  EXPECT_TRUE(lock) << lock.error().display();
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Whether a separate process (util-linux flock, taking the lock without waiting)
// can take the lock on `file` right now.
bool other_process_can_lock(const fs::path& file, bool exclusive) {
  auto r = run({"/usr/bin/flock", "--nonblock", "--conflict-exit-code", "75", exclusive ? "--exclusive" : "--shared",
                file.string(), "/bin/true"});
  EXPECT_TRUE(r.status == 0 || r.status == 75) << r.status << r.err;
  return r.status == 0;
}

TEST(TransactionLock, CreatesTheDirectoryAndExcludesEveryOtherHolder) {
  TempDir data;
  const fs::path dir = data / "nested" / "data";
  auto held = held_lock(install::transaction_file_lock(dir));
  ASSERT_TRUE(held);
  const fs::path file = dir / "installation-transactions.lock";
  EXPECT_TRUE(fs::is_regular_file(file));

  // Another operation of this process fails at once with the would-block error.
  auto second = install::transaction_file_lock(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().errno_value(), EWOULDBLOCK);
  // Only its user may open the file, so the holder is another engine operation.
  EXPECT_EQ(second.error().display(),
            std::string(std::strerror(EWOULDBLOCK)) +
                " (held by another engine installation, registration, verification, recovery, removal or launch)");
  // So does another process.
  EXPECT_FALSE(other_process_can_lock(file, true));
  EXPECT_FALSE(other_process_can_lock(file, false));

  held.reset();
  EXPECT_TRUE(other_process_can_lock(file, true));
  EXPECT_TRUE(install::transaction_file_lock(dir));
}

TEST(TransactionLock, FailsWhileAnotherProcessHoldsIt) {
  TempDir data;
  ASSERT_TRUE(install::transaction_file_lock(data.path()));  // creates the file, then releases it
  const fs::path file = data / "installation-transactions.lock";
  Child holder({"/usr/bin/flock", "--close", "--exclusive", file.string(), "/usr/bin/sleep", "30"});
  // Wait (bounded) until the child has the lock.
  bool taken = false;
  for (int i = 0; i < 200 && !taken; ++i) {
    auto attempt = install::transaction_file_lock(data.path());
    if (!attempt) {
      EXPECT_EQ(attempt.error().errno_value(), EWOULDBLOCK);
      taken = true;
    } else {
      attempt = std::unexpected(base::IoError(std::error_code()));  // released
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_TRUE(holder.running());
  EXPECT_TRUE(taken) << "the child never held the lock";
}

TEST(TransactionLock, ALaunchedChildDoesNotKeepTheLock) {
  TempDir data;
  auto held = held_lock(install::transaction_file_lock(data.path()));
  ASSERT_TRUE(held);
  Child engine({"/usr/bin/sleep", "30"});  // started while the lock is held
  ASSERT_TRUE(engine.running());
  held.reset();
  EXPECT_TRUE(install::transaction_file_lock(data.path())) << "the child inherited the lock";
  EXPECT_TRUE(other_process_can_lock(data / "installation-transactions.lock", true));
  EXPECT_TRUE(engine.running());
}

TEST(TransactionLock, NeverTruncatesAndSurvivesRelease) {
  TempDir data;
  const fs::path file = data / "installation-transactions.lock";
  write_file(file, "left by someone");
  { ASSERT_TRUE(install::transaction_file_lock(data.path())); }
  EXPECT_EQ(read_file(file), "left by someone");
  fs::remove(file);  // deleting it while nothing runs is harmless
  EXPECT_TRUE(install::transaction_file_lock(data.path()));
  EXPECT_TRUE(fs::exists(file));
}

TEST(TransactionLock, ReportsADirectoryThatCannotBeMade) {
  TempDir data;
  write_file(data / "file", "x");
  auto lock = install::transaction_file_lock(data / "file" / "sub");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().errno_value(), EWOULDBLOCK);
}

TEST(EngineLease, SharedForLaunchesExclusiveForRemoval) {
  TempDir data;
  auto first = held_lock(removal::process_lease(data.path(), 7, false));
  ASSERT_TRUE(first);
  const fs::path file = data / "engine-leases" / "7.lock";
  EXPECT_TRUE(fs::is_regular_file(file));
  auto second = held_lock(removal::process_lease(data.path(), 7, false));  // two launches at once
  ASSERT_TRUE(second);
  EXPECT_TRUE(other_process_can_lock(file, false));

  auto removing = removal::process_lease(data.path(), 7, true);
  ASSERT_FALSE(removing);
  EXPECT_EQ(removing.error().errno_value(), EWOULDBLOCK);
  EXPECT_EQ(removing.error().display(),
            std::string(std::strerror(EWOULDBLOCK)) + " (held by a running engine of this installation, or its removal)");
  EXPECT_FALSE(other_process_can_lock(file, true));
  EXPECT_TRUE(removal::process_lease(data.path(), 8, true)) << "other installations are independent";

  first.reset();
  EXPECT_FALSE(removal::process_lease(data.path(), 7, true)) << "one launch still runs";
  second.reset();
  auto removal_lease = removal::process_lease(data.path(), 7, true);
  ASSERT_TRUE(removal_lease);
  auto launch = removal::process_lease(data.path(), 7, false);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().errno_value(), EWOULDBLOCK);
  EXPECT_EQ(launch.error().display(),
            std::string(std::strerror(EWOULDBLOCK)) + " (held by the removal of this installation)");
  EXPECT_TRUE(fs::exists(file));
}

TEST(EngineLease, ARunningEngineProcessBlocksRemovalUntilItEnds) {
  TempDir data;
  ASSERT_TRUE(removal::process_lease(data.path(), 3, false));
  const fs::path file = data / "engine-leases" / "3.lock";
  {
    // An engine process of another launcher instance holding its shared lease (the
    // flock process holds it; --close keeps it from the sleep it runs).
    Child engine({"/usr/bin/flock", "--close", "--shared", file.string(), "/usr/bin/sleep", "30"});
    bool blocked = false;
    for (int i = 0; i < 200 && !blocked; ++i) {
      auto attempt = removal::process_lease(data.path(), 3, true);
      blocked = !attempt;
      if (!blocked) {
        attempt = std::unexpected(base::IoError(std::error_code()));  // released
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(removal::process_lease(data.path(), 3, false)) << "a launch may share";
  }  // the engine ends
  EXPECT_TRUE(removal::process_lease(data.path(), 3, true));
}

}  // namespace
}  // namespace qel::core
