// Internal: opening and reading the files of local plugin trees once their paths
// have passed `inspect_path`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "qel/distribution/model/target.hpp"
#include "qel/distribution/result.hpp"

namespace qel::distribution::plugin::local::detail {

// An open descriptor, closed on destruction.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens for reading without following a final link and without blocking on a FIFO;
// anything but a regular file is "unexpected local plugin path type: {path}".
Result<OpenFile> open_regular(const std::filesystem::path& path);

// The size of the open file.
Result<std::uint64_t> file_size(int fd);

// At most `count` bytes from the start of `fd`.
Result<std::string> read_at_most(int fd, std::uint64_t count);

// Streams at most `entry_size` + 1 bytes of `fd` through SHA-256: the file must hold
// exactly `entry_size` bytes with digest `sha256`, else `Integrity` with `name`.
Status hash_matches(int fd, std::uint64_t entry_size, const std::string& sha256,
                    const std::string& name);

}  // namespace qel::distribution::plugin::local::detail
