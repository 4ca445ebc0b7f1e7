#include "qel/core/project/error.hpp"

namespace qel::core::project {

std::error_code ProjectError::io_code() const {
  if (const IoError* io = get<IoError>()) return io->code();
  if (const distribution::DistributionError* error = distribution_error()) return error->io_code();
  return {};
}

namespace {

// A switch over the kind, so that a kind added to the list without its name here
// fails the build instead of putting the names out of step.
std::string_view kind_name(ProjectErrorKind kind) {
  switch (kind) {
    case ProjectErrorKind::Io: return "Io";
    case ProjectErrorKind::Storage: return "Storage";
    case ProjectErrorKind::PluginEnvironment: return "PluginEnvironment";
    case ProjectErrorKind::Task: return "Task";
    case ProjectErrorKind::Invalid: return "Invalid";
  }
  return {};
}

}  // namespace

std::string ProjectError::debug() const { return std::string(kind_name(kind())) + "(" + display() + ")"; }

ProjectError invalid(std::string_view text) { return ProjectError::invalid(std::string(text)); }

}  // namespace qel::core::project
