/*
 * Works out whether a project can run on an installed engine build and, if not, what stands in the
 * way. The entry point at the end loads the project's stored row and manifest, picks one
 * installation and hands its build directory and version to the inspection. That checks plugin
 * requirements, engine, lock and launch index in this order, and the first obstacle decides the
 * state. An obstacle such as a stale lock is a state inside a successful result, while a
 * requirements or lock document that does not parse is an error.
 */
#include "qel/core/app/project_dependencies.hpp"
#include "qel/base/fs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "qel/core/app/application.hpp"
#include "qel/core/engine/build.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project/documents.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/plugin_store/local.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core::project_dependencies {

namespace {

namespace fs = std::filesystem;
using project::ProjectError;

// Whether a file is at `relative` below `directory`, links followed. Only a name that
// is not there is absence, asked component by component so that a link that dangles
// or loops on the way is told from it: such a link, or any other failed look, is the
// caller's error with its path, since a selection it hides is still the project's.
project::Result<bool> present_followed(const fs::path& directory, const fs::path& relative) {
  // For a `relative` of "a/b" this looks at directory/a and then directory/a/b; the first
  // component that is missing ends the walk.
  fs::path at = directory;
  for (const fs::path& part : relative) {
    at /= part;
    auto followed = base::fs::status(at, true);
    if (followed) continue;
    if (!base::fs::absent(followed.error().io_code()))
      return std::unexpected(ProjectError::io_at(followed.error().io_code(), at));
    // Everything before `at` was found, so a missing `at` is either no entry at all or
    // a link there that points at nothing.
    auto itself = base::fs::status_if_present(at, false);
    if (!itself) return std::unexpected(ProjectError(std::move(itself).error()));
    if (!*itself) return false;
    return std::unexpected(ProjectError::io_at(followed.error().io_code(), at));
  }
  return true;
}

using project::ProjectError;

// A build without a known version never satisfies a project, and neither does a comparison that
// answers anything but Yes.
bool satisfies(std::string_view project_version, const std::optional<std::string>& build_version) {
  return build_version && project::compatible(project_version, *build_version) == project::Compatibility::Yes;
}

bool has_tool(const engine::BuildCandidate& build, engine::Tool tool) {
  return std::find(build.tools.begin(), build.tools.end(), tool) != build.tools.end();
}

}  // namespace

std::string_view state_text(ReadinessState state) { return base::record::spelling(state); }

// Only the index is refused here, by the message paths are refused with; any other
// string that is not UTF-8 is the answer's writer's to refuse.
std::expected<std::string, base::JsonError> ProjectDependencies::to_json() const {
  if (index && !base::valid_utf8(index->native()))
    return std::unexpected(base::JsonError{"path contains invalid UTF-8 characters", std::nullopt});
  return base::record::compact(*this);
}

// Takes the list by value because it is sorted here and the chosen entry is moved out of it. A
// successful pick is returned at once, so a moved-from entry is never searched again.
std::optional<engine::Installation> select_readiness_engine(std::vector<engine::Installation> installations,
                                                            std::optional<std::int64_t> wanted,
                                                            std::string_view project_version) {
  std::stable_sort(installations.begin(), installations.end(), [](const auto& a, const auto& b) {
    // False sorts before true, so negating `is_default` puts a default first and ids ascend after
    // it: ids 3, 5 and default 7 become 7, 3, 5.
    return std::pair(!a.is_default, a.id) < std::pair(!b.is_default, b.id);
  });
  auto pick = [&](auto&& accept) -> std::optional<engine::Installation> {
    auto found = std::find_if(installations.begin(), installations.end(), accept);
    if (found == installations.end()) return std::nullopt;
    return std::move(*found);
  };
  // A wanted id is final: if it is not listed the result is empty, not another installation. The
  // entry may lack a build, which lets the caller still report its id and diagnostic.
  if (wanted) return pick([&](const engine::Installation& i) { return i.id == *wanted; });
  // The tool is the outer loop, so it outranks the default flag: if default 1 has only the player
  // and 2 has the editor, both compatible, 2 is chosen.
  for (engine::Tool tool : {engine::Tool::Editor, engine::Tool::Player}) {
    if (auto chosen = pick([&](const engine::Installation& i) {
          return i.build && has_tool(*i.build, tool) && satisfies(project_version, i.build->source_version);
        }))
      return chosen;
  }
  // Falling back to the first entry with any build gives the inspection a version to report as
  // incompatible instead of no engine at all.
  return pick([](const engine::Installation& i) { return i.build.has_value(); });
}

// Writes only on a mismatch and otherwise leaves the state as it was, so it can confirm nothing
// that an earlier step has already ruled out.
void check_engine_version(ProjectDependencies& dependencies, const project::ProjectManifest& manifest,
                          std::string_view build_version) {
  if (project::compatible(manifest.engine_version, build_version) == project::Compatibility::Yes) return;
  dependencies.state = ReadinessState::IncompatibleEngine;
  dependencies.detail = "Project requires QEL " + manifest.engine_version + " and this build provides QEL " +
                        std::string(build_version) + ".";
}

project::Result<ProjectDependencies> inspect(const fs::path& data, const project::ProjectManifest& manifest,
                                             const std::optional<fs::path>& build_dir,
                                             const std::optional<std::string>& build_version,
                                             std::optional<std::int64_t> installation_id,
                                             const base::Spread& spread) {
  // Ready is never assigned below; a project that passes every check keeps the state this object
  // starts with.
  ProjectDependencies result;
  result.installation_id = installation_id;
  // Moves `result` out, so it may only be called as part of a return. Whatever was filled in
  // before, such as the requirements, travels with the state.
  auto stop = [&](ReadinessState state, std::optional<std::string> detail) {
    result.state = state;
    result.detail = std::move(detail);
    return std::move(result);
  };

  std::optional<std::string> requirements_bytes;
  std::optional<std::string> lock_bytes;
  // Without declared requirements, older plugin configuration on disk means migration, reported
  // before the engine is considered. With neither, both byte strings stay empty and the checks go
  // on.
  if (!manifest.plugin_requirements) {
    auto legacy = has_legacy_configuration(manifest);
    if (!legacy) return std::unexpected(std::move(legacy).error());
    if (*legacy) return stop(ReadinessState::MigrationRequired, std::string(kMigrationDetail));
  } else {
    auto files = project_packages::project_files(manifest);
    if (!files) return std::unexpected(ProjectError(std::move(files).error()));
    auto bytes = distribution::plugin::local::read_plugin_project_document(files->requirements);
    if (!bytes) return std::unexpected(ProjectError(std::move(bytes).error()));
    auto requirements = distribution::plugin::parse_plugin_requirements(*bytes);
    if (!requirements) return std::unexpected(ProjectError(std::move(requirements).error()));
    result.requirements = std::move(requirements->plugins);
    // The raw bytes are kept because the lock is later checked against the document as read, not
    // against the parsed list. They are moved only after parsing has used them.
    requirements_bytes = std::move(*bytes);
    // Having no lock does not stop here, since it matters only to a project that needs a plugin
    // environment.
    auto lock = project_packages::read_optional(files->lock);
    if (!lock) return std::unexpected(ProjectError(std::move(lock).error()));
    lock_bytes = std::move(*lock);
  }

  if (!build_dir) return stop(ReadinessState::EngineUnavailable, std::nullopt);
  auto needed = project_plugins::needs_environment(manifest);
  if (!needed) return std::unexpected(ProjectError(std::move(needed).error()));
  if (build_version && !*needed) {
    // The registry's version is trusted here: the build manifest is not read.
    check_engine_version(result, manifest, *build_version);
    return result;
  }
  // Reached when an environment is needed or the registry gave no version; from here the version
  // read from the build itself counts.
  auto build = project_packages::read_installed_build(*build_dir);
  if (!build) return stop(ReadinessState::EngineUnavailable, build.error().display());
  check_engine_version(result, manifest, build->version);
  if (result.state != ReadinessState::Ready || !*needed) return result;

  if (!requirements_bytes || !lock_bytes) return stop(ReadinessState::LockRequired, std::nullopt);
  // A lock that cannot be parsed is an error, while one that parses but no longer fits the
  // requirements is the StaleLock state. Freshness comes before resolution so that an outdated
  // lock is never resolved.
  auto lock = distribution::plugin::parse_plugin_lock(*lock_bytes);
  if (!lock) return std::unexpected(ProjectError(std::move(lock).error()));
  if (auto fresh = lock->check_requirements(*requirements_bytes); !fresh)
    return stop(ReadinessState::StaleLock, fresh.error().display());
  auto selected = project_plugins::resolution(*lock, *build);
  if (!selected) return stop(ReadinessState::IncompatibleEngine, selected.error().display());
  // Filled in before the index is looked up, so a RestoreRequired answer still carries the
  // resolved plugins and artifacts.
  result.resolved = (*selected)->plugins;
  result.artifacts = (*selected)->artifacts;

  auto index = project_plugins::launch_index(data, manifest, *build_dir, spread);
  if (!index) return stop(ReadinessState::RestoreRequired, index.error().display());
  result.index = std::move(*index);
  return result;
}

project::Result<bool> has_legacy_configuration(const project::ProjectManifest& manifest) {
  const std::filesystem::path directory = std::filesystem::path(manifest.manifest_path).parent_path();
  // A bare file name as manifest path has an empty parent, and the answer is then false without a
  // look at the disk.
  if (directory.empty()) return false;
  QEL_TRY_ASSIGN(const bool selection, present_followed(directory, manifest.plugin_selection));
  if (selection) return true;
  return present_followed(directory, manifest.runtime_plugins);
}

}  // namespace qel::core::project_dependencies

namespace qel::core {

project::ManagerResult<project_dependencies::ProjectDependencies> project_dependencies::project_dependencies(const Application& app,
    std::string_view project_id, std::optional<std::int64_t> installation) {
  using project::ProjectError;
  auto row = storage::projects::get(app.store(), project_id);
  if (!row) return std::unexpected(ProjectError(std::move(row).error()));
  // The caller's installation wins over the stored one; if both are empty, the selection is free
  // to choose.
  const std::optional<std::int64_t> wanted = installation ? installation : row->installation_id;

  auto manifest = pooled(app.blocking(), [&]() -> project::Result<project::ProjectManifest> {
    auto read = project::read(row->manifest_path);
    // The row was found by its id, so a different id in the manifest means another project now
    // sits at that path, and its readiness must not be reported under this one.
    if (read && read->id != row->id) return std::unexpected(project::invalid("Project UUID changed."));
    return read;
  });
  if (!manifest) return std::unexpected(std::move(manifest).error());

  if (!app.engines()) return std::unexpected(ProjectError::task("no engine manager"));
  // The list inspects every registered build: file work, so on the pool as well.
  auto listed = pooled<project::ProjectManagerError>(app.blocking(), [&] { return app.engines()->list(); });
  // There are two layers of failure: the outer one from running on the pool, the inner one from
  // the listing itself.
  if (!listed) return std::unexpected(std::move(listed).error());
  if (!*listed) return std::unexpected(project::ProjectManagerError(std::move(*listed).error()));
  auto chosen = project_dependencies::select_readiness_engine(std::move(**listed), wanted, manifest->engine_version);

  std::optional<std::filesystem::path> build_dir;
  std::optional<std::string> build_version;
  // A chosen installation without a build leaves both values empty, which the inspection reports
  // as EngineUnavailable unless an earlier check stops it first.
  if (chosen && chosen->build) {
    build_dir = chosen->build->binary_dir;
    build_version = chosen->build->source_version;
  }
  const std::optional<std::int64_t> chosen_id = chosen ? std::optional(chosen->id) : std::nullopt;
  auto inspected = pooled(app.blocking(), [&] {
    return project_dependencies::inspect(app.paths().data, *manifest, build_dir, build_version, chosen_id,
                                         app.spread());
  });
  if (!inspected) return std::unexpected(std::move(inspected).error());
  project_dependencies::ProjectDependencies result = std::move(*inspected);
  // The diagnostic only fills a gap: a message from a failed read of the build is already in
  // `detail` and stays.
  if (result.state == project_dependencies::ReadinessState::EngineUnavailable && !result.detail && chosen)
    result.detail = chosen->diagnostic;
  return result;
}

}  // namespace qel::core
