/*
 * Carries a project from requirements to a lock and from a lock to an index of restored packages.
 * resolve_lock produces the lock with its JSON text, write_lock or write_lock_at stores that text,
 * and prepare_environment restores the locked packages and writes the managed index. The lock's
 * exact bytes tie the steps together, since their digest names the index file. documents_unchanged
 * tells a caller whether the project's files still match what it read earlier.
 */
#include "qel/core/project_plugins/preparation.hpp"

#include <utility>

#include "qel/core/project/documents.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/base/fs.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/plugin_resolve/resolve.hpp"
#include "qel/distribution/plugin_store/local.hpp"

namespace qel::core::project_plugins {

namespace fs = std::filesystem;
namespace plugin = distribution::plugin;

// Nothing is written here. The lock, its serialized text and the candidates it was chosen from are
// returned together, so a caller can store the same bytes it later passes to prepare_environment.
distribution::Result<ResolvedLock> resolve_lock(const distribution::TrustedProvider& provider,
                                                const distribution::model::BuildManifest& build,
                                                std::string_view requirements, const plugin::PluginLock* previous,
                                                bool upgrade) {
  auto candidates = plugin::trust::verified_plugin_candidates(provider, build);
  if (!candidates) return std::unexpected(std::move(candidates).error());
  auto lock = plugin::resolve::resolve_plugins(requirements, build, *candidates, previous, upgrade);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto json = lock->to_json();
  if (!json) return std::unexpected(std::move(json).error());
  return ResolvedLock{std::move(*lock), std::move(*json), std::move(*candidates)};
}

// make_index keeps the order in which the store returns the roots. That order matters:
// check_managed compares the saved list element by element with the resolution's artifacts, so the
// same roots in another order would be refused at launch.
distribution::Result<plugin::local::PluginEnvironmentIndex> restore_packages(
    const distribution::PluginPackageStore& store, const plugin::PluginLock& lock,
    const distribution::model::BuildManifest& build, const distribution::TrustedProvider* provider,
    const fs::path& cache, bool repair) {
  auto archives = distribution::DownloadCache::open(cache / "distribution-archives");
  if (!archives) return std::unexpected(std::move(archives).error());
  auto roots = store.restore(lock, build, provider, *archives, repair);
  if (!roots) return std::unexpected(std::move(roots).error());
  return project_plugins::make_index(*roots);
}

// lock_bytes must be exactly what the lock file holds, because launch_index hashes the file it
// reads to find this index. Even a changed space gives another name, so an index for a different
// lock text is left in place.
distribution::Result<fs::path> write_managed_index(const fs::path& data, const project::ProjectManifest& manifest,
                                                   std::string_view lock_bytes,
                                                   const plugin::local::PluginEnvironmentIndex& index) {
  fs::path target = project_plugins::managed_index(data, manifest, lock_bytes);
  if (auto written = write_index(index, target); !written) return std::unexpected(std::move(written).error());
  return target;
}

distribution::Result<fs::path> prepare_environment(const distribution::PluginPackageStore& store,
                                                   const plugin::PluginLock& lock, std::string_view lock_bytes,
                                                   const distribution::model::BuildManifest& build,
                                                   const distribution::TrustedProvider* provider,
                                                   const fs::path& cache, bool repair, const fs::path& data,
                                                   const project::ProjectManifest& manifest,
                                                   const std::function<distribution::Status()>& before_write) {
  auto index = restore_packages(store, lock, build, provider, cache, repair);
  if (!index) return std::unexpected(std::move(index).error());
  // The callback is optional and runs after the restore, which may take long, and before the index
  // is written. If it fails, the restored packages are not rolled back here, but no index is
  // written for them.
  if (before_write) {
    if (auto checked = before_write(); !checked) return std::unexpected(std::move(checked).error());
  }
  return write_managed_index(data, manifest, lock_bytes, *index);
}

// With Replace an existing lock is overwritten; any other mode goes through persist_noreplace. The
// 0666 mode asks for read and write for owner, group and others, where write_index asks for the
// private mode.
distribution::Status write_lock(const fs::path& lock_path, std::string_view bytes, LockWrite mode) {
  auto staged = base::fs::StagedFile::create(lock_path.parent_path(), ".tmp", bytes, 0666);
  if (!staged) return std::unexpected(std::move(staged).error());
  const std::string name = lock_path.filename().native();
  return mode == LockWrite::Replace ? staged->persist_replace(name) : staged->persist_noreplace(name);
}

// Works from an already open folder instead of a path, so the lock lands in that folder even if
// its path has since come to mean another one.
distribution::Status write_lock_at(int dirfd, std::string_view name, std::string_view bytes, LockWrite mode) {
  auto staged = base::fs::StagedFile::create(dirfd, ".tmp", bytes, 0666);
  if (!staged) return std::unexpected(std::move(staged).error());
  return mode == LockWrite::Replace ? staged->persist_replace(name) : staged->persist_noreplace(name);
}

// Compares whole contents with the earlier read. False means a document changed, while an error
// means one could not be read. With a null files pointer only the manifest is compared.
distribution::Result<bool> documents_unchanged(const fs::path& manifest_path,
                                               const project_packages::ProjectFiles* files,
                                               const ProjectDocuments& read, bool requirements_may_vanish) {
  auto manifest = plugin::local::read_plugin_project_document(manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  if (*manifest != read.manifest) return false;
  if (!files) return true;
  // The flag decides how a vanished requirements file is reported. The strict reader here turns it
  // into an error; the optional reader below yields no value, which differs from the remembered
  // text and gives false. If there was none before either, both sides are empty and count as
  // equal.
  if (read.requirements && !requirements_may_vanish) {
    auto requirements = plugin::local::read_plugin_project_document(files->requirements);
    if (!requirements) return std::unexpected(std::move(requirements).error());
    if (*requirements != *read.requirements) return false;
  } else {
    auto requirements = project_packages::read_optional(files->requirements);
    if (!requirements) return std::unexpected(std::move(requirements).error());
    if (*requirements != read.requirements) return false;
  }
  // A lock may be missing at both times and still match; one created or deleted in between gives
  // false.
  auto lock = project_packages::read_optional(files->lock);
  if (!lock) return std::unexpected(std::move(lock).error());
  return *lock == read.lock;
}

}  // namespace qel::core::project_plugins
