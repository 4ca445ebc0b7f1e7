// Shared by the fetch tests: a copy of a generated signed repository with its root and
// trust state, a cache beside it, and a recorder of progress reports.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include "qel/base/fs.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "tuf_fixtures.hpp"

namespace qel::distribution::testing {

struct ArchiveRepository {
  TempDir dir;
  fs::path repository;  // a copy, so that tests may break its files
  fs::path root;
  fs::path state;
  fs::path cache_dir;

  explicit ArchiveRepository(const char* name = "archives") {
    repository = dir / "repository";
    copy_tree(scenario(name) / "repo-1", repository);
    root = dir / "root.json";
    fs::copy_file(scenario(name) / "root.json", root);
    state = dir / "trust";
    cache_dir = dir / "cache" / "distribution-archives";
  }

  TrustedProvider open() const {
    return value_of(TrustedProvider::open(repository, root, state));
  }
  DownloadCache cache() const {
    return value_of(DownloadCache::open(cache_dir));
  }
  // The served file of a target under consistent snapshots.
  fs::path served(const model::Target& target) const {
    const auto slash = target.path.rfind('/');
    const std::string dir_part = slash == std::string::npos ? "" : target.path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? target.path : target.path.substr(slash + 1);
    return repository / "targets" / (dir_part + target.sha256 + "." + file);
  }
  fs::path zip(const model::Target& t) const { return cache_dir / (t.sha256 + ".zip"); }
  fs::path partial(const model::Target& t) const { return cache_dir / (t.sha256 + ".partial"); }
};

// The signed `Target` of a target name.
inline model::Target signed_target(const TrustedProvider& provider, const char* name) {
  return value_of(provider.signed_target(name));
}

// Where a fetch test starts: a repository (a local copy, or one served over HTTPS)
// with its provider and cache open, and the signed target of one name. Tests bind
// the four parts to names of their own.
template <class Repository = ArchiveRepository>
struct Fetching {
  Repository repo;
  TrustedProvider provider = repo.open();
  DownloadCache cache = repo.cache();
  model::Target target;

  explicit Fetching(const char* name, const char* scenario_name = "archives")
      : repo(scenario_name), target(signed_target(provider, name)) {}

  // Leaves the first `bytes` of the signed archive as the partial file.
  void keep_partial(std::size_t bytes) const {
    write_file(repo.partial(target), read_file(repo.served(target)).substr(0, bytes));
  }
};

using Report = std::pair<std::uint64_t, std::uint64_t>;

struct Recorder {
  std::vector<Report> reports;
  download::ProgressCallback callback() {
    return [this](std::uint64_t received, std::uint64_t total) { reports.emplace_back(received, total); };
  }
};

// Holds a lock from another process, as a transfer or trim of another process would.
class LockHolder {
 public:
  LockHolder(const fs::path& path, int mode) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::flock(fd, mode | LOCK_NB) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~LockHolder() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
};

// A fetch's options for tests: a short retry pause.
inline download::FetchOptions quick() {
  download::FetchOptions options;
  options.retry_pause = std::chrono::milliseconds(20);
  return options;
}

}  // namespace qel::distribution::testing
