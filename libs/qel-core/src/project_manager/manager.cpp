/*
 * Joins the project registry in storage, the manifests on disk and the installed engines behind
 * one manager. Storage rows say where a project is and which installation it is pinned to, while
 * the manifest at that place is read again for each operation that depends on its content. The
 * manifest UUID ties the two together, so a row whose file now carries another UUID is not used
 * for launching or plugins. Storage and engine errors are converted at the boundary into the error
 * types of this layer.
 */
#include "qel/core/project_manager/manager.hpp"

#include <spdlog/spdlog.h>

#include "qel/core/base/logging.hpp"
#include "qel/core/base/performance.hpp"
#include "qel/base/fs.hpp"
#include "qel/storage/installations.hpp"
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace qel::core::project {

namespace {

// Moves the value out or wraps the storage error as a ProjectError. The void branch is chosen at
// compile time because Result<void> has no value to move.
template <class T>
Result<T> from_storage(storage::Result<T> result) {
  if (!result) return std::unexpected(ProjectError(std::move(result).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// Same conversion for engine results, but into the wider ProjectManagerError that open() returns.
template <class T>
ManagerResult<T> from_engine(engine::Result<T> result) {
  if (!result) return std::unexpected(ProjectManagerError(std::move(result).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The manifest at the row's place, which must still carry the row's UUID.
Result<ProjectManifest> registered_manifest(const storage::ProjectRecord& row) {
  auto manifest = read(row.manifest_path);
  if (!manifest) return manifest;
  if (manifest->id != row.id) return std::unexpected(invalid("Manifest UUID changed"));
  return manifest;
}

}  // namespace

// Strict test for choosing a build automatically: the tool must be present and compatibility must
// be a definite Yes. A build without a source version does not match, even though open() may
// accept one on request.
bool build_matches_project(const engine::BuildCandidate& build, std::string_view project_version,
                           engine::Tool tool) {
  return std::find(build.tools.begin(), build.tools.end(), tool) != build.tools.end() &&
         build.source_version &&
         compatible(project_version, *build.source_version) == Compatibility::Yes;
}

ProjectManager::ProjectManager(engine::EngineManager engines, std::filesystem::path data,
                               storage::Store store)
    : engines_(std::move(engines)), data_(std::move(data)), store_(std::move(store)) {}

// Only a failed registry query fails the call. A manifest that cannot be read or has a changed
// UUID leaves its project in the list with a diagnostic in place of the manifest, so one broken
// project does not hide the others.
Result<std::vector<ProjectEntry>> ProjectManager::list() const {
  const performance::Stopwatch whole;
  auto rows = from_storage(storage::projects::list(store_));
  if (!rows) return std::unexpected(std::move(rows).error());
  const std::uint64_t database_us = whole.elapsed_us();

  const performance::Stopwatch reads;
  std::vector<ProjectEntry> entries;
  entries.reserve(rows->size());
  for (storage::ProjectRecord& row : *rows) {
    // The row is moved into the entry first; from here on it must be read through entry.record.
    ProjectEntry entry{std::move(row), std::nullopt, std::nullopt};
    auto manifest = registered_manifest(entry.record);
    if (manifest)
      entry.manifest = std::move(*manifest);
    else
      entry.diagnostic = manifest.error().display();
    entries.push_back(std::move(entry));
  }
  const std::uint64_t manifest_read_us = reads.elapsed_us();
  performance::emit("project registry listed",
                    {{"operation", std::string_view("project_list")},
                     {"project_count", std::uint64_t{entries.size()}},
                     {"database_us", database_us},
                     {"manifest_read_us", manifest_read_us},
                     {"elapsed_us", whole.elapsed_us()}});
  return entries;
}

// The file is read before the registry is consulted, since its UUID decides whether this is a
// known project. The same UUID at the same path goes on to storage; at a different path it is
// refused, because one UUID cannot stand for two places.
Result<void> ProjectManager::import(const std::filesystem::path& path) const {
  auto manifest = read(path);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  auto rows = from_storage(storage::projects::list(store_));
  if (!rows) return std::unexpected(std::move(rows).error());
  for (const storage::ProjectRecord& row : *rows)
    if (row.id == manifest->id && row.manifest_path != manifest->manifest_path)
      return std::unexpected(
          invalid("Project UUID already registered at another path; use Relocate if it was moved"));
  auto imported = from_storage(storage::projects::import_project(
      store_, manifest->id, manifest->manifest_path, manifest->name, manifest->engine_version));
  if (!imported) return std::unexpected(std::move(imported).error());
  return {};
}

// The installation is not checked against the engine list here; open() does that when it uses the
// pin.
Result<void> ProjectManager::pin(std::string_view id, std::optional<std::int64_t> installation) const {
  auto pinned = from_storage(storage::projects::pin_project(store_, id, installation));
  if (!pinned) return std::unexpected(std::move(pinned).error());
  return {};
}

Result<void> ProjectManager::favorite(std::string_view id, bool favorite) const {
  auto marked = from_storage(storage::projects::favorite_project(store_, id, favorite));
  if (!marked) return std::unexpected(std::move(marked).error());
  return {};
}

Result<void> ProjectManager::forget(std::string_view id) const {
  return from_storage(storage::projects::forget_project(store_, id));
}

// Points an existing row at a moved manifest. The old place must be confirmed empty and the new
// file must carry the same UUID, so neither a copy nor another project can take over the row.
Result<void> ProjectManager::relocate(std::string_view id, const std::filesystem::path& path) const {
  auto row = from_storage(storage::projects::get(store_, id));
  if (!row) return std::unexpected(std::move(row).error());
  // A successful status means that something is still there. On failure only the absent codes
  // count as moved; a permission error, for example, proves nothing about the file and is returned
  // as an I/O error.
  auto original = base::fs::status(row->manifest_path, true);
  if (original)
    return std::unexpected(
        invalid("Original manifest still exists; refusing to replace it with a duplicate"));
  // A folder on the way that became a file holds no manifest either.
  if (const std::error_code code = original.error().io_code(); !base::fs::absent(code))
    return std::unexpected(ProjectError::io_at(code, row->manifest_path));
  auto manifest = read(path);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  if (manifest->id != row->id)
    return std::unexpected(invalid("Relocated project UUID does not match"));
  // Passes both the old and the new path, along with the name and engine version just read from
  // the moved manifest.
  auto moved = from_storage(storage::projects::relocate_project(
      store_, row->id, row->manifest_path, manifest->manifest_path, manifest->name,
      manifest->engine_version));
  if (!moved) return std::unexpected(std::move(moved).error());
  return {};
}

// Launches a project in the Editor or Player. The installation comes from the argument, then the
// pin, then an automatic choice, and must pass the tool and version checks before a process is
// started. allow_unknown matters only for an explicit or pinned installation, since the automatic
// choice accepts known compatible versions alone.
ManagerResult<engine::ProcessInfo> ProjectManager::open(std::string_view id,
                                                 std::optional<std::int64_t> installation,
                                                 engine::Tool tool, bool allow_unknown) const {
  if (tool != engine::Tool::Editor && tool != engine::Tool::Player)
    return std::unexpected(invalid("Project launch supports Editor or Player"));
  auto row = from_storage(storage::projects::get(store_, id));
  if (!row) return std::unexpected(std::move(row).error());
  auto manifest = registered_manifest(*row);
  if (!manifest) return std::unexpected(std::move(manifest).error());

  auto installations = from_engine(engines_.list());
  if (!installations) return std::unexpected(std::move(installations).error());
  // Puts default installations first and orders the rest by id, which makes the automatic choice
  // repeatable: with ids 1, 2 and default 3 the order is 3, 1, 2, and the first compatible build
  // wins.
  std::sort(installations->begin(), installations->end(),
                   [](const engine::Installation& a, const engine::Installation& b) {
                     if (a.is_default != b.is_default) return a.is_default;
                     return a.id < b.id;
                   });

  // The installation given for this call, else the project's pin.
  const std::optional<std::int64_t> wanted = installation ? installation : row->installation_id;
  const engine::Installation* chosen = nullptr;
  // A requested or pinned id that is not registered is an error; there is no fallback to another
  // installation, so the user never gets a different engine unnoticed.
  if (wanted) {
    for (const engine::Installation& i : *installations)
      if (i.id == *wanted) chosen = &i;
    if (!chosen) return std::unexpected(invalid("Selected installation is not registered"));
  } else {
    for (const engine::Installation& i : *installations) {
      if (i.build && build_matches_project(*i.build, manifest->engine_version, tool)) {
        chosen = &i;
        break;
      }
    }
    if (!chosen)
      return std::unexpected(invalid(
          "No compatible build with known source version; explicitly select an installation to "
          "use an unknown version"));
  }
  // An automatic choice has already passed this and the tool check. They are needed for a given or
  // pinned installation, which was matched by id alone, and the reference below requires a build.
  if (!chosen->build) return std::unexpected(invalid("Selected installation is unavailable"));
  const engine::BuildCandidate& build = *chosen->build;
  if (std::find(build.tools.begin(), build.tools.end(), tool) == build.tools.end())
    return std::unexpected(invalid("Selected installation does not provide the requested tool"));
  // A missing source version counts as Unknown, not as No. No is final, whereas Unknown can be
  // overridden by allow_unknown.
  const Compatibility answer = build.source_version
                                   ? compatible(manifest->engine_version, *build.source_version)
                                   : Compatibility::Unknown;
  if (answer == Compatibility::No)
    return std::unexpected(
        invalid("Selected engine source version is incompatible with this project"));
  if (answer == Compatibility::Unknown && !allow_unknown)
    return std::unexpected(
        invalid("Engine version is unknown; explicitly acknowledge before launching"));

  auto process = from_engine(engines_.launch_internal(
      chosen->id, tool, std::filesystem::path(manifest->manifest_path), false));
  if (!process) return std::unexpected(std::move(process).error());
  // The process is already running at this point, so a failed registry update is only logged;
  // returning an error would tell the caller that the launch had failed.
  if (auto marked = storage::projects::mark_project_launched(store_, row->id); !marked)
    logging::logger(logging::core_target)
        ->warn("could not record successful project process spawn error={}",
               marked.error().display());
  return process;
}

// Checks that each project can follow its pin to the destination version, and writes nothing
// itself. The records come back unchanged only if all of them pass; the first failure ends the
// call. An empty list passes.
Result<std::vector<storage::ProjectRecord>> ProjectManager::migrate_pins(
    std::string_view destination_version, std::vector<storage::ProjectRecord> records) const {
  for (const storage::ProjectRecord& record : records) {
    auto manifest = read(record.manifest_path);
    if (!manifest) return std::unexpected(std::move(manifest).error());
    // Compares the fresh manifest with the record, as the file may have changed since the record
    // was taken. Unknown compatibility is refused here as well, with no override.
    if (manifest->id != record.id || manifest->manifest_path != record.manifest_path ||
        compatible(manifest->engine_version, destination_version) != Compatibility::Yes)
      return std::unexpected(
          invalid("Project " + record.id + " changed or is incompatible with the destination"));
  }
  return records;
}

// Prepares the plugin environment for one project and one installation. The installation must be
// named by the caller; the project's pin is not consulted, and version compatibility is not
// checked here.
Result<project_plugins::ProjectPluginEnvironment> ProjectManager::plugins(
    std::string_view id, std::int64_t installation, const std::filesystem::path& index) const {
  auto row = from_storage(storage::projects::get(store_, id));
  if (!row) return std::unexpected(std::move(row).error());
  auto build = from_storage(storage::installations::get(store_, installation));
  if (!build) return std::unexpected(std::move(build).error());
  auto manifest = registered_manifest(*row);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  // The build is read below its real directory, as a launch reads it: the bounded
  // reader refuses a path through a link.
  auto binary_dir = base::fs::canonical(build->binary_dir);
  if (!binary_dir) return std::unexpected(ProjectError::io_at(binary_dir.error().io_code(), build->binary_dir));
  return project_plugins::prepare_local_plugins(*manifest, *binary_dir, data_, index);
}

// Takes nothing from the registry; the result depends on the folder passed in.
Result<ProjectDiscovery> ProjectManager::discover(const std::filesystem::path& folder) const {
  return project::discover(folder);
}

}  // namespace qel::core::project
