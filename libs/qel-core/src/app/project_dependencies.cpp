#include "qel/core/app/project_dependencies.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace qel::core::project_dependencies {

namespace {

bool exists_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool has_legacy_configuration(const project::ProjectManifest& manifest) {
  const std::filesystem::path directory = std::filesystem::path(manifest.manifest_path).parent_path();
  if (directory.empty()) return false;
  return exists_followed(directory / manifest.plugin_selection) ||
         exists_followed(directory / manifest.runtime_plugins);
}

}  // namespace qel::core::project_dependencies
