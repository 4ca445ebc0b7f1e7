// The plugin-preparation step that package preparation, dependency changes and
// project creation share: a lock resolved from a project's requirement bytes against
// an authenticated repository, its packages restored into the package store with the
// environment index built from their roots, the managed index written, the lock
// written beside the requirements, and the project's documents read again to find
// them unchanged.
//
// A workflow whose steps run straight through calls `resolve_lock` and
// `prepare_environment`; project creation, whose engine tool runs between the restore
// and the index, calls the two phases of `prepare_environment` itself. Each keeps its
// own checks and texts; none of them takes a lease: the caller holds the project lease
// and the store's shared operation lease as its workflow requires. Failures are
// `DistributionError` values, which the callers carry up as they report them.
// Synchronous and blocking; nothing here holds state between calls.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/project/manifest.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/plugin/environment_index.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin_resolve/candidate.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::core::project_plugins {

// A lock resolved against the repository, in its written form, with the verified
// candidates it was chosen from.
struct ResolvedLock {
  distribution::plugin::PluginLock lock;
  std::string json;  // `lock.to_json()`: the bytes a lock file and a managed index name hold
  std::vector<distribution::plugin::VerifiedPluginArtifact> candidates;
};

// The repository's verified candidates for `build`, then the resolution of the
// requirement bytes among them; `previous` (or none) is preferred unless `upgrade`.
distribution::Result<ResolvedLock> resolve_lock(const distribution::TrustedProvider& provider,
                                                const distribution::model::BuildManifest& build,
                                                std::string_view requirements,
                                                const distribution::plugin::PluginLock* previous, bool upgrade);

// Opens the archive cache "distribution-archives" in `cache`, makes every package of
// the lock's resolution for `build` present and verified in `store` (fetching what is
// missing from `provider`; none: the store alone; `repair` fetches again what no
// longer verifies), and builds the environment index from their roots.
distribution::Result<distribution::plugin::local::PluginEnvironmentIndex> restore_packages(
    const distribution::PluginPackageStore& store, const distribution::plugin::PluginLock& lock,
    const distribution::model::BuildManifest& build, const distribution::TrustedProvider* provider,
    const std::filesystem::path& cache, bool repair);

// The restore and the index in one: `restore_packages`, then `before_write` (the
// workflow's own check of its inputs; a failure ends the step with nothing written),
// then `write_managed_index` for the lock bytes. The index's path.
distribution::Result<std::filesystem::path> prepare_environment(
    const distribution::PluginPackageStore& store, const distribution::plugin::PluginLock& lock,
    std::string_view lock_bytes, const distribution::model::BuildManifest& build,
    const distribution::TrustedProvider* provider, const std::filesystem::path& cache, bool repair,
    const std::filesystem::path& data, const project::ProjectManifest& manifest,
    const std::function<distribution::Status()>& before_write = {});

// Writes `index` as the project's managed index for the lock bytes (replaced whole)
// and returns its path.
distribution::Result<std::filesystem::path> write_managed_index(
    const std::filesystem::path& data, const project::ProjectManifest& manifest, std::string_view lock_bytes,
    const distribution::plugin::local::PluginEnvironmentIndex& index);

enum class LockWrite : std::uint8_t {
  Replace,  // renamed over the lock there is
  New,      // renamed into place only when there is none
};

// Writes the lock bytes through a staged ".tmp" file beside `lock_path`, synced and
// renamed into place; the staged file never outlives a failure.
distribution::Status write_lock(const std::filesystem::path& lock_path, std::string_view bytes, LockWrite mode);
// The same inside the directory held open as `dirfd`, under the file name `name`.
distribution::Status write_lock_at(int dirfd, std::string_view name, std::string_view bytes, LockWrite mode);

// The project's documents as a workflow read them under the project lease.
struct ProjectDocuments {
  std::string manifest;
  std::optional<std::string> requirements;  // none: the project declares no document
  std::optional<std::string> lock;          // none: there is no lock file
};

// Reads the documents again, in the order manifest, requirements, lock, and tells
// whether each is as `read` holds it (an entry that appeared or vanished is a
// difference); the first difference ends the reading. Without `files` only the
// manifest is read. A read failure is returned; the requirements document must exist
// when `read` holds one, unless `requirements_may_vanish`.
distribution::Result<bool> documents_unchanged(const std::filesystem::path& manifest_path,
                                               const project_packages::ProjectFiles* files,
                                               const ProjectDocuments& read, bool requirements_may_vanish);

}  // namespace qel::core::project_plugins
