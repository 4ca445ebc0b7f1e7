// Plugin environment indexes as a launch and the package store's maintenance see
// them. A project has a local index "<data>/plugin-environments/<project id>.json"
// (an explicit local environment) or managed indexes
// "<data>/plugin-environments/<project id>/<SHA-256 of the lock bytes>.json" (its
// locked packages restored into the store).
//
// Nothing here writes or takes a lock: the writers replace whole files by rename, so
// each file read is either the previous or the new version. Synchronous file work for
// the callers' blocking pool; failures are `DistributionError` values.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "qel/core/project/manifest.hpp"
#include "qel/distribution/error.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/plugin/environment_index.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core::project_plugins {

// "<data>/plugin-environments/<project id>/<sha256 hex of lock_bytes>.json".
std::filesystem::path managed_index(const std::filesystem::path& data,
                                    const project::ProjectManifest& manifest,
                                    std::string_view lock_bytes);

// Schema 1 with the roots as texts, in the given order; a root that is not UTF-8 is
// `Invalid` "package root is not Unicode".
distribution::Result<distribution::plugin::local::PluginEnvironmentIndex> make_index(
    std::span<const std::filesystem::path> roots);

// The first of the lock's resolutions whose native target accepts the build.
distribution::Result<const distribution::plugin::PluginResolution*> resolution(
    const distribution::plugin::PluginLock& lock, const distribution::model::BuildManifest& build);

// The index a launch of the project with the build in `binary_dir` hands to the
// engine, after checking it is still true: the managed index when the lock's
// resolution holds a trusted artifact (every package verified in the store and the
// index listing exactly their roots), else the checked local index. The packages are
// verified through `spread`; the answer is the same whichever way it runs them.
distribution::Result<std::filesystem::path> launch_index(const std::filesystem::path& data,
                                                         const project::ProjectManifest& manifest,
                                                         const std::filesystem::path& binary_dir,
                                                         const base::Spread& spread = base::in_order);

// What the registered projects still reference, for the store's maintenance (which
// holds the store's exclusive operation lease while this runs).
distribution::Result<distribution::plugin::store::PackageReferences> package_references(
    const std::filesystem::path& data, std::span<const storage::ProjectRecord> projects);

}  // namespace qel::core::project_plugins
