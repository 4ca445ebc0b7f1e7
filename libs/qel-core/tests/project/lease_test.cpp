#include "qel/core/project/lease.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "support.hpp"

namespace qel::core::project_packages {
namespace {

namespace fs = std::filesystem;
using distribution::testing::TempDir;

project::ProjectManifest manifest(std::string id) {
  project::ProjectManifest m;
  m.id = std::move(id);
  m.manifest_path = "/p/qelProject";
  return m;
}

const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ProjectLease, CreatesTheFolderAndRefusesASecondLease) {
  TempDir data;
  const fs::path file = data / "plugin-environments" / id / "prepare.lock";
  {
    auto first = project_lease(data.path(), manifest(id));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    // The same process holds it: still refused, and the holder keeps it.
    auto second = project_lease(data.path(), manifest(id));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), distribution::DistributionError::Kind::Invalid);
    EXPECT_EQ(second.error().display(),
              "invalid distribution metadata: project package operation is already running: " +
                  std::error_code(EWOULDBLOCK, std::generic_category()).message());
    // Another project never contends.
    EXPECT_TRUE(project_lease(data.path(), manifest("1f8fad5b-d9cb-469f-a165-70867728950e")));
  }
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  auto again = project_lease(data.path(), manifest(id));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // reused, not recreated
}

// Another process holding the lock refuses the lease; a child started while the lease
// is held does not keep it (the descriptor is close-on-exec).
TEST(ProjectLease, ExcludesOtherProcesses) {
  TempDir data;
  const fs::path file = data / "plugin-environments" / id / "prepare.lock";
  fs::create_directories(file.parent_path());
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool holding = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  const auto refused = project_lease(data.path(), manifest(id));
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_TRUE(holding);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), distribution::DistributionError::Kind::Invalid);
  std::optional<ProjectLease> lease;
  {
    auto taken = project_lease(data.path(), manifest(id));
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    lease.emplace(std::move(*taken));
  }
  // A child started while the lease is held outlives it without keeping it.
  int exec_pipe[2];
  ASSERT_EQ(::pipe2(exec_pipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The pipe's write end closes at the child's exec: from then on the child holds
  // only what it inherited across exec.
  ::close(exec_pipe[1]);
  while (::read(exec_pipe[0], &byte, 1) > 0) {
  }
  ::close(exec_pipe[0]);
  lease.reset();
  auto after = project_lease(data.path(), manifest(id));
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(after.has_value()) << after.error().display();
}

TEST(ProjectLease, FolderThatCannotBeCreatedIsAnIoError) {
  TempDir data;
  distribution::testing::write_file(data / "plugin-environments", "a file in the way");
  auto lease = project_lease(data.path(), manifest(id));
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().kind(), distribution::DistributionError::Kind::Io);
}

}  // namespace
}  // namespace qel::core::project_packages
