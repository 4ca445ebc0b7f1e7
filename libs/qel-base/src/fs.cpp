#include "qel/base/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include "qel/base/test_hook.hpp"
#include "qel/base/utf8.hpp"

namespace qel::base::fs {

namespace {

// Runs `call` until it is not interrupted by a signal.
template <class Call>
auto retry(Call call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Calls `call` with `name` as a C string, copied to the stack when it fits: a listing
// looks at many thousand names, and a heap copy each is a good part of a look.
template <class Call>
auto with_c_name(std::string_view name, Call call) {
  char small[256];
  if (name.size() < sizeof small) {
    name.copy(small, name.size());
    small[name.size()] = '\0';
    return call(static_cast<const char*>(small));
  }
  const std::string large(name);
  return call(large.c_str());
}

Result<Fd> opened(int fd) {
  if (fd < 0) return std::unexpected(io_error(errno));
  return Fd(fd);
}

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

bool absent(std::error_code code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

bool absent(int code) { return absent(std::error_code(code, std::generic_category())); }

Result<std::optional<struct stat>> status_if_present(const std::filesystem::path& path, bool follow) {
  auto st = status(path, follow);
  if (st) return std::optional<struct stat>(*st);
  const std::error_code code = st.error().io_code();
  if (absent(code)) return std::nullopt;
  return std::unexpected(IoError::at(code, path));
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

Status make_directory_at(int dirfd, std::string_view name, mode_t mode) {
  const std::string n(name);
  if (retry([&] { return ::mkdirat(dirfd, n.c_str(), mode); }) != 0) {
    return std::unexpected(io_error(errno));
  }
  return {};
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
  if (::fsync(file->get()) != 0) return fail(io_error(errno));
  if (auto closed = close(*file); !closed) return fail(closed.error());
  if (::renameat(dirfd, temporary.c_str(), dirfd, target.c_str()) != 0) return fail(io_error(errno));
  return sync_directory(dirfd);
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path parent = path.parent_path();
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

namespace {

TestHook<bool()> directory_sync_refused{"fs.sync_directory"};
TestHook<std::uint64_t(int)> free_bytes_answer{"fs.free_bytes"};

}  // namespace

Status sync_directory(int dirfd) {
  if (directory_sync_refused().value_or(false)) return std::unexpected(io_error(EIO));
  if (::fsync(dirfd) != 0) return std::unexpected(io_error(errno));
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
  return lock(open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666), mode);
}

Result<FileLock> FileLock::acquire_at(int dirfd, std::string_view name, Mode mode) {
  return lock(open_at(dirfd, name, O_RDWR | O_CREAT, 0666), mode);
}

}  // namespace qel::base::fs

// Creating new files and directories with unguessable names, and removing trees.

#include <dirent.h>
#include <sys/random.h>
#include <sys/sysmacros.h>

#include <memory>
#include <optional>

namespace qel::base::fs {

Status write_new_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode) {
  auto file = open_at(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!file) return std::unexpected(file.error());
  QEL_TRY(write_all(file->get(), bytes));
  if (retry([&] { return ::fsync(file->get()); }) != 0) return std::unexpected(io_error(errno));
  QEL_TRY(close(*file));
  return {};
}

namespace {

// `prefix` followed by 6 random letters or digits.
Result<std::string> random_name(std::string_view prefix) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    return std::unexpected(io_error(errno));
  std::string name(prefix);
  for (unsigned char c : random) name += alphabet[c % (sizeof alphabet - 1)];
  return name;
}

// Calls `make` with fresh random names until one is not taken (EEXIST draws again,
// any other failure ends it); the name made.
template <class Make>
Result<std::string> with_random_name(std::string_view prefix, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = random_name(prefix);
    if (!name) return std::unexpected(name.error());
    auto made = make(*name);
    if (made) return std::move(*name);
    if (made.error().io_code() != std::errc::file_exists) return std::unexpected(made.error());
  }
  return std::unexpected(io_error(EEXIST));
}

}  // namespace

Result<std::string> make_random_directory_at(int dirfd, std::string_view prefix, mode_t mode) {
  return with_random_name(prefix, [&](const std::string& name) { return make_directory_at(dirfd, name, mode); });
}

Result<StagedFile> StagedFile::stage(int dirfd, std::string_view prefix, std::string_view bytes, mode_t mode,
                                     bool exact) {
  auto dir = opened(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(dir.error());
  std::optional<Fd> file;
  auto name = with_random_name(prefix, [&](const std::string& candidate) -> Status {
    auto opened_file = open_at(dir->get(), candidate, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!opened_file) return std::unexpected(opened_file.error());
    file.emplace(std::move(*opened_file));
    return {};
  });
  if (!name) return std::unexpected(name.error());
  // From here the file is ours: the owner removes it on every failure.
  StagedFile staged(std::move(*dir), std::move(*name));
  if (exact && ::fchmod(file->get(), mode) != 0) return std::unexpected(io_error(errno));
  QEL_TRY(write_all(file->get(), bytes));
  if (retry([&] { return ::fsync(file->get()); }) != 0) return std::unexpected(io_error(errno));
  QEL_TRY(close(*file));
  return staged;
}

Result<StagedFile> StagedFile::create(int dirfd, std::string_view prefix, std::string_view bytes, mode_t mode) {
  return stage(dirfd, prefix, bytes, mode, false);
}

Result<StagedFile> StagedFile::create_with_exact_mode(int dirfd, std::string_view prefix, std::string_view bytes,
                                                      mode_t mode) {
  return stage(dirfd, prefix, bytes, mode, true);
}

Result<StagedFile> StagedFile::create(const std::filesystem::path& dir, std::string_view prefix,
                                      std::string_view bytes, mode_t mode) {
  auto held = open_directory(dir);
  if (!held) return std::unexpected(held.error());
  return stage(held->get(), prefix, bytes, mode, false);
}

Result<StagedFile> StagedFile::create_with_exact_mode(const std::filesystem::path& dir, std::string_view prefix,
                                                      std::string_view bytes, mode_t mode) {
  auto held = open_directory(dir);
  if (!held) return std::unexpected(held.error());
  return stage(held->get(), prefix, bytes, mode, true);
}

Status StagedFile::persisted(int renamed) {
  if (renamed != 0) return std::unexpected(io_error(errno));
  pending_ = false;
  return sync_directory(dir_.get());
}

Status StagedFile::persist_noreplace(std::string_view name) {
  if (!pending_) return std::unexpected(io_error(ENOENT));
  const std::string target(name);
  return persisted(::renameat2(dir_.get(), name_.c_str(), dir_.get(), target.c_str(), RENAME_NOREPLACE));
}

Status StagedFile::persist_replace(std::string_view name) {
  if (!pending_) return std::unexpected(io_error(ENOENT));
  const std::string target(name);
  return persisted(::renameat(dir_.get(), name_.c_str(), dir_.get(), target.c_str()));
}

void StagedFile::discard() {
  if (std::exchange(pending_, false)) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

struct DirectoryListing::Stream {
  DIR* dir = nullptr;
  ~Stream() {
    if (dir != nullptr) ::closedir(dir);
  }
};

namespace {

EntryKind kind_of(unsigned char type) {
  switch (type) {
    case DT_UNKNOWN:
      return EntryKind::Unknown;
    case DT_REG:
      return EntryKind::Regular;
    case DT_DIR:
      return EntryKind::Directory;
    case DT_LNK:
      return EntryKind::Link;
    default:
      return EntryKind::Other;
  }
}

}  // namespace

DirectoryListing::DirectoryListing(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
DirectoryListing::DirectoryListing(DirectoryListing&&) noexcept = default;
DirectoryListing& DirectoryListing::operator=(DirectoryListing&&) noexcept = default;
DirectoryListing::~DirectoryListing() = default;

Result<DirectoryListing> DirectoryListing::of(Fd dir) {
  auto stream = std::make_unique<Stream>();
  stream->dir = ::fdopendir(dir.get());
  if (stream->dir == nullptr) return std::unexpected(io_error(errno));
  dir.release();  // the stream closes it
  // A duplicate shares its read position with the descriptor it copies, which may
  // have been read already.
  ::rewinddir(stream->dir);
  return DirectoryListing(std::move(stream));
}

Result<DirectoryListing> DirectoryListing::of_held(int dirfd) {
  auto copy = opened(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(copy.error());
  return of(std::move(*copy));
}

Result<std::optional<DirectoryEntry>> DirectoryListing::next() {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream_->dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(io_error(errno));
      return std::optional<DirectoryEntry>();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<DirectoryEntry>(DirectoryEntry{name, kind_of(entry->d_type)});
  }
}

int DirectoryListing::fd() const {
  return ::dirfd(stream_->dir);
}

namespace {

Result<struct statx> statx_at(int dirfd, const char* name, int flags) {
  struct statx x {};
  // AT_NO_AUTOMOUNT: looking at an automount point does not mount anything there.
  if (retry([&] {
        return ::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                       STATX_BASIC_STATS | STATX_MNT_ID, &x);
      }) != 0)
    return std::unexpected(io_error(errno));
  return x;
}

struct stat status_of(const struct statx& x) {
  struct stat st {};
  st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st.st_ino = x.stx_ino;
  st.st_mode = x.stx_mode;
  st.st_nlink = x.stx_nlink;
  st.st_uid = x.stx_uid;
  st.st_gid = x.stx_gid;
  st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st.st_size = static_cast<off_t>(x.stx_size);
  st.st_blksize = static_cast<blksize_t>(x.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  st.st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
  st.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
  st.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
  return st;
}

// Goes over `name` inside `dirfd` and everything below it, refusing the first mount
// point it meets; with `remove`, removes each entry once what is below it is gone. The
// listing of a directory is read while its entries are removed.
Status walk_tree(int dirfd, std::string_view name, const std::filesystem::path& shown,
                 bool remove) {
  auto looked = removal_status_at(dirfd, name);
  if (!looked) return std::unexpected(looked.error());
  if (looked->mount_point) return std::unexpected(mount_point_refusal(shown));
  if (!S_ISDIR(looked->status.st_mode)) return remove ? remove_at(dirfd, name) : Status();
  // O_NOFOLLOW: a directory swapped for a link since the look fails here instead of
  // being entered.
  auto dir = open_directory_at(dirfd, name);
  if (!dir) return std::unexpected(dir.error());
  auto listing = DirectoryListing::of(std::move(*dir));
  if (!listing) return std::unexpected(listing.error());
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    QEL_TRY(walk_tree(listing->fd(), (*entry)->name, shown / std::string((*entry)->name), remove));
  }
  return remove ? remove_at(dirfd, name, /*directory=*/true) : Status();
}

std::filesystem::path shown_as(std::string_view name, const std::filesystem::path& shown) {
  return shown.empty() ? std::filesystem::path(std::string(name)) : shown;
}

}  // namespace

Result<RemovalStatus> removal_status_at(int dirfd, std::string_view name) {
  auto entry = with_c_name(name, [&](const char* n) { return statx_at(dirfd, n, 0); });
  if (!entry) return std::unexpected(entry.error());
  RemovalStatus looked{status_of(*entry), false};
  if ((entry->stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    looked.mount_point = (entry->stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return looked;
  }
  // A kernel that does not mark the root of a mount: a mount other than the
  // directory's own, told by its number or, where there is none, by its device.
  auto parent = statx_at(dirfd, "", AT_EMPTY_PATH);
  if (!parent) return std::unexpected(parent.error());
  if ((entry->stx_mask & parent->stx_mask & STATX_MNT_ID) != 0) {
    looked.mount_point = entry->stx_mnt_id != parent->stx_mnt_id;
  } else {
    looked.mount_point = entry->stx_dev_major != parent->stx_dev_major ||
                         entry->stx_dev_minor != parent->stx_dev_minor;
  }
  return looked;
}

Error mount_point_refusal(const std::filesystem::path& path) {
  return Error::refused("mount point inside the tree to remove: " + repair_utf8(path.native()));
}

Status check_removable_tree_at(int dirfd, std::string_view name,
                               const std::filesystem::path& shown) {
  return walk_tree(dirfd, name, shown_as(name, shown), /*remove=*/false);
}

Status remove_tree_at(int dirfd, std::string_view name, const std::filesystem::path& shown) {
  const std::filesystem::path path = shown_as(name, shown);
  QEL_TRY(walk_tree(dirfd, name, path, /*remove=*/false));
  return walk_tree(dirfd, name, path, /*remove=*/true);
}

}  // namespace qel::base::fs
