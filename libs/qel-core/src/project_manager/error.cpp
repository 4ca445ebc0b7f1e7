/*
 * Debug text of a manager error; a wrapped project error supplies its own.
 */
#include "qel/core/project_manager/error.hpp"

namespace qel::core::project {

std::string ProjectManagerError::debug() const {
  if (const ProjectError* project = project_error()) return project->debug();
  return named(display());
}

}  // namespace qel::core::project
