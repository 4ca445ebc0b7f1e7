// Internal: the small POSIX pieces staging, publishing and inspection share: an
// owned file descriptor, the failure values built from errno, and one bounded read.
// (To give way to the file-system layer's descriptor and capped read.)
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "qel/distribution/base/result.hpp"

namespace qel::distribution::staging::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes now, so that the caller sees the result.
  int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// An I/O failure: `what` followed by the system's text for `error`.
std::unexpected<DistributionError> io_failure(std::string what, int error = errno);
// An `Invalid` failure with `message`.
std::unexpected<DistributionError> refuse(std::string message);

// At most `limit` + 1 bytes of the file at `path` (following links), enough to tell
// that it is longer than `limit`. Open and read failures are I/O failures.
Result<std::string> read_at_most(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace qel::distribution::staging::detail
