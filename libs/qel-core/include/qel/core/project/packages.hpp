// The files a project's package operations share: where the portable plugin
// requirements document and its lock lie beside the manifest, and the per-project
// lease that keeps two package operations on one project from running at once.
//
// Failures are `DistributionError` values (the callers carry them up as
// `ProjectError::PluginEnvironment`). Every function is synchronous and blocking.
#pragma once

#include <filesystem>

#include "qel/core/project/manifest.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/plugin_store/store.hpp"

namespace qel::core::project_packages {

struct ProjectFiles {
  std::filesystem::path requirements;  // manifest directory / plugin_requirements
  std::filesystem::path lock;          // the same text with ".lock" appended
};

// No file is touched.
distribution::Result<ProjectFiles> project_files(const project::ProjectManifest& manifest);

// The package store "package-store" in the data directory, opened and created when
// missing.
distribution::Result<distribution::PluginPackageStore> package_store(const std::filesystem::path& data);

}  // namespace qel::core::project_packages
