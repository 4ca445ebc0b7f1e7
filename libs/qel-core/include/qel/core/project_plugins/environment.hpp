// Project plugin environments: an explicit local environment index chosen by the user
// is checked against the project's plugin lock and an engine build, and the roots it
// selects are saved as the project's local index
// "<data>/plugin-environments/<project id>.json", which later launches hand to the
// engine. `write_index` is the one writer of every environment index: a new file
// beside the target, synced, then renamed over it, so a concurrent reader (a launch
// check, store maintenance) sees the previous index or the whole new one.
//
// Synchronous file work for the callers' blocking pool. Failures are
// `DistributionError` values; the project modules carry them up as
// `ProjectError::PluginEnvironment`. Exclusion between writers of one project is the
// project lease its callers hold.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>


#include "qel/core/project/manifest.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/plugin/environment_index.hpp"

namespace qel::core::project_plugins {

using distribution::plugin::local::PluginEnvironmentIndex;

// What a preparation made: the project, the engine build, the artifact identifiers
// in the order of the resolution check and, once written, the index file.
struct ProjectPluginEnvironment {
  std::string project;
  std::string engine_build;
  std::vector<std::string> artifacts;
  std::optional<std::filesystem::path> index;

  bool operator==(const ProjectPluginEnvironment&) const = default;
};


// Whether the project's requirements ask for anything at all: false without a
// requirements reference; otherwise the document is read and parsed, and any of its
// three lists being non-empty makes it true.
distribution::Result<bool> needs_environment(const project::ProjectManifest& manifest);

// Checks the explicit index at `index_path` against the project's fresh lock and the
// build in `binary_dir`: the environment (without `index`) and the index of the
// selected artifact directories, in the resolution's order.
distribution::Result<std::pair<ProjectPluginEnvironment, PluginEnvironmentIndex>> validate(
    const project::ProjectManifest& manifest, const std::filesystem::path& binary_dir,
    const std::filesystem::path& index_path);

// `validate`, then the checked roots saved as the project's local index. A failure
// leaves the previous local index as it was.
distribution::Result<ProjectPluginEnvironment> prepare(const project::ProjectManifest& manifest,
                                                       const std::filesystem::path& binary_dir,
                                                       const std::filesystem::path& data,
                                                       const std::filesystem::path& index_path);

// "<data>/plugin-environments/<project id>.json".
std::filesystem::path saved_index(const std::filesystem::path& data,
                                  const project::ProjectManifest& manifest);

// Replaces (or creates) `target` with the index in its written form, creating the
// missing folders above it.
distribution::Status write_index(const PluginEnvironmentIndex& index,
                                 const std::filesystem::path& target);

}  // namespace qel::core::project_plugins

namespace qel::base::record {

// {"project", "engine_build", "artifacts", "index"}; "index" null when absent.
template <>
struct Fields<core::project_plugins::ProjectPluginEnvironment> {
  using R = core::project_plugins::ProjectPluginEnvironment;
  static constexpr std::string_view name = "ProjectPluginEnvironment";
  static constexpr auto fields = std::tuple{required("project", &R::project), required("engine_build", &R::engine_build),
                                            required("artifacts", &R::artifacts), nullable("index", &R::index)};
};

}  // namespace qel::base::record
