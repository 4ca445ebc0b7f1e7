/*
 * Takes the project's lease, rereads the manifest from disk, checks that its id still matches the
 * caller's copy, and passes the reread manifest on to prepare.
 */
#include "qel/core/project_plugins/prepare.hpp"

#include "qel/core/project/lease.hpp"

namespace qel::core::project_plugins {

namespace fs = std::filesystem;

project::Result<ProjectPluginEnvironment> prepare_local_plugins(const project::ProjectManifest& manifest,
                                                                        const fs::path& binary_dir,
                                                                        const fs::path& data,
                                                                        const fs::path& index_path) {
  // Held until the function returns, so the reread and the preparation both happen under it.
  auto lease = project_packages::project_lease(data, manifest);
  if (!lease) return std::unexpected(project::ProjectError(std::move(lease).error()));
  auto current = project::read(manifest.manifest_path);
  if (!current) return std::unexpected(std::move(current).error());
  if (current->id != manifest.id) return std::unexpected(project::invalid("Manifest UUID changed"));
  // Uses the reread manifest, since the caller's copy may be older than the file.
  auto prepared = prepare(*current, binary_dir, data, index_path);
  if (!prepared) return std::unexpected(project::ProjectError(std::move(prepared).error()));
  return std::move(*prepared);
}

}  // namespace qel::core::project_plugins
