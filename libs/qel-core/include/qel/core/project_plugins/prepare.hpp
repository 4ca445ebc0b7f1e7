// The guarded step before a project's explicit local plugin environment is prepared:
// under the project lease, the manifest is read again and must still carry the same
// project id before the environment is checked and saved.
#pragma once

#include <filesystem>

#include "qel/core/project/error.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/core/project_plugins/environment.hpp"

namespace qel::core::project_plugins {

// Holds the project lease from the first step to the return (a lease held anywhere
// else fails at once); `manifest` is the one read before, `binary_dir` the selected
// build's binary directory, `index_path` the explicit environment index.
project::Result<ProjectPluginEnvironment> prepare_local_plugins(
    const project::ProjectManifest& manifest, const std::filesystem::path& binary_dir,
    const std::filesystem::path& data, const std::filesystem::path& index_path);

}  // namespace qel::core::project_plugins
