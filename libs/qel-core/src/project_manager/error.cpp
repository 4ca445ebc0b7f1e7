#include "qel/core/project_manager/error.hpp"

namespace qel::core::project {

std::string ProjectManagerError::display() const {
  return std::visit([](const auto& error) { return error.display(); }, value_);
}

std::optional<std::string> ProjectManagerError::source() const {
  return std::visit([](const auto& error) { return error.source(); }, value_);
}

std::string ProjectManagerError::debug() const {
  if (const ProjectError* project = project_error()) return project->debug();
  return "Engine(" + display() + ")";
}

}  // namespace qel::core::project
