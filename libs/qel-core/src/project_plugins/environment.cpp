/*
 * Builds the list of package folders a project's plugins are loaded from and saves it as a JSON
 * index. validate reads the project's requirements and lock, checks them against each other and
 * against the installed build, and finds the locked artifacts through an existing index. prepare
 * runs that check and then stores a fresh index at the path saved_index gives. Launching looks at
 * that same path when the chosen resolution has no TrustedTuf artifact, and write_index also
 * writes the managed indexes.
 */
#include "qel/core/project_plugins/environment.hpp"

#include "qel/core/project/documents.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/plugin_store/environment.hpp"
#include "qel/distribution/plugin_store/local.hpp"

namespace qel::core::project_plugins {

namespace fs = std::filesystem;
using distribution::DistributionError;
namespace local = distribution::plugin::local;

distribution::Result<bool> needs_environment(const project::ProjectManifest& manifest) {
  // A manifest that names no requirements is answered here, before any document is read.
  if (!manifest.plugin_requirements) return false;
  auto files = project_packages::project_files(manifest);
  if (!files) return std::unexpected(std::move(files).error());
  auto bytes = local::read_plugin_project_document(files->requirements);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto requirements = distribution::plugin::parse_plugin_requirements(*bytes);
  if (!requirements) return std::unexpected(std::move(requirements).error());
  // A requirements document may exist and still ask for nothing, which gives false. One required
  // capability with no plugin listed is enough for true.
  return !requirements->plugins.empty() || !requirements->required_capabilities.empty() ||
         !requirements->local_manifests.empty();
}

// Writes nothing, so launch_index can call it purely as a check and drop the pair. The index path
// in the returned environment stays empty until prepare has saved a file.
distribution::Result<std::pair<ProjectPluginEnvironment, PluginEnvironmentIndex>> validate(
    const project::ProjectManifest& manifest, const fs::path& binary_dir, const fs::path& index_path) {
  auto files = project_packages::project_files(manifest);
  if (!files) return std::unexpected(std::move(files).error());
  auto requirements = local::read_plugin_project_document(files->requirements);
  if (!requirements) return std::unexpected(std::move(requirements).error());
  auto lock_bytes = local::read_plugin_project_document(files->lock);
  if (!lock_bytes) return std::unexpected(std::move(lock_bytes).error());
  auto lock = distribution::plugin::parse_plugin_lock(*lock_bytes);
  if (!lock) return std::unexpected(std::move(lock).error());
  // The raw requirements bytes are compared with the lock, so a stale lock stops here, before the
  // build or the registry is consulted.
  if (auto fresh = lock->check_requirements(*requirements); !fresh)
    return std::unexpected(std::move(fresh).error());

  auto build = project_packages::read_installed_build(binary_dir);
  if (!build) return std::unexpected(std::move(build).error());
  auto registry = local::LocalPluginRegistry::discover(index_path);
  if (!registry) return std::unexpected(std::move(registry).error());
  auto selected = registry->validate_resolution(*lock, *build);
  if (!selected) return std::unexpected(std::move(selected).error());

  ProjectPluginEnvironment environment{manifest.id, build->build_id, {}, std::nullopt};
  PluginEnvironmentIndex index;
  index.schema_version = 1;
  // Roots and artifact names are appended in the same pass, so position i in both lists means the
  // same artifact.
  for (const local::LocalArtifact* artifact : selected->artifacts) {
    const std::string& directory = artifact->directory.native();
    // A native path may hold arbitrary bytes, while the index is text. One such folder fails the
    // whole call rather than being left out.
    if (!base::valid_utf8(directory))
      return std::unexpected(DistributionError::invalid("artifact directory is not Unicode"));
    index.roots.push_back(directory);
    environment.artifacts.push_back(artifact->artifact.artifact);
  }
  return std::pair{std::move(environment), std::move(index)};
}

distribution::Result<ProjectPluginEnvironment> prepare(const project::ProjectManifest& manifest,
                                                       const fs::path& binary_dir, const fs::path& data,
                                                       const fs::path& index_path) {
  auto checked = validate(manifest, binary_dir, index_path);
  if (!checked) return std::unexpected(std::move(checked).error());
  // Reached only after validation, so a failed check leaves an index saved earlier as it was.
  const fs::path target = saved_index(data, manifest);
  if (auto written = write_index(checked->second, target); !written)
    return std::unexpected(std::move(written).error());
  checked->first.index = target;
  return std::move(checked->first);
}

// For the id "abc" this is plugin-environments/abc.json, beside the folder abc that holds the
// managed indexes. Each prepare replaces the project's previous file.
fs::path saved_index(const fs::path& data, const project::ProjectManifest& manifest) {
  return data / "plugin-environments" / (manifest.id + ".json");
}

distribution::Status write_index(const PluginEnvironmentIndex& index, const fs::path& target) {
  // Refuses a bare "index.json", which has no parent, and "dir/", which has no file name.
  if (!target.has_parent_path() || !target.has_filename())
    return std::unexpected(DistributionError::invalid("Launcher environment has no output directory"));
  QEL_TRY(base::fs::make_private_directories(target.parent_path()));
  // Staged in the target's own folder, because persist_replace is given only a file name.
  auto staged = base::fs::StagedFile::create(target.parent_path(), ".tmp", local::environment_json(index),
                                             base::fs::private_file_mode);
  if (!staged) return std::unexpected(std::move(staged).error());
  return staged->persist_replace(target.filename().native());
}

}  // namespace qel::core::project_plugins
