/*
 * Runs test bodies and programs in processes of their own, manages the temporary files they need,
 * and installs the failures that tests inject through named hooks. A forked child sends its result
 * text back through a pipe, which the parent drains before it waits. A spawned program writes to
 * files in a temporary directory instead, and these are read after it has ended. The hook setters
 * change state that outlasts the call, so a test that sets one has to give the system its answer
 * back.
 */
#include "support.hpp"
#include "seams.hpp"

#include "qel/base/warnings.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qel::distribution::testing {

namespace {
// The user and the group "nobody", which an unprivileged child becomes.
constexpr unsigned kNobody = 65534;
}  // namespace

TempDir::TempDir() {
  // `mkdtemp` writes the chosen name over the X's, so after the call `pattern` holds the real
  // path.
  std::string pattern = (fs::temp_directory_path() / "qel-tuf-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + " failed: " + std::strerror(errno));
  // Links in the path are resolved, so that it compares equal to the paths /proc reports for files
  // below it.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  // A destructor must not throw, so each step takes an error code and carries on; a failed walk
  // simply ends the loop.
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // `is_directory` follows links, so without the second test a link would change the permissions
    // of a directory outside this tree. The change comes before the increment, which is what opens
    // the directory to descend into it.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // An empty file sets the fail bit of `s`, which is not looked at, so the result is then an empty
  // string.
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  // No overwrite option is given, so a file that already exists below `to` makes the copy throw.
  fs::copy(from, to, fs::copy_options::recursive);
}

void give_to_unprivileged(const fs::path& root) {
  const auto give = [](const fs::path& path) {
    if (::lchown(path.c_str(), kNobody, kNobody) != 0)
      throw std::runtime_error("lchown " + path.string() + " failed: " + std::strerror(errno));
  };
  give(root);
  // The iterator does not descend into linked directories, so nothing outside `root` changes
  // hands.
  for (const auto& entry : fs::recursive_directory_iterator(root)) give(entry.path());
}

std::string in_child(const std::function<std::string()>& body, ChildOptions options) {
  int fds[2];
  // Close-on-exec keeps the write end out of programs that `body` starts; one that outlived the
  // child would otherwise hold the pipe open and keep the parent reading.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    if (options.soft_descriptors) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = *options.soft_descriptors;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) out = "cannot lower the descriptor limit";
    }
    if (options.private_mounts &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
      out = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    // The groups go before the user, because after `setuid` the process may no longer change them.
    // The mount namespace comes earlier still, as it needs root too.
    if (out.empty() && options.unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      out = "could not drop privileges";
    // Text in `out` at this point is the report of a failed preparation, so `body` is skipped and
    // that text is sent instead.
    if (out.empty()) {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
    }
    // A write may take only part of the text, so the rest is offered again until nothing is left.
    for (std::string_view left = out; !left.empty();) {
      const ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // `_exit` skips the exit handlers and static destructors inherited from the parent, and with
    // them the flush of the stdio buffers, so that is done by hand.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads until the child's write end closes, and only then waits: a child with more text than the
  // pipe holds would block for ever if the wait came first.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // `status` is the raw wait status: an exit code of 1 shows as 256, and a kill by signal 9
  // without a core dump as 9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child ended with status " + std::to_string(status) + ": " + out;
  return out;
}

Started start(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  Started started;
  started.io = std::make_shared<TempDir>();
  // Files, unlike pipes, never fill up while nobody reads, so the program can run unattended until
  // `finish`.
  const fs::path out = *started.io / "out", err = *started.io / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The added entries first: a lookup takes the first of a name.
  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  int rc = posix_spawnp(&started.pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawnp` returns its error and leaves the pid unspecified on failure, so the pid is set
  // back to -1, which `finish` tests for.
  if (rc != 0) {
    started.pid = -1;
    started.failure = "cannot start " + argv[0];
  }
  return started;
}

// Reaps the process, so call it once for each started program.
Run finish(const Started& started) {
  Run result;
  if (started.pid < 0) {
    result.err = started.failure;
    return result;
  }
  int status = 0;
  while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(*started.io / "out");
  result.err = read_file(*started.io / "err");
  return result;
}

Run run(const std::vector<std::string>& argv) { return finish(start(argv)); }

void backwards_on_threads(std::size_t count, const std::function<void(std::size_t)>& item, std::size_t threads) {
  std::atomic<std::size_t> left{count};
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t)
    running.emplace_back([&] {
      // `left` is one more than the next index: at 4 a thread claims item 3. The exchange succeeds
      // for one thread only, so no item runs twice and the count cannot pass below zero. An
      // exception leaving `item` would end the program.
      for (std::size_t n; (n = left.load()) > 0;)
        if (left.compare_exchange_weak(n, n - 1)) item(n - 1);
    });
  for (std::thread& thread : running) thread.join();
}

bool blocked_in(pid_t tid, std::initializer_list<long> calls, std::chrono::milliseconds deadline) {
  // /proc/<tid> answers for any thread, listed under its process or not.
  const std::string file = "/proc/" + std::to_string(tid) + "/syscall";
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // "<number> <arguments>..." while the thread is in a system call, "running" or
    // "-1 ..." otherwise.
    std::ifstream in(file);
    long number = -1;
    // "running" fails the extraction, so only a number really read is compared.
    if (in >> number) {
      for (long call : calls)
        if (number == call) return true;
    }
    // Tested after the look at /proc, so even a zero deadline gets one look.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qel::distribution::testing

namespace qel::distribution::testing {

std::function<std::optional<bool>()> fail_after(std::size_t allowed) {
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  // With `allowed` 2, the calls see 0, 1 and 2 and answer no, no, yes. Copies of the function
  // share one counter through the pointer.
  return [calls, allowed]() -> std::optional<bool> { return calls->fetch_add(1) >= allowed; };
}

void fail_directory_syncs_after(std::optional<std::size_t> allowed) {
  hook<base::TestHook<bool()>>("fs.sync_directory").set(allowed ? fail_after(*allowed) : nullptr);
}

void fail_thread_starts_after(std::optional<std::size_t> allowed) {
  hook<base::TestHook<bool()>>("thread.start").set(allowed ? fail_after(*allowed) : nullptr);
}

AnswerHeld answer_free_bytes(std::function<std::optional<std::uint64_t>(int dirfd)> answer) {
  auto& free_bytes = hook<base::TestHook<std::uint64_t(int)>>("fs.free_bytes");
  free_bytes.set(std::move(answer));
  // The capture refers to the hook itself, not to the local name, so it stays valid after the
  // return.
  return AnswerHeld([&free_bytes] { free_bytes.set(nullptr); });
}

CapturedWarnings::CapturedWarnings() {
  // The sink keeps `this`, so the object must stay where it is until its destructor removes the
  // sink.
  base::set_warning_sink([this](std::string_view message) {
    std::lock_guard guard(mutex_);
    lines_.append("warning ").append(message).append("\n");
  });
}

CapturedWarnings::~CapturedWarnings() { base::set_warning_sink({}); }

std::string CapturedWarnings::text() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

void poison_first_lock(const std::function<void()>& locking) {
  auto& holder_failed = hook<base::TestHook<bool()>>("guarded.holder_failed");
  auto first = std::make_shared<std::atomic<bool>>(true);
  // The exchange yields true once, so only the first lock is told that its holder failed.
  holder_failed.set([first]() -> std::optional<bool> { return first->exchange(false); });
  locking();
  holder_failed.set(nullptr);
}

std::string path_of_descriptor(int fd) {
  std::error_code ec;
  const auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // Empty when the link cannot be read; Linux adds " (deleted)" to the path of a removed file.
  return ec ? std::string() : path.string();
}

}  // namespace qel::distribution::testing
