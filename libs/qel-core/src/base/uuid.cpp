/*
 * Fills a UUID from the kernel's random source, then overwrites the bits that mark it as version
 * 4.
 */
#include "qel/core/base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>

namespace qel::core {

std::expected<distribution::model::Uuid, base::IoError> random_uuid() {
  distribution::model::Uuid bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::IoError::last());
    filled += static_cast<std::size_t>(n);
  }
  // The low four bits stay random: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

}  // namespace qel::core
