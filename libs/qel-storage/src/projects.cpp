/*
 * Reads and changes the project rows, each call on a connection leased for it, or in one
 * transaction when several pins move together. Changes that answer a record use RETURNING, so the
 * change and the read are a single statement. Where such a statement's conditions match nothing,
 * no row comes back and the caller gets the row-not-found error.
 */
#include "qel/storage/projects.hpp"

#include <algorithm>

#include "query.hpp"

namespace qel::storage::projects {

using namespace detail;

namespace {

// read_project picks the columns by position, so a change of order or number here must be made
// there too.
#define QEL_PROJECT_COLUMNS \
  "id, manifest_path, name, engine_version, installation_id, favorite, last_launched"

ProjectRecord read_project(const Row& r) {
  return {r.text(0),           r.text(1),    r.text(2),          r.text(3),
          r.optional_int64(4), r.boolean(5), r.optional_int64(6)};
}

constexpr std::string_view kList = "SELECT " QEL_PROJECT_COLUMNS " FROM projects";
constexpr std::string_view kGet = "SELECT " QEL_PROJECT_COLUMNS " FROM projects WHERE id = ?1";
// DO UPDATE ... WHERE false returns no row: the same id at another path.
constexpr std::string_view kImport =
    "INSERT INTO projects (id, manifest_path, name, engine_version) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT (id) DO UPDATE SET name = excluded.name, engine_version = excluded.engine_version"
    " WHERE projects.manifest_path = excluded.manifest_path"
    " RETURNING " QEL_PROJECT_COLUMNS;
// The stored path must still match: a caller working from an outdated path changes nothing and
// gets row not found. A new path that another project already has breaks the UNIQUE constraint and
// gives a database error.
constexpr std::string_view kRelocate =
    "UPDATE projects SET manifest_path = ?3, name = ?4, engine_version = ?5"
    " WHERE id = ?1 AND manifest_path = ?2 RETURNING " QEL_PROJECT_COLUMNS;
constexpr std::string_view kPin =
    "UPDATE projects SET installation_id = ?2 WHERE id = ?1 RETURNING " QEL_PROJECT_COLUMNS;
constexpr std::string_view kFavorite =
    "UPDATE projects SET favorite = ?2 WHERE id = ?1 RETURNING " QEL_PROJECT_COLUMNS;
// Moves a pin only if the project is still as the caller saw it, with the same pin, path and
// engine version, and only to an installation that has a managed_installations row.
constexpr std::string_view kMigratePin =
    "UPDATE projects SET installation_id = ?2"
    " WHERE id = ?1 AND installation_id = ?3 AND manifest_path = ?4 AND engine_version = ?5"
    " AND EXISTS (SELECT 1 FROM managed_installations WHERE registry_id = ?2)"
    " RETURNING " QEL_PROJECT_COLUMNS;

#undef QEL_PROJECT_COLUMNS

// The listing order, applied in memory: sorting the fetched records costs a fraction
// of an ORDER BY over every column in SQLite's sorter.
bool listed_before(const ProjectRecord& a, const ProjectRecord& b) {
  // Favorites come first, then launched projects before those never launched, the latest launch
  // first, then name and id. A favorite never launched thus stands before a project launched a
  // minute ago.
  if (a.favorite != b.favorite) return a.favorite;
  if (a.last_launched.has_value() != b.last_launched.has_value())
    return a.last_launched.has_value();
  // Both values are present when they differ here, because the check above has already returned
  // for a pair with only one of them.
  if (a.last_launched != b.last_launched) return *a.last_launched > *b.last_launched;
  // std::string compares bytes as unsigned values: the byte order of the names.
  if (a.name != b.name) return a.name < b.name;
  // Ids are unique, so no two records tie and the listing comes out the same each time although
  // std::sort is not stable.
  return a.id < b.id;
}

}  // namespace

Result<std::vector<ProjectRecord>> list(const Store& store) {
  return with_connection(store, [](Connection& c) -> Result<std::vector<ProjectRecord>> {
    // The count only sizes the result; the listing itself is one statement.
    auto count =
        fetch_one(c, "SELECT COUNT(*) FROM projects", [](const Row& r) { return r.int64(0); });
    if (!count) return std::unexpected(count.error());
    auto rows = fetch_all_reserved(c, static_cast<std::size_t>(*count), kList, read_project);
    if (rows) std::sort(rows->begin(), rows->end(), listed_before);
    return rows;
  });
}

Result<ProjectRecord> get(const Store& store, std::string_view id) {
  return with_connection(store,
                         [&](Connection& c) { return fetch_one(c, kGet, read_project, id); });
}

// A new id is inserted. A known id at the same path gets the new name and engine version but keeps
// its pin, favorite mark and launch time, and at another path it gives row not found. A path
// stored under a different id is a constraint error, since the conflict clause covers only the id.
Result<ProjectRecord> import_project(const Store& store, std::string_view id,
                                     std::string_view manifest_path, std::string_view name,
                                     std::string_view engine_version) {
  return with_connection(store, [&](Connection& c) {
    return fetch_one(c, kImport, read_project, id, manifest_path, name, engine_version);
  });
}

Result<ProjectRecord> relocate_project(const Store& store, std::string_view id,
                                       std::string_view stored_path, std::string_view new_path,
                                       std::string_view name, std::string_view engine_version) {
  return with_connection(store, [&](Connection& c) {
    return fetch_one(c, kRelocate, read_project, id, stored_path, new_path, name, engine_version);
  });
}

// Passing no installation_id clears the pin.
Result<ProjectRecord> pin_project(const Store& store, std::string_view id,
                                  std::optional<std::int64_t> installation_id) {
  return with_connection(
      store, [&](Connection& c) { return fetch_one(c, kPin, read_project, id, installation_id); });
}

Result<ProjectRecord> favorite_project(const Store& store, std::string_view id, bool favorite) {
  return with_connection(
      store, [&](Connection& c) { return fetch_one(c, kFavorite, read_project, id, favorite); });
}

// An unknown id still counts as success here and changes nothing, whereas forget_project reports
// it as row not found.
Result<void> mark_project_launched(const Store& store, std::string_view id) {
  return with_connection(store, [&](Connection& c) {
    return execute_any(c, "UPDATE projects SET last_launched = unixepoch() WHERE id = ?1", id);
  });
}

Result<void> forget_project(const Store& store, std::string_view id) {
  return with_connection(store, [&](Connection& c) {
    return execute_one(c, "DELETE FROM projects WHERE id = ?1", id);
  });
}

// Moves all the pins or none: if the second of three projects no longer matches, the first one's
// move is rolled back as well. The records come back in the order of the input. A project listed
// twice fails the whole call when source and destination differ, because its pin has already left
// the source the second time.
Result<std::vector<ProjectRecord>> migrate_project_pins(const Store& store, std::int64_t source,
                                                        std::int64_t destination,
                                                        std::span<const ProjectPin> projects) {
  return in_transaction(store, [&](Transaction& tx) -> Result<std::vector<ProjectRecord>> {
    Connection& c = Access::connection(tx);
    std::vector<ProjectRecord> moved;
    moved.reserve(projects.size());
    for (const ProjectPin& project : projects) {
      auto record = fetch_one(c, kMigratePin, read_project, project.id, destination, source,
                              project.manifest_path, project.engine_version);
      // Returning the error from the body makes in_transaction skip the commit.
      if (!record) return std::unexpected(record.error());
      moved.push_back(std::move(*record));
    }
    return moved;
  });
}

}  // namespace qel::storage::projects
