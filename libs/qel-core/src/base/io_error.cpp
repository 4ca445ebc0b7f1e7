#include "qel/core/base/io_error.hpp"

#include <cerrno>

namespace qel::core {

IoError IoError::last() { return IoError(std::error_code(errno, std::system_category())); }

IoError IoError::from(const distribution::DistributionError& error) {
  if (error.kind() == distribution::DistributionError::Kind::Io)
    return IoError(error.io_code(), error.message());
  return IoError(std::error_code(), error.display());
}

}  // namespace qel::core
