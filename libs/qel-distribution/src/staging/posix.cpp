/*
 * Turns errno values and messages into the failure type and reads whole small files under a bound.
 * Reading goes through an owning descriptor, so it is closed on every return path.
 */
#include "posix.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace qel::distribution::staging::detail {

std::unexpected<DistributionError> io_failure(std::string what, int error) {
  return std::unexpected(DistributionError::io(std::error_code(error, std::system_category()),
                                               what + ": " + std::strerror(error)));
}

std::unexpected<DistributionError> refuse(std::string message) {
  return std::unexpected(DistributionError::invalid(std::move(message)));
}

Result<std::string> read_at_most(const std::filesystem::path& path, std::uint64_t limit) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_failure("cannot open " + path.string());
  std::string bytes;
  std::string buffer(65536, '\0');
  // With a limit of 10 the loop asks for at most 11 bytes in total, so a result of 11 tells the
  // caller the file is too long.
  while (bytes.size() <= limit) {
    const std::uint64_t room = limit + 1 - bytes.size();
    const ssize_t n = read(fd.get(), buffer.data(), std::min<std::uint64_t>(room, buffer.size()));
    // A signal before any data arrived is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_failure("cannot read " + path.string());
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace qel::distribution::staging::detail
