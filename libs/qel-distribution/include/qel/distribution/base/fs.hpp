// Stand-in for the shared file-system layer until it is merged: the same names and
// behaviour, used only by the archive cache. Replaced by the shared header of the same
// path when it arrives.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "qel/distribution/error.hpp"
#include "qel/distribution/result.hpp"

namespace qel::distribution::fs {

// Takes the code as an argument, so callers must hand over errno before another call can overwrite
// it.
inline DistributionError errno_error(int code) {
  return DistributionError::io(std::error_code(code, std::generic_category()), std::strerror(code));
}

// Sole owner of a descriptor, with -1 meaning none. Moving empties the source, so each descriptor
// is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the caller must close the result.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// With path_only the descriptor can anchor the *at calls but cannot be read or passed to fsync, so
// sync_directory needs one opened without it.
inline Result<Fd> open_directory(const std::filesystem::path& path, bool path_only = false) {
  int fd = ::open(path.c_str(), O_DIRECTORY | O_CLOEXEC | (path_only ? O_PATH : O_RDONLY));
  if (fd < 0) return std::unexpected(errno_error(errno));
  return Fd(fd);
}

// O_NOFOLLOW refuses a symbolic link only as the last component of the name.
inline Result<Fd> open_at(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
  int fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errno_error(errno));
  return Fd(fd);
}

inline Status sync_directory(int dirfd) {
  if (::fsync(dirfd) != 0) return std::unexpected(errno_error(errno));
  return {};
}

// Writes to a temporary file in the same directory and renames it over the name, so readers see
// the old content or the new, never a part. The umask still applies to the mode.
inline Status write_atomic_at(int dirfd, const std::string& name, std::string_view bytes, mode_t mode) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string temp;
  Fd fd;
  // O_EXCL makes a name that is already taken fail with EEXIST, which draws a new one, up to 100
  // times; other errors end the attempt at once.
  for (int tries = 0; tries < 100 && !fd.valid(); ++tries) {
    temp = ".tmp";
    for (int i = 0; i < 6; ++i) temp += kAlphabet[random() % (sizeof kAlphabet - 1)];
    int raw = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw >= 0) fd = Fd(raw);
    else if (errno != EEXIST) return std::unexpected(errno_error(errno));
  }
  if (!fd.valid()) return std::unexpected(errno_error(EEXIST));
  // The code is passed by value before unlinkat runs, so a failing cleanup cannot replace the
  // reported error.
  auto fail = [&](int code) -> Status {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return std::unexpected(errno_error(code));
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The bytes must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return fail(errno);
  // Makes the rename itself durable. An error here comes after the name already refers to the new
  // file.
  return sync_directory(dirfd);
}

// Holds an flock for as long as its descriptor stays open; destroying the object releases the lock
// but leaves the file in place.
class FileLock {
 public:
  enum Mode { Shared, Exclusive };

  static Result<FileLock> acquire(const std::filesystem::path& path, Mode mode) {
    return acquire_at(AT_FDCWD, path.string(), mode);
  }
  static Result<FileLock> acquire_at(int dirfd, const std::string& name, Mode mode) {
    int raw = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (raw < 0) return std::unexpected(errno_error(errno));
    Fd fd(raw);
    // LOCK_NB makes a conflicting lock an immediate EWOULDBLOCK error instead of a wait.
    if (::flock(fd.get(), (mode == Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
      return std::unexpected(errno_error(errno));
    return FileLock(std::move(fd));
  }
  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace qel::distribution::fs
