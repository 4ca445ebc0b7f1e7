#include "qel/base/fs.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <cerrno>
#include <climits>
#include <random>
#include <system_error>

#include "qel/base/test_hook.hpp"
#include "qel/base/utf8.hpp"
#include "qel/base/warnings.hpp"
#include "fs_calls.hpp"

namespace qel::base::fs {

using detail::opened;
using detail::retry;
using detail::with_c_name;

namespace {

// A name for a temporary file beside `name` that no other writer picks: the process,
// a counter and a random part, so that two writers of one file never share it.
std::string temporary_name(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Appended piece by piece: `"." + std::string(...)` makes g++ 12 report a false
  // overlap in the insertion at the front (-Wrestrict).
  std::string temporary(".");
  temporary.append(name).append(".").append(std::to_string(::getpid())).append(".");
  temporary.append(std::to_string(counter.fetch_add(1))).append(".");
  temporary.append(std::to_string(random() % 1'000'000'007)).append(".tmp");
  return temporary;
}

// The path of the directory open as `dirfd`, for a message: what the kernel says it
// is, or the descriptor's number where it cannot say.
std::filesystem::path shown_directory(int dirfd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0) return "directory descriptor " + std::to_string(dirfd);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// At most `count` bytes of an open regular file, from its current offset.
Result<std::string> read_open_file(int fd, std::uint64_t count) {
  QEL_TRY_ASSIGN(const struct stat st, status(fd));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(EINVAL));
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < count) {
    const std::uint64_t room = count - bytes.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room));
    QEL_TRY_ASSIGN(const std::size_t n, read_some(fd, buffer, want));
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return bytes;
}

// One byte past the cap tells a longer file without reading it whole.
Result<std::string> read_open_file_capped(const Fd& fd, std::uint64_t cap) {
  auto bytes = read_open_file(fd.get(), cap == UINT64_MAX ? cap : cap + 1);
  if (bytes && bytes->size() > cap) return std::unexpected(io_error(EFBIG));
  return bytes;
}

}  // namespace

IoError io_error(int code) { return IoError(std::error_code(code, std::generic_category())); }

std::string io_text(std::error_code code, const std::filesystem::path& path) {
  return code.message() + ": " + repair_utf8(path.native());
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  // close is not retried: on Linux the descriptor is gone even when it reports EINTR.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status close(Fd& fd) {
  // Not retried, as `reset` does not retry it.
  if (::close(fd.release()) != 0) return std::unexpected(io_error(errno));
  return {};
}

Result<Fd> duplicate(int fd, int lowest) {
  return opened(retry([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest); }));
}

Result<Fd> open_directory(const std::filesystem::path& path, bool path_only) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (path_only ? O_PATH : 0);
  return opened(retry([&] { return ::open(path.c_str(), flags); }));
}

Result<Fd> open_at(int dirfd, std::string_view name, int flags, mode_t mode) {
  const std::string n(name);
  return opened(retry([&] { return ::openat(dirfd, n.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode); }));
}

Result<Fd> open_directory_at(int dirfd, std::string_view name, bool path_only) {
  return open_at(dirfd, name, O_RDONLY | O_DIRECTORY | (path_only ? O_PATH : 0));
}

Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  return opened(retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

Result<struct stat> status_at(int dirfd, std::string_view name) {
  struct stat st {};
  const int looked = with_c_name(name, [&](const char* n) {
    return retry([&] { return ::fstatat(dirfd, n, &st, AT_SYMLINK_NOFOLLOW); });
  });
  if (looked != 0) return std::unexpected(io_error(errno));
  return st;
}

Result<FileTimes> times_at(int dirfd, std::string_view name) {
  struct statx info {};
  const int looked = with_c_name(name, [&](const char* n) {
    return retry([&] {
      return ::statx(dirfd, n, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &info);
    });
  });
  if (looked != 0) return std::unexpected(io_error(errno));
  FileTimes times{.mode = info.stx_mode, .born = std::nullopt, .changed = info.stx_mtime};
  // Some file systems answer the mask with a zero birth time rather than leave it out.
  if ((info.stx_mask & STATX_BTIME) && (info.stx_btime.tv_sec != 0 || info.stx_btime.tv_nsec != 0))
    times.born = info.stx_btime;
  return times;
}

Result<struct stat> status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
  return st;
}

Result<struct stat> status(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  if (retry([&] { return follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st); }) != 0)
    return std::unexpected(io_error(errno));
  return st;
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  const ssize_t n = retry([&] { return ::read(fd, buffer, size); });
  if (n < 0) return std::unexpected(io_error(errno));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> read_some_at(int fd, std::uint64_t offset, char* buffer, std::size_t size) {
  const ssize_t n = retry([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
  if (n < 0) return std::unexpected(io_error(errno));
  return static_cast<std::size_t>(n);
}

Status seek(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(io_error(EINVAL));
  if (retry([&] { return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET); }) < 0)
    return std::unexpected(io_error(errno));
  return {};
}

bool absent(std::error_code code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

bool absent(int code) { return absent(std::error_code(code, std::generic_category())); }

bool held_elsewhere(std::error_code code) {
  // EWOULDBLOCK and EAGAIN are one value on Linux, and std::errc names both.
  return code == std::errc::operation_would_block || code == std::errc::resource_unavailable_try_again;
}

Error naming_holder(Error error, std::string_view holder) {
  const IoError* io = error.io_error();
  if (io == nullptr || !held_elsewhere(io->code())) return error;
  return IoError(io->code(), io->display() + " (held by " + std::string(holder) + ")");
}

Error at_path(Error error, const std::filesystem::path& path) {
  if (const IoError* io = error.io_error()) return IoError::at(io->code(), path);
  return error;
}

Result<std::optional<struct stat>> status_if_present(const std::filesystem::path& path, bool follow) {
  auto st = status(path, follow);
  if (st) return std::optional<struct stat>(*st);
  const std::error_code code = st.error().io_code();
  if (absent(code)) return std::nullopt;
  return std::unexpected(IoError::at(code, path));
}

namespace {

std::unexpected<IoError> failure_at(const std::filesystem::path& path, int code = errno) {
  return std::unexpected(IoError::at(std::error_code(code, std::generic_category()), path));
}

}  // namespace

Result<std::filesystem::path> canonical(const std::filesystem::path& path) {
  // realpath is not interrupted by a signal, yet a look on a network file system may
  // report one as EINTR.
  char* resolved = nullptr;
  do {
    resolved = ::realpath(path.c_str(), nullptr);
  } while (resolved == nullptr && errno == EINTR);
  if (resolved == nullptr) return failure_at(path);
  std::filesystem::path canonical(resolved);
  std::free(resolved);
  return canonical;
}

Result<std::filesystem::path> link_text(const std::filesystem::path& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = retry([&] { return ::readlink(path.c_str(), text.data(), text.size()); });
    if (n < 0) return failure_at(path);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(std::move(text));
    }
    // Cut off: a longer buffer tells.
    text.resize(text.size() * 2);
  }
}

Result<std::filesystem::path> working_directory() {
  std::string text(PATH_MAX, '\0');
  while (::getcwd(text.data(), text.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(io_error(errno));
    text.resize(text.size() * 2);
  }
  text.resize(std::char_traits<char>::length(text.c_str()));
  return std::filesystem::path(std::move(text));
}

Status set_exact_mode(int fd, mode_t mode) {
  if (retry([&] { return ::fchmod(fd, mode); }) != 0) return std::unexpected(io_error(errno));
  return {};
}

Status set_times(int fd, const struct timespec (&times)[2]) {
  if (retry([&] { return ::futimens(fd, times); }) != 0) return std::unexpected(io_error(errno));
  return {};
}

Status remove_at(int dirfd, std::string_view name, bool directory) {
  const std::string n(name);
  if (retry([&] { return ::unlinkat(dirfd, n.c_str(), directory ? AT_REMOVEDIR : 0); }) != 0)
    return std::unexpected(io_error(errno));
  return {};
}

Result<bool> directory(const std::filesystem::path& path) {
  struct stat st {};
  if (retry([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(io_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::refused("not a normal directory: " + path.string()));
  return true;
}

namespace {

// Flushes the directory that holds `name` as seen from `dirfd`: `dirfd` itself unless
// `name` has folders on the way or `dirfd` is the working directory's stand-in or a
// descriptor that only anchors paths (O_PATH, which cannot be flushed), where the
// folder is opened for the flush.
Status sync_directory_holding(int dirfd, std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos && dirfd != AT_FDCWD && (::fcntl(dirfd, F_GETFL) & O_PATH) == 0)
    return sync_directory(dirfd);
  const std::string parent = slash == std::string_view::npos ? std::string(".")
                             : slash == 0                    ? std::string("/")
                                                             : std::string(name.substr(0, slash));
  auto dir = opened(retry([&] { return ::openat(dirfd, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) return std::unexpected(dir.error());
  return sync_directory(dir->get());
}

}  // namespace

Status make_directory_at(int dirfd, std::string_view name, mode_t mode) {
  const std::string n(name);
  if (retry([&] { return ::mkdirat(dirfd, n.c_str(), mode); }) != 0) {
    return std::unexpected(io_error(errno));
  }
  // What is written below the new folder next is lost with it in a crash unless its
  // entry is on disk first.
  return sync_directory_holding(dirfd, name);
}

namespace {

// Flushes the folder that holds `path` after `path` was made in it; the `errno` of
// the failure, or 0.
int sync_parent(const std::filesystem::path& path) {
  // "a/b/" names the folder "a/b", whose parent is "a".
  const std::filesystem::path made = path.has_filename() ? path : path.parent_path();
  std::filesystem::path parent = made.parent_path();
  if (parent.empty()) parent = ".";
  auto dir = open_directory(parent);
  if (!dir) return dir.error().io_code().value();
  if (auto synced = sync_directory(dir->get()); !synced) return synced.error().io_code().value();
  return 0;
}

// Sets the directory `name` inside `dirfd`, just made, to exactly `mode`; the `errno`
// of the failure, or 0. Opened without following a link, so that only the directory
// made is changed. A file system that keeps no modes of its own (FAT on a memory
// stick gives every folder those of its mount options) refuses the change with EPERM
// although the folder is the caller's: it stays as the file system gives it.
int set_made_mode(int dirfd, const char* name, mode_t mode) {
  const int fd = retry([&] { return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return errno;
  const int changed = retry([&] { return ::fchmod(fd, mode); }) == 0 || errno == EPERM ? 0 : errno;
  ::close(fd);
  return changed;
}

}  // namespace

Status make_private_directory_at(int dirfd, std::string_view name) {
  QEL_TRY(make_directory_at(dirfd, name, private_directory_mode));
  const std::string n(name);
  if (const int failed = set_made_mode(dirfd, n.c_str(), private_directory_mode); failed != 0)
    return std::unexpected(io_error(failed));
  return {};
}

namespace {

// Makes `path` and what is missing on the way, each set to exactly `mode` when
// `exact` and each flushed in its parent; the `errno` of the failure, or 0.
int make_path(const std::filesystem::path& path, mode_t mode, bool exact) {
  struct stat st {};
  if (retry([&] { return ::stat(path.c_str(), &st); }) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  for (bool parents_made = false;;) {
    if (retry([&] { return ::mkdir(path.c_str(), mode); }) == 0) {
      if (exact)
        if (const int failed = set_made_mode(AT_FDCWD, path.c_str(), mode); failed != 0) return failed;
      return sync_parent(path);
    }
    const int made = errno;
    if (made == EEXIST) {
      // Made meanwhile by another, or in the way as something else.
      if (retry([&] { return ::stat(path.c_str(), &st); }) != 0) return EEXIST;
      return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    const std::filesystem::path parent = path.parent_path();
    if (made != ENOENT || parents_made || parent.empty() || parent == path) return made;
    if (const int failed = make_path(parent, mode, exact); failed != 0) return failed;
    parents_made = true;
  }
}

}  // namespace

Status make_directories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return failure_at(path, EINVAL);
  if (const int failed = make_path(path, mode, false); failed != 0) return failure_at(path, failed);
  return {};
}

Status make_private_directories(const std::filesystem::path& path) {
  if (path.empty()) return failure_at(path, EINVAL);
  if (const int failed = make_path(path, private_directory_mode, true); failed != 0)
    return failure_at(path, failed);
  return {};
}

Status narrow_to_owner(const std::filesystem::path& path) {
  auto fd = opened(retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd) return failure_at(path, fd.error().io_code().value());
  auto st = status(fd->get());
  if (!st) return failure_at(path, st.error().io_code().value());
  const mode_t bits = st->st_mode & 07777;
  if ((bits & 077) == 0) return {};
  if (auto set = set_exact_mode(fd->get(), bits & ~mode_t{077}); !set)
    return failure_at(path, set.error().io_code().value());
  return {};
}

Result<Fd> make_directories_at(int dirfd, std::string_view relative, mode_t mode) {
  auto fail = [&](const Error& error) { return failure_at(std::string(relative), error.io_code().value()); };
  auto at = duplicate(dirfd);
  if (!at) return fail(at.error());
  for (std::size_t begin = 0; begin <= relative.size();) {
    const std::size_t slash = relative.find('/', begin);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string_view name = relative.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return failure_at(std::string(relative), EINVAL);
    if (auto made = make_directory_at(at->get(), name, mode); !made && made.error().io_code() != std::errc::file_exists)
      return fail(made.error());
    auto next = open_directory_at(at->get(), name);
    if (!next) return fail(next.error());
    *at = std::move(*next);
  }
  return std::move(*at);
}

DirectoryCache::DirectoryCache(Fd root, std::size_t capacity)
    : root_(std::move(root)), capacity_(std::max<std::size_t>(capacity, 1)) {
  slots_.reserve(capacity_);
}

int DirectoryCache::keep(std::string path, Fd fd) {
  const int raw = fd.get();
  Slot* slot = nullptr;
  if (slots_.size() < capacity_) {
    slot = &slots_.emplace_back();
  } else {
    slot = &*std::min_element(slots_.begin(), slots_.end(),
                              [](const Slot& a, const Slot& b) { return a.used < b.used; });
  }
  *slot = Slot{std::move(path), std::move(fd), ++clock_};
  return raw;
}

Result<int> DirectoryCache::open(std::string_view path, bool create, mode_t mode) {
  if (path.empty()) return root_.get();
  // The nearest open ancestor (or the directory itself), then down from there.
  std::size_t end = path.size();
  int base = root_.get();
  for (;;) {
    const std::string_view prefix = path.substr(0, end);
    const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.path == prefix; });
    if (found != slots_.end()) {
      found->used = ++clock_;
      if (end == path.size()) return found->fd.get();
      base = found->fd.get();
      ++end;  // past the "/"
      break;
    }
    const std::size_t slash = prefix.rfind('/');
    if (slash == std::string_view::npos) {
      end = 0;
      break;
    }
    end = slash;
  }
  while (true) {
    const std::size_t slash = path.find('/', end);
    const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view name = path.substr(end, stop - end);
    if (create) {
      if (Status made = make_directory_at(base, name, mode); !made && made.error().io_code() != std::errc::file_exists)
        return std::unexpected(made.error());
    }
    auto fd = open_directory_at(base, name);
    if (!fd) return std::unexpected(fd.error());
    // Keeping the child may close `base`; it is not needed any more.
    base = keep(std::string(path.substr(0, stop)), std::move(*fd));
    if (stop == path.size()) return base;
    end = stop + 1;
  }
}

void DirectoryCache::forget(std::string_view path) {
  std::erase_if(slots_, [&](const Slot& s) {
    return s.path == path || (s.path.size() > path.size() && s.path.starts_with(path) && s.path[path.size()] == '/') ||
           path.empty();
  });
}

Result<std::string> read_capped(const std::filesystem::path& path, std::uint64_t cap) {
  auto fd = opened(retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) return std::unexpected(fd.error());
  return read_open_file_capped(*fd, cap);
}

Result<std::string> read_capped_at(int dirfd, std::string_view name, std::uint64_t cap) {
  auto fd = open_at(dirfd, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  return read_open_file_capped(*fd, cap);
}

Status write_atomic_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode) {
  const std::string target(name);
  const std::string temporary = temporary_name(name);
  auto file = open_at(dirfd, temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!file) return std::unexpected(file.error());
  auto fail = [&](Error error) -> Status {
    ::unlinkat(dirfd, temporary.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto ok = write_all(file->get(), bytes); !ok) return fail(ok.error());
  if (retry([&] { return ::fsync(file->get()); }) != 0) return fail(io_error(errno));
  if (auto closed = close(*file); !closed) return fail(closed.error());
  if (::renameat(dirfd, temporary.c_str(), dirfd, target.c_str()) != 0) return fail(io_error(errno));
  sync_directory_after_rename(dirfd, name);
  return {};
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // "a/b/" names the folder "a/b", whose parent is "a".
  const std::filesystem::path made = path.has_filename() ? path : path.parent_path();
  std::filesystem::path parent = made.parent_path();
  if (parent.empty()) parent = ".";
  auto dir = open_directory(parent);
  if (!dir) return std::unexpected(dir.error());
  return write_atomic_at(dir->get(), path.filename().native(), bytes, mode);
}

Status rename_noreplace(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  const std::string f(from), t(to);
  if (::renameat2(from_dir, f.c_str(), to_dir, t.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(io_error(errno));
  }
  return {};
}

Status rename_exchange(int a_dir, std::string_view a, int b_dir, std::string_view b) {
  const std::string x(a), y(b);
  if (::renameat2(a_dir, x.c_str(), b_dir, y.c_str(), RENAME_EXCHANGE) != 0) return std::unexpected(io_error(errno));
  return {};
}

Status rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  const std::string f(from), t(to);
  if (retry([&] { return ::renameat(from_dir, f.c_str(), to_dir, t.c_str()); }) != 0)
    return std::unexpected(io_error(errno));
  return {};
}

namespace {

TestHook<bool()> directory_sync_refused{"fs.sync_directory"};
TestHook<std::uint64_t(int)> free_bytes_answer{"fs.free_bytes"};

}  // namespace

Status sync_directory(int dirfd) {
  if (directory_sync_refused().value_or(false)) return std::unexpected(io_error(EIO));
  if (retry([&] { return ::fsync(dirfd); }) != 0) return std::unexpected(io_error(errno));
  return {};
}

Result<std::uint64_t> free_bytes(int dirfd) {
  if (auto answer = free_bytes_answer(dirfd)) return *answer;
  struct statvfs space {};
  if (::fstatvfs(dirfd, &space) != 0) return std::unexpected(io_error(errno));
  const std::uint64_t blocks = space.f_bavail;
  const std::uint64_t fragment = space.f_frsize;
  if (fragment != 0 && blocks > UINT64_MAX / fragment) return UINT64_MAX;
  return blocks * fragment;
}

namespace {

// Flushes `dirfd` after a change to its entry `name` that every reader already sees;
// a failure is told as "directory not flushed after <doing> <path><done>: …".
void sync_directory_after_change(int dirfd, std::string_view name, std::string_view doing,
                                 std::string_view done) {
  auto synced = sync_directory(dirfd);
  if (synced) return;
  std::string message = "directory not flushed after ";
  message.append(doing)
      .append(repair_utf8((shown_directory(dirfd) / std::string(name)).native()))
      .append(done)
      .append(": ")
      .append(synced.error().display())
      .append("; the change is made, but may not survive a system crash");
  warn(message);
}

}  // namespace

void sync_directory_after_rename(int dirfd, std::string_view name) {
  sync_directory_after_change(dirfd, name, "renaming ", " into place");
}

void sync_directory_after_removal(int dirfd, std::string_view name) {
  sync_directory_after_change(dirfd, name, "removing ", "");
}

Status sync_file(int fd) {
  if (retry([&] { return ::fsync(fd); }) != 0) return std::unexpected(io_error(errno));
  return {};
}

IoError io_error(int code, std::string_view what) {
  const std::error_code ec(code, std::generic_category());
  return IoError(ec, std::string(what) + ": " + ec.message());
}

std::unexpected<IoError> io_failure(std::string_view what, int code) { return std::unexpected(io_error(code, what)); }

Error with_context(Error error, std::string_view what) {
  const IoError* io = error.io_error();
  if (!io) return error;
  return IoError(io->code(), std::string(what) + ": " + io->display());
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = retry([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) return std::unexpected(io_error(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> read_prefix(const std::filesystem::path& path, std::uint64_t count) {
  auto fd = opened(retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) return std::unexpected(fd.error());
  return read_open_file(fd->get(), count);
}

Result<std::string> read_prefix(int fd, std::uint64_t count) { return read_open_file(fd, count); }

Result<FileLock> FileLock::lock(Result<Fd> file, Mode mode) {
  if (!file) return std::unexpected(file.error());
  const int operation = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (retry([&] { return ::flock(file->get(), operation); }) != 0) {
    return std::unexpected(io_error(errno));
  }
  return FileLock(std::move(*file), mode);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, Mode mode) {
  return lock(open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, private_file_mode), mode);
}

Result<FileLock> FileLock::acquire_at(int dirfd, std::string_view name, Mode mode) {
  return lock(open_at(dirfd, name, O_RDWR | O_CREAT, private_file_mode), mode);
}

}  // namespace qel::base::fs
