// ProjectError: the one error value of the project modules (the manifest reader and
// rewriter, discovery, the project package files and lease, the project manager).
//
// Every wrapping variant is transparent: its display text, its source and its code
// are those of the wrapped error. `Invalid` and `Task` carry a text shown unchanged
// and have no source.
// The engine's failures are not among them: the engine lives in a layer above this
// one, and the operations that reach it report `ProjectManagerError`
// (project_manager/error.hpp). Values are plain and copyable; nothing is thrown.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "qel/base/error.hpp"
#include "qel/core/base/module_error.hpp"

#include "qel/distribution/error.hpp"
#include "qel/storage/error.hpp"

namespace qel::core::project {

// The alternatives, each of its kind: the wrapped I/O, store and distribution
// errors, a failed background task (its text alone, with no cause), a refusal (the
// foundation's refusal among them) and the foundation's JSON error.
enum class ProjectErrorKind : std::uint8_t { Io, Storage, PluginEnvironment, Task, Invalid, Json };

class ProjectError
    : public ModuleError<Of<ProjectErrorKind::Io, base::IoError, "Io">,
                         Of<ProjectErrorKind::Storage, storage::StorageError, "Storage">,
                         Of<ProjectErrorKind::PluginEnvironment, distribution::DistributionError,
                            "PluginEnvironment">,
                         Of<ProjectErrorKind::Task, WorkerFailure<"", false>, "Task">,
                         Of<ProjectErrorKind::Invalid, Refusal, "Invalid">,
                         Of<ProjectErrorKind::Json, base::JsonError, "Json">> {
 public:
  using Kind = ProjectErrorKind;

  using ModuleError::ModuleError;
  // `text` is the operating system's text for `code`.
  static ProjectError io(std::error_code code, std::string text) {
    return ProjectError(base::IoError(code, std::move(text)));
  }
  static ProjectError io(std::error_code code) { return ProjectError(base::IoError(code)); }
  // A failed call on `path`: the system's text followed by the path
  // (`base::fs::io_text`).
  static ProjectError io_at(std::error_code code, const std::filesystem::path& path) {
    return ProjectError(base::IoError::at(code, path));
  }
  // `text` is the runtime's text for a background task that failed or was cancelled.
  static ProjectError task(std::string text) { return ProjectError(TaskFailure{std::move(text)}); }
  static ProjectError invalid(std::string text) {
    return ProjectError(Refusal{std::move(text)});
  }


  // The operating system's error of `Io`, and the distribution error's of
  // `PluginEnvironment`.
  std::error_code io_code() const;
  const distribution::DistributionError* distribution_error() const { return get<distribution::DistributionError>(); }

  // The variant name followed by its display text in parentheses.
  std::string debug() const { return named(display()); }
};

// `ProjectError::Invalid` holding a copy of `text`.
ProjectError invalid(std::string_view text);

template <class T>
using Result = std::expected<T, ProjectError>;

}  // namespace qel::core::project
