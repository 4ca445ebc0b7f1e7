// The registry of the user's projects: one row per project UUID with its manifest
// path, the name and engine version read from the manifest, an optional pin to an
// installation, a favourite flag and the time of the last recorded launch.
//
// Listing order: favourites first; then by last launch, newest first, never-launched
// projects after every launched one; then by name in byte order; then by id. The
// changing functions return the row as stored after the change, and their WHERE
// clauses refuse a caller whose view of the row is stale (row-not-found).
// Functions follow the store's contract (store.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/storage/store.hpp"

namespace qel::storage {

struct ProjectRecord {
  std::string id;
  std::string manifest_path;
  std::string name;
  std::string engine_version;
  std::optional<std::int64_t> installation_id;
  bool favorite = false;
  std::optional<std::int64_t> last_launched;  // Unix seconds
  bool operator==(const ProjectRecord&) const = default;
};

// A project to move in `migrate_project_pins`, as the caller read it.
struct ProjectPin {
  std::string id;
  std::string manifest_path;
  std::string engine_version;
};

}  // namespace qel::storage

namespace qel::storage::projects {

// Every row in the listing order.
Result<std::vector<ProjectRecord>> list(const Store& store);
Result<ProjectRecord> get(const Store& store, std::string_view id);
// Inserts the project, or refreshes name and engine version of the same id at the same
// manifest path (keeping pin, favourite and last launch). The same id at another path
// is the row-not-found error; a path registered under another id is SQLite's
// unique-constraint error.
Result<ProjectRecord> import_project(const Store& store, std::string_view id,
                                     std::string_view manifest_path, std::string_view name,
                                     std::string_view engine_version);
// Moves the project whose id and stored manifest path both match.
Result<ProjectRecord> relocate_project(const Store& store, std::string_view id,
                                       std::string_view stored_path, std::string_view new_path,
                                       std::string_view name, std::string_view engine_version);
// Pins to an installation, or unpins with nothing; an unregistered installation is
// SQLite's foreign-key error.
Result<ProjectRecord> pin_project(const Store& store, std::string_view id,
                                  std::optional<std::int64_t> installation_id);
Result<ProjectRecord> favorite_project(const Store& store, std::string_view id, bool favorite);
// Records a launch now; an unknown id succeeds without change.
Result<void> mark_project_launched(const Store& store, std::string_view id);
Result<void> forget_project(const Store& store, std::string_view id);
// One transaction: moves each project from `source` to `destination` (which must be a
// managed installation) when its id, pin, manifest path and engine version still match;
// one refused project undoes every move. Returns the records in the given order.
Result<std::vector<ProjectRecord>> migrate_project_pins(const Store& store, std::int64_t source,
                                                        std::int64_t destination,
                                                        std::span<const ProjectPin> projects);

}  // namespace qel::storage::projects
