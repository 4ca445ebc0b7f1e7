/*
 * Builds IoError values from a code and a path, from errno, or from a distribution error.
 */
#include "qel/core/base/io_error.hpp"

#include <cerrno>

#include "qel/base/fs.hpp"

namespace qel::core {

IoError IoError::at(std::error_code code, const std::filesystem::path& path) {
  return IoError(code, base::fs::io_text(code, path));
}

// Call it straight after the failed call, as later library calls may overwrite errno.
IoError IoError::last() { return IoError(std::error_code(errno, std::system_category())); }

IoError IoError::from(const distribution::DistributionError& error) {
  if (error.kind() == distribution::DistributionError::Kind::Io)
    return IoError(error.io_code(), error.message());
  // Without an I/O kind the code stays empty (value 0) and only the text tells the failure.
  return IoError(std::error_code(), error.display());
}

}  // namespace qel::core
