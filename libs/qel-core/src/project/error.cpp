#include "qel/core/project/error.hpp"

namespace qel::core::project {

std::error_code ProjectError::io_code() const {
  if (const IoError* io = get<IoError>()) return io->code();
  if (const distribution::DistributionError* error = distribution_error()) return error->io_code();
  return {};
}

std::string ProjectError::debug() const {
  static constexpr std::string_view names[] = {"Io", "Storage", "PluginEnvironment", "Task", "Invalid"};
  return std::string(names[index()]) + "(" + display() + ")";
}

ProjectError invalid(std::string_view text) { return ProjectError::invalid(std::string(text)); }

}  // namespace qel::core::project
