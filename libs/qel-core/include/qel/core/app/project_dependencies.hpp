// Whether a project is ready for an engine installation: its readiness state, and the
// checks behind it. Readiness only reads: it takes no lease and writes nothing, so a
// concurrent preparation may change the documents between its steps and the answer
// reflects whatever was read. Obstacles are states with a detail text; only a
// project whose documents cannot be read at all is an error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/project/error.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/core/project_manager/error.hpp"
#include "qel/distribution/error.hpp"
#include "qel/base/record.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin/requirements.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::engine {
struct Installation;  // engine/manager.hpp
}

namespace qel::core::project_dependencies {

// In the order in which they are decided.
enum class ReadinessState : std::uint8_t {
  MigrationRequired,
  EngineUnavailable,
  IncompatibleEngine,
  LockRequired,
  StaleLock,
  RestoreRequired,
  Ready,
};

// "migration_required", "engine_unavailable", ... "ready".
std::string_view state_text(ReadinessState state);

inline constexpr std::string_view kMigrationDetail =
    "Migrate the project's legacy selection to portable plugin requirements.";

struct ProjectDependencies {
  std::optional<std::int64_t> installation_id;  // the installation judged against
  ReadinessState state = ReadinessState::Ready;
  std::optional<std::string> detail;
  // The direct plugin requirements, scoped or not.
  std::vector<distribution::plugin::PluginDependency> requirements;
  // The lock's resolution for the build: filled once the lock resolves for it.
  std::vector<distribution::plugin::LockedPlugin> resolved;
  std::vector<distribution::plugin::LockedArtifact> artifacts;
  // The index a launch hands to the engine; only when ready with an environment.
  std::optional<std::filesystem::path> index;

  // Compact, absent values as null; fails only for an index path that is not UTF-8.
  std::expected<std::string, base::JsonError> to_json() const;
  bool operator==(const ProjectDependencies&) const = default;
};

// The installation to judge against: the wanted one when an id is given (none when
// it is not registered), else the first, default first and then by id, whose build
// has the editor and a version that satisfies the project's, else the same with the
// player, else the first that has a build at all.
std::optional<engine::Installation> select_readiness_engine(std::vector<engine::Installation> installations,
                                                            std::optional<std::int64_t> wanted,
                                                            std::string_view project_version);

// The readiness decision for the build in `build_dir` (none: no usable build) of
// version `build_version` (the registry's, when known). Blocking file work; the
// locked packages are verified through `spread`.
project::Result<ProjectDependencies> inspect(const std::filesystem::path& data,
                                             const project::ProjectManifest& manifest,
                                             const std::optional<std::filesystem::path>& build_dir,
                                             const std::optional<std::string>& build_version,
                                             std::optional<std::int64_t> installation_id,
                                             const base::Spread& spread = base::in_order);

// When `build_version` does not satisfy the project's engine version, the state
// becomes "incompatible_engine" with the version message, replacing any detail.
void check_engine_version(ProjectDependencies& dependencies, const project::ProjectManifest& manifest,
                          std::string_view build_version);

// Whether a legacy plugin selection file exists beside the project: the manifest's
// plugin selection path, else its runtime plugins path, relative to the manifest's
// directory (links followed). Only a name that is not there is absence; a link on the
// way that dangles or loops, or any other failure to look, is `Io` with its path.
project::Result<bool> has_legacy_configuration(const project::ProjectManifest& manifest);

// Whether the registered project `project_id` is ready for `installation` (none: the
// project's pinned installation, else one chosen from the registered ones). Only
// reads; blocks its caller while its file work runs on the application's blocking
// pool, so call it from a thread outside the pool. A failure to list the engines is
// the manager error's `Engine`.
project::ManagerResult<ProjectDependencies> project_dependencies(const Application& app, std::string_view project_id,
                                                                 std::optional<std::int64_t> installation);

}  // namespace qel::core::project_dependencies

namespace qel::base::record {

template <>
struct Spellings<core::project_dependencies::ReadinessState> {
  static constexpr std::array<std::string_view, 7> values{
      "migration_required", "engine_unavailable", "incompatible_engine", "lock_required",
      "stale_lock",         "restore_required",   "ready"};
};

template <>
struct Fields<core::project_dependencies::ProjectDependencies> {
  using R = core::project_dependencies::ProjectDependencies;
  static constexpr std::string_view name = "ProjectDependencies";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{nullable("installation_id", &R::installation_id), required("state", &R::state),
                 nullable("detail", &R::detail),                   required("requirements", &R::requirements),
                 required("resolved", &R::resolved),               required("artifacts", &R::artifacts),
                 nullable("index", &R::index)};
};

}  // namespace qel::base::record
