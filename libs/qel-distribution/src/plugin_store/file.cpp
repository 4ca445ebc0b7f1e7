#include "file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "../tuf/crypto.hpp"

namespace qel::distribution::plugin::local::detail {

namespace {

constexpr std::size_t kChunk = 65'536;

DistributionError system_error(int code) {
  return DistributionError::io(std::error_code(code, std::generic_category()));
}

// One read, repeated on EINTR; 0 at the end of the file.
Result<std::size_t> read_some(int fd, char* into, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, into, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFile> open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(invalid("unexpected local plugin path type: " + path.string()));
    return std::unexpected(system_error(errno));
  }
  OpenFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(invalid("unexpected local plugin path type: " + path.string()));
  return file;
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_at_most(int fd, std::uint64_t count) {
  std::string bytes;
  std::array<char, kChunk> buffer;
  while (bytes.size() < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - bytes.size()));
    auto n = read_some(fd, buffer.data(), want);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    bytes.append(buffer.data(), *n);
  }
  return bytes;
}

Status hash_matches(int fd, std::uint64_t entry_size, const std::string& sha256,
                    const std::string& name) {
  auto digest = tuf::Digest::make("sha256");
  std::array<char, kChunk> buffer;
  std::uint64_t total = 0;
  const std::uint64_t most = entry_size + 1;
  while (total < most) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), most - total));
    auto n = read_some(fd, buffer.data(), want);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    digest->update(std::string_view(buffer.data(), *n));
    total += *n;
  }
  if (total != entry_size || digest->hex() != sha256)
    return std::unexpected(DistributionError::integrity(name));
  return {};
}

}  // namespace qel::distribution::plugin::local::detail
