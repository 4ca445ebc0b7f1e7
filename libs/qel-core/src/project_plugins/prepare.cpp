#include "qel/core/project_plugins/prepare.hpp"

#include "qel/core/project/lease.hpp"

namespace qel::core::project {

namespace fs = std::filesystem;

Result<project_plugins::ProjectPluginEnvironment> prepare_local_plugins(const ProjectManifest& manifest,
                                                                        const fs::path& binary_dir,
                                                                        const fs::path& data,
                                                                        const fs::path& index_path) {
  auto lease = project_packages::project_lease(data, manifest);
  if (!lease) return std::unexpected(ProjectError::plugin_environment(std::move(lease).error()));
  auto current = read(manifest.manifest_path);
  if (!current) return std::unexpected(std::move(current).error());
  if (current->id != manifest.id) return std::unexpected(invalid("Manifest UUID changed"));
  auto prepared = project_plugins::prepare(*current, binary_dir, data, index_path);
  if (!prepared) return std::unexpected(ProjectError::plugin_environment(std::move(prepared).error()));
  return std::move(*prepared);
}

}  // namespace qel::core::project
