// ProjectError: the one error value of the project modules (the manifest reader and
// rewriter, discovery, the project package files and lease, the project manager).
//
// Every wrapping variant is transparent: its display text and its source are those
// of the wrapped error. `Invalid` carries a text shown unchanged and has no source.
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
#include "qel/storage/error.hpp"

namespace qel::core::project {

class ProjectError {
 public:
  enum class Kind : std::uint8_t { Io, Storage, PluginEnvironment, Task, Invalid };

  // `text` is the operating system's text for `code`.
  static ProjectError io(std::error_code code, std::string text);
  static ProjectError io(std::error_code code);
  // A failed call on `path`: the system's text followed by the path
  // (`distribution::fs::io_text`).
  static ProjectError io_at(std::error_code code, const std::filesystem::path& path);
  static ProjectError storage(storage::StorageError error);
  static ProjectError plugin_environment(distribution::DistributionError error);
  // `text` is the runtime's text for a background task that failed or was cancelled.
  static ProjectError task(std::string text);
  static ProjectError invalid(std::string text);

  Kind kind() const { return kind_; }
  std::string display() const { return display_; }
  std::optional<std::string> source() const { return source_; }

  std::error_code io_code() const { return io_; }
  const storage::StorageError* storage_error() const {
    return storage_ ? &*storage_ : nullptr;
  }
  const distribution::DistributionError* distribution_error() const {
    return distribution_ ? &*distribution_ : nullptr;
  }

  // The variant name followed by its display text in parentheses.
  std::string debug() const;

 private:
  ProjectError(Kind kind, std::string display) : kind_(kind), display_(std::move(display)) {}

  Kind kind_;
  std::string display_;
  std::optional<std::string> source_;
  std::error_code io_;
  std::optional<storage::StorageError> storage_;
  std::optional<distribution::DistributionError> distribution_;
};

// `ProjectError::Invalid` holding a copy of `text`.
ProjectError invalid(std::string_view text);
// `ProjectError::PluginEnvironment` wrapping a failure of the distribution library.
ProjectError environment_error(distribution::DistributionError error);

template <class T>
using Result = std::expected<T, ProjectError>;

}  // namespace qel::core::project
