// ProjectManager: the list of projects the user works with.
//
// A project is registered by the UUID of its manifest; the database row remembers
// where the manifest lies, the name and engine version seen when it was registered,
// an optional pin to an installation, a favourite flag and the last launch. The
// manifest on disk stays the authority: every operation reads it again and refuses to
// act when the file at the registered place no longer carries the registered UUID.
// No operation changes a row before all its checks have passed.
//
// The manager holds only its handles (the engine manager, the data directory, the
// store); copies share them. Every operation blocks on the file system and the
// database; callers that must not block run them on their blocking pool. All
// operations are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/engine/build.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project/discovery.hpp"
#include "qel/core/project/error.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/core/project_manager/error.hpp"
#include "qel/core/project_plugins/prepare.hpp"
#include "qel/storage/json.hpp"
#include "qel/storage/projects.hpp"
#include "qel/storage/store.hpp"

namespace qel::core::project {

// One listed project: its row and either the manifest read now or why it could not
// be used.
struct ProjectEntry {
  storage::ProjectRecord record;
  std::optional<ProjectManifest> manifest;
  std::optional<std::string> diagnostic;
};


// True when the build offers `tool`, has a source version, and that version opens a
// project of `project_version`.
bool build_matches_project(const engine::BuildCandidate& build, std::string_view project_version,
                           engine::Tool tool);

class ProjectManager {
 public:
  ProjectManager(engine::EngineManager engines, std::filesystem::path data, storage::Store store);

  // Every registered project in the store's order, each with its manifest read now.
  // A broken or moved manifest only sets that entry's diagnostic.
  Result<std::vector<ProjectEntry>> list() const;

  // Registers the manifest at `path` (a manifest file or its directory), or refreshes
  // the name and engine version of its row.
  Result<void> import(const std::filesystem::path& path) const;

  // Points project `id` at its moved manifest; the old one must be gone.
  Result<void> relocate(std::string_view id, const std::filesystem::path& path) const;

  // Changes of one registered row, which read no manifest. `pin` with none unpins; an
  // unregistered installation is the store's foreign-key error.
  Result<void> pin(std::string_view id, std::optional<std::int64_t> installation) const;
  Result<void> favorite(std::string_view id, bool favorite) const;
  // Removes the row; the project's files stay as they are.
  Result<void> forget(std::string_view id) const;

  // Starts the Editor or the Player with the project: with the installation given,
  // else the project's pin, else the first build that matches (the default first,
  // then by id). An unknown engine version is accepted only with `allow_unknown`.
  // Records the launch time; a failure to record it is logged, not returned.
  // An engine failure is the manager error's `Engine`.
  ManagerResult<engine::ProcessInfo> open(std::string_view id, std::optional<std::int64_t> installation,
                                          engine::Tool tool, bool allow_unknown) const;

  // The records, unchanged, when every one may move to a build of
  // `destination_version`; otherwise the first failure.
  Result<std::vector<storage::ProjectRecord>> migrate_pins(
      std::string_view destination_version, std::vector<storage::ProjectRecord> records) const;

  // Checks the explicit local plugin environment index at `index` for project `id`
  // with the build of installation `installation`, and saves it as the project's
  // local index (`project_plugins::prepare_local_plugins`).
  Result<project_plugins::ProjectPluginEnvironment> plugins(std::string_view id,
                                                            std::int64_t installation,
                                                            const std::filesystem::path& index) const;

  // The projects below `folder` (`project::discover`).
  Result<ProjectDiscovery> discover(const std::filesystem::path& folder) const;

  const std::filesystem::path& data() const { return data_; }

 private:
  engine::EngineManager engines_;
  std::filesystem::path data_;
  storage::Store store_;
};

}  // namespace qel::core::project

namespace qel::base::record {

// {"id", "manifest_path", "name", "engine_version", "installation_id", "favorite",
//  "last_launched" (the registered row's fields), "manifest", "diagnostic"}; absent
// values are null. Written only.
template <>
struct Fields<core::project::ProjectEntry> {
  using R = core::project::ProjectEntry;
  static constexpr std::string_view name = "ProjectEntry";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{flattened(&R::record), nullable("manifest", &R::manifest),
                                            nullable("diagnostic", &R::diagnostic)};
};

}  // namespace qel::base::record
