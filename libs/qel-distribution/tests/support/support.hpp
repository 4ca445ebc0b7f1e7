// Test support shared by the test families and the benchmarks: temporary directories,
// whole-file reads and writes, child processes run without a shell, and the build
// manifest the fixtures start from (build_fixture.hpp).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "build_fixture.hpp"
#include "value_of.hpp"

namespace qel::distribution::testing {

namespace fs = std::filesystem;

// A new empty directory, removed with everything in it when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// `prefix` followed by `n` in decimal ("c7"). Appended, not `"c" + std::to_string(n)`:
// g++ 12 takes that for an overlapping copy at -O2 (-Wrestrict), which stops an
// optimised build with warnings as errors.
inline std::string numbered(std::string_view prefix, long long n) {
  return std::string(prefix).append(std::to_string(n));
}

// The error code of the system's `errno` value `value`, as a failed call reports it.
inline std::error_code os_error(int value) { return {value, std::system_category()}; }

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);
// Copies a directory tree (files and directories only).
void copy_tree(const fs::path& from, const fs::path& to);

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs a program with arguments, no shell; standard input is empty.
Run run(const std::vector<std::string>& argv);

// A program started as `run` starts it, with `environment` ("NAME=value") added to
// this process's, and not yet waited for: a test can watch it, stop it and continue
// it by its pid while it runs. `finish` waits for it and collects what it wrote.
struct Started {
  pid_t pid = -1;
  std::shared_ptr<TempDir> io;
  std::string failure;  // why it did not start, when it did not
};
Started start(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});
Run finish(const Started& started);

// Runs `body` in a forked child and returns the text it returned (or a text saying how
// the child ended otherwise). With `soft_descriptors`, the child's soft limit on open
// descriptors is lowered to it first; with `unprivileged`, a child running as root
// becomes the user and group "nobody" (65534) with no supplementary groups, so that
// permission checks hold in it as they do for a user. The paths `body` uses must be
// reachable by that user. With `private_mounts`, the child enters a mount namespace of
// its own, every mount in it made private first, so that what it mounts is seen by it
// alone and goes away with it.
struct ChildOptions {
  std::optional<rlim_t> soft_descriptors;
  bool unprivileged = false;
  bool private_mounts = false;
};
std::string in_child(const std::function<std::string()>& body, ChildOptions options = {});
// Gives `root` and everything below it (a link itself, never what it points at) to the
// user and group an `unprivileged` child becomes, so that a world made as root can be
// used by that user.
void give_to_unprivileged(const fs::path& root);

// A spread of independent items as unlike running them in turn as can be: on
// `threads` threads of its own, each taking the items from the last to the first.
void backwards_on_threads(std::size_t count, const std::function<void(std::size_t)>& item, std::size_t threads = 4);

// Waits, for at most `deadline`, until the thread `tid` (of this process, or the main
// thread of a child, by its pid) sits blocked in one of the system calls numbered
// `calls`, as /proc shows it; false when it never did. A test that needs another
// thread to be waiting somewhere observes it so rather than sleeping for a while and
// assuming it. A stopped thread shows the call it was stopped in.
bool blocked_in(pid_t tid, std::initializer_list<long> calls,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace qel::distribution::testing
