/*
 * Turns a project manifest into the paths of its plugin requirements file and lock file, and opens
 * the package store kept under a data directory.
 */
#include "qel/core/project/packages.hpp"

namespace qel::core::project_packages {

using distribution::DistributionError;

distribution::Result<ProjectFiles> project_files(const project::ProjectManifest& manifest) {
  if (!manifest.plugin_requirements)
    return std::unexpected(
        DistributionError::invalid("project does not declare portable plugin requirements"));
  const std::filesystem::path manifest_path = manifest.manifest_path;
  if (manifest_path.empty() || manifest_path == manifest_path.root_path())
    return std::unexpected(DistributionError::invalid("project has no manifest directory"));
  const std::filesystem::path directory = manifest_path.parent_path();
  // The suffix is appended to the whole name, not swapped for the extension: /p/app.qel with
  // plugins.json gives /p/plugins.json and /p/plugins.json.lock.
  return ProjectFiles{directory / *manifest.plugin_requirements,
                      directory / (*manifest.plugin_requirements + ".lock")};
}

distribution::Result<distribution::PluginPackageStore> package_store(const std::filesystem::path& data) {
  return distribution::PluginPackageStore::open(data / "package-store");
}

}  // namespace qel::core::project_packages
