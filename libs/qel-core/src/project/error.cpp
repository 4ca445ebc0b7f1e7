#include "qel/core/project/error.hpp"

#include "qel/base/fs.hpp"

namespace qel::core::project {

ProjectError ProjectError::io(std::error_code code, std::string text) {
  ProjectError e{Kind::Io, std::move(text)};
  e.io_ = code;
  return e;
}

ProjectError ProjectError::io(std::error_code code) { return io(code, code.message()); }

ProjectError ProjectError::io_at(std::error_code code, const std::filesystem::path& path) {
  return io(code, distribution::fs::io_text(code, path));
}

ProjectError ProjectError::storage(storage::StorageError error) {
  ProjectError e{Kind::Storage, error.display()};
  e.source_ = error.source();
  e.storage_ = std::move(error);
  return e;
}

ProjectError ProjectError::plugin_environment(distribution::DistributionError error) {
  ProjectError e{Kind::PluginEnvironment, error.display()};
  e.source_ = error.source();
  e.io_ = error.io_code();
  e.distribution_ = std::move(error);
  return e;
}

ProjectError ProjectError::task(std::string text) { return {Kind::Task, std::move(text)}; }

ProjectError ProjectError::invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

std::string ProjectError::debug() const {
  static constexpr std::string_view names[] = {"Io", "Storage", "PluginEnvironment", "Task", "Invalid"};
  return std::string(names[static_cast<std::size_t>(kind_)]) + "(" + display_ + ")";
}

ProjectError invalid(std::string_view text) { return ProjectError::invalid(std::string(text)); }

ProjectError environment_error(distribution::DistributionError error) {
  return ProjectError::plugin_environment(std::move(error));
}

}  // namespace qel::core::project
