// ProjectManagerError: the error of the project operations that reach the engine
// manager (opening a project in an engine tool, the readiness of a project's
// dependencies, creating a project with the engine's archive tool).
//
// `Project` holds a project failure and `Engine` an engine failure; both are
// transparent: the display text, the source and the classification are the wrapped
// error's own. Values are plain and copyable; nothing is thrown.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qel/core/engine/error.hpp"
#include "qel/core/project/error.hpp"

namespace qel::core::project {

enum class ProjectManagerErrorKind : std::uint8_t { Project, Engine };

class ProjectManagerError
    : public ModuleError<Of<ProjectManagerErrorKind::Project, ProjectError>,
                         Of<ProjectManagerErrorKind::Engine, engine::EngineError, "Engine">> {
 public:
  using Kind = ProjectManagerErrorKind;

  using ModuleError::ModuleError;
  // A blocking task that ended without an answer is the project layer's task error.
  ProjectManagerError(TaskFailure failure) : ModuleError(ProjectError(std::move(failure))) {}
  static ProjectManagerError task(std::string text) { return ProjectManagerError(TaskFailure{std::move(text)}); }

  const ProjectError* project_error() const { return get<ProjectError>(); }

  // The project error's own form, or "Engine" followed by the display text in
  // parentheses.
  std::string debug() const;
};

template <class T>
using ManagerResult = std::expected<T, ProjectManagerError>;

}  // namespace qel::core::project
