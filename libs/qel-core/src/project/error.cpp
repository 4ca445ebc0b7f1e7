/*
 * Finds the system error code inside a project error, or an empty code when it holds neither an
 * I/O nor a distribution error.
 */
#include "qel/core/project/error.hpp"

namespace qel::core::project {

std::error_code ProjectError::io_code() const {
  if (const base::IoError* io = get<base::IoError>()) return io->code();
  if (const distribution::DistributionError* error = distribution_error()) return error->io_code();
  return {};
}

ProjectError invalid(std::string_view text) { return ProjectError::invalid(std::string(text)); }

}  // namespace qel::core::project
