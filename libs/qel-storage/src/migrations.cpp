/*
 * Brings a database file up to a target schema version from an ordered table of SQL scripts. A run
 * reads the bookkeeping rows, refuses the file if one of them is failed, unknown or has another
 * digest, and only then applies what is absent. Scripts are hashed byte by byte, so even a changed
 * space makes the files that recorded that script be refused; a schema change therefore needs a
 * new entry at the end of the table.
 */
#include "migrations.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qel::storage::detail {

namespace {

// The CHECK on id limits the table to a single row, and the script inserts that row itself, so
// later code can update it without first creating it.
constexpr std::string_view kSettings = R"sql(CREATE TABLE settings (
    id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
    theme TEXT NOT NULL CHECK (theme IN ('system', 'light', 'dark'))
);
INSERT INTO settings (id, theme) VALUES (1, 'system');
)sql";

// The partial index covers only rows with is_default = 1: many rows may hold 0, but a second 1 is
// refused, so the old default must be cleared before a new one is set. AUTOINCREMENT keeps the id
// of a deleted row from being given out again.
constexpr std::string_view kInstallations = R"sql(CREATE TABLE installations (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    binary_dir TEXT NOT NULL UNIQUE,
    sdk_root TEXT,
    is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1))
);
CREATE UNIQUE INDEX installations_one_default ON installations (is_default) WHERE is_default = 1;
)sql";

// Deleting an installation clears the pin of its projects and keeps the projects. SQLite does this
// only while foreign_keys is on for the connection.
constexpr std::string_view kProjects = R"sql(CREATE TABLE projects (
    id TEXT NOT NULL PRIMARY KEY,
    manifest_path TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    engine_version TEXT NOT NULL,
    installation_id INTEGER REFERENCES installations (id) ON DELETE SET NULL,
    favorite INTEGER NOT NULL DEFAULT 0 CHECK (favorite IN (0, 1)),
    last_launched INTEGER
);
)sql";

// registry_id is both primary key and foreign key, so an installation has at most one managed row,
// which is deleted with it.
constexpr std::string_view kManagedInstallations = R"sql(CREATE TABLE managed_installations (
    registry_id INTEGER NOT NULL PRIMARY KEY REFERENCES installations (id) ON DELETE CASCADE,
    installation_uuid TEXT NOT NULL UNIQUE,
    release_id TEXT NOT NULL,
    release_sha256 TEXT NOT NULL,
    root_path TEXT NOT NULL UNIQUE
);
)sql";

// The defaults fill both times at insertion only; an UPDATE that should move updated_at has to set
// it itself.
constexpr std::string_view kInstallationJobs = R"sql(CREATE TABLE installation_jobs (
    id TEXT NOT NULL PRIMARY KEY,
    release_id TEXT NOT NULL,
    target_json TEXT NOT NULL,
    components_json TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'completed', 'interrupted')),
    registry_id INTEGER REFERENCES installations (id) ON DELETE SET NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX installation_jobs_state ON installation_jobs (state);
)sql";

// registry_id has no foreign key here, so a removal job keeps the number after the installation
// row is gone.
constexpr std::string_view kRemovalJobs = R"sql(CREATE TABLE removal_jobs (
    id TEXT NOT NULL PRIMARY KEY,
    registry_id INTEGER NOT NULL,
    root_path TEXT NOT NULL,
    release_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'quarantined')),
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX removal_jobs_state ON removal_jobs (state);
)sql";

// SQLite cannot alter a CHECK constraint in place, so the table is rebuilt to admit more states.
// The rows are copied before the old table is dropped, and copied rows get a null
// purge_paths_json. Dropping the table also drops its index, which frees the index name and is why
// the index is made again at the end.
constexpr std::string_view kRemovalLifecycle = R"sql(CREATE TABLE removal_jobs_new (
    id TEXT NOT NULL PRIMARY KEY,
    registry_id INTEGER NOT NULL,
    root_path TEXT NOT NULL,
    release_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'quarantined', 'restoring', 'restored', 'purging', 'purged')),
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    purge_paths_json TEXT
);
INSERT INTO removal_jobs_new (id, registry_id, root_path, release_id, state, created_at, updated_at)
    SELECT id, registry_id, root_path, release_id, state, created_at, updated_at FROM removal_jobs;
DROP TABLE removal_jobs;
ALTER TABLE removal_jobs_new RENAME TO removal_jobs;
CREATE INDEX removal_jobs_state ON removal_jobs (state);
)sql";

// With this column order, the jobs of one state can be read oldest first without a sort; id
// settles the order of jobs created in the same second.
constexpr std::string_view kDownloadJobs = R"sql(CREATE TABLE download_jobs (
    id TEXT NOT NULL PRIMARY KEY,
    request_json TEXT NOT NULL,
    release_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'completed', 'failed', 'cancelled', 'interrupted')),
    cancel_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancel_requested IN (0, 1)),
    attempts INTEGER NOT NULL DEFAULT 0,
    completed_archives INTEGER NOT NULL DEFAULT 0,
    total_archives INTEGER NOT NULL,
    completed_bytes INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL,
    diagnostic TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX download_jobs_queue ON download_jobs (state, created_at, id);
)sql";

// The column must admit null: SQLite refuses to add a NOT NULL column without a default, and the
// existing settings row has no value for it.
constexpr std::string_view kDistributionSettings =
    R"sql(ALTER TABLE settings ADD COLUMN distribution_preferences TEXT;
)sql";

// Entries stand in ascending version order, which migrate() relies on to stop at the target and to
// run scripts after those they build on: 7 rebuilds the table that 6 creates.
constexpr Migration kMigrations[] = {
    {1, "settings", kSettings},
    {2, "installations", kInstallations},
    {3, "projects", kProjects},
    {4, "managed installations", kManagedInstallations},
    {5, "installation jobs", kInstallationJobs},
    {6, "removal jobs", kRemovalJobs},
    {7, "removal lifecycle", kRemovalLifecycle},
    {8, "download jobs", kDownloadJobs},
    {9, "distribution settings", kDistributionSettings},
};

const std::string kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS " + std::string(kBookkeepingTable) +
    " (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";
const std::string kFirstFailed = "SELECT version FROM " + std::string(kBookkeepingTable) +
                                 " WHERE success = 0 ORDER BY version LIMIT 1";
// The order decides which version an error names: if 11 and 12 are both unknown, 11 is reported.
const std::string kRecorded =
    "SELECT version, checksum FROM " + std::string(kBookkeepingTable) + " ORDER BY version";
// success is a constant 1 because the row is inserted only after the script has run; a failed
// script leaves no row at all.
const std::string kRecord = "INSERT INTO " + std::string(kBookkeepingTable) +
                            " (version, description, success, checksum, execution_time)"
                            " VALUES (?1, ?2, 1, ?3, ?4)";

// Whether anything in the file bears the bookkeeping table's name.
const std::string kBookkeepingNamed =
    "SELECT COUNT(*) FROM sqlite_master WHERE name = ?1 COLLATE NOCASE";

struct Recorded {
  std::int64_t version;
  std::string checksum;
};

// The recorded migrations, or nothing for a file without the bookkeeping table (a new
// one), whose table is then made by the first migration's transaction rather than by
// a commit of its own.
std::expected<std::optional<std::vector<Recorded>>, MigrationError> read_bookkeeping(
    Connection& connection) {
  const auto fail = [](DatabaseError e) {
    return std::unexpected(MigrationError(std::move(e)));
  };
  {
    auto named = connection.prepare(kBookkeepingNamed);
    if (!named) return fail(named.error());
    named->bind(kBookkeepingTable);
    auto row = named->step();
    if (!row) return fail(row.error());
    // COUNT gives a row even when nothing matches. Zero means that no schema object has the name
    // in any letter case, as SQLite compares table names without regard to case.
    if (*row && named->row().int64(0) == 0) return std::nullopt;
  }
  // For an existing table this changes nothing. If the name belongs to an index instead, SQLite
  // refuses the statement and the file is rejected here.
  if (auto made = connection.exec(kCreateBookkeeping); !made) return fail(made.error());
  {
    auto failed = connection.prepare(kFirstFailed);
    if (!failed) return fail(failed.error());
    auto row = failed->step();
    if (!row) return fail(row.error());
    if (*row) return std::unexpected(MigrationError::partially_applied(failed->row().int64(0)));
  }
  auto recorded = connection.prepare(kRecorded);
  if (!recorded) return fail(recorded.error());
  std::vector<Recorded> rows;
  for (;;) {
    auto row = recorded->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    rows.push_back({recorded->row().int64(0), recorded->row().blob(1)});
  }
  // An empty vector differs from no vector: the table exists but records nothing, so it need not
  // be created again.
  return std::optional<std::vector<Recorded>>(std::move(rows));
}

// Applies `migration` in one transaction with its bookkeeping row, first making the
// bookkeeping table when `create_bookkeeping`. The row carries the time the migration
// took (from its start to the end of its script) when it is inserted, so that one
// commit makes both durable: nothing remains to be written once the migration has
// committed, and a committed migration can never be reported as a failure.
std::expected<void, MigrationError> apply(Connection& connection, const Migration& migration,
                                          bool create_bookkeeping) {
  const auto start = Clock::now();
  // Tells a failure to make the bookkeeping table, which belongs to no version, from a failure of
  // the migration itself.
  bool bookkeeping_failed = false;
  // The lambda gives each failing step the same way out, so the rollback stands in one place
  // below. Its locals, the insert statement among them, are destroyed before that rollback runs.
  auto applied = [&]() -> std::expected<void, DatabaseError> {
    if (auto begun = connection.exec("BEGIN"); !begun) return begun;
    if (create_bookkeeping) {
      if (auto made = connection.exec(kCreateBookkeeping); !made) {
        bookkeeping_failed = true;
        return made;
      }
    }
    if (auto ran = connection.exec(std::string(migration.sql)); !ran) return ran;
    const std::int64_t took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    auto record = connection.prepare(kRecord);
    if (!record) return std::unexpected(record.error());
    const auto digest = checksum(migration.sql);
    record->bind(migration.version, migration.description, Blob{digest.data(), digest.size()}, took);
    if (auto done = record->step(); !done) return std::unexpected(done.error());
    return connection.exec("COMMIT");
  }();
  if (!applied) {
    // SQLite ends the transaction by itself on some errors, and none is open when BEGIN failed; a
    // ROLLBACK would then be an error of its own. Its result is dropped so that the caller gets
    // the first error.
    if (!connection.autocommit()) (void)connection.exec("ROLLBACK");
    if (bookkeeping_failed) return std::unexpected(MigrationError(applied.error()));
    return std::unexpected(MigrationError::execute(migration.version, applied.error()));
  }
  return {};
}

}  // namespace

std::span<const Migration> migrations() {
  return kMigrations;
}

// The array has exactly the length of a SHA-384 digest, 384 / 8 = 48 bytes. Another algorithm
// would need another length here and would no longer match the recorded checksums.
std::array<unsigned char, 48> checksum(std::string_view sql) {
  std::array<unsigned char, 48> digest{};
  unsigned int size = 0;
  EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr);
  return digest;
}

// With versions 1 to 3 recorded and a target of 5, this applies 4 and then 5. Each commits on its
// own, so if 5 fails, 4 stays and the next call resumes at 5. A target below the recorded versions
// undoes nothing, though the recorded rows are still checked.
std::expected<void, MigrationError> migrate(Connection& connection, std::int64_t target_version) {
  auto found = read_bookkeeping(connection);
  if (!found) return std::unexpected(found.error());
  bool create_bookkeeping = !*found;
  const std::vector<Recorded> none;
  const std::vector<Recorded>* recorded = *found ? &**found : &none;
  // Every recorded migration is checked before any is applied, so a refused file is
  // left exactly as it was. An unknown version is reported before any modified one.
  auto known = [](std::int64_t version) {
    return std::find_if(std::begin(kMigrations), std::end(kMigrations),
                        [&](const Migration& m) { return m.version == version; });
  };
  for (const Recorded& row : *recorded) {
    if (known(row.version) == std::end(kMigrations))
      return std::unexpected(MigrationError::missing(row.version));
  }
  for (const Recorded& row : *recorded) {
    // The loop above has returned for an unknown version, so the result of known() can be
    // dereferenced.
    const auto digest = checksum(known(row.version)->sql);
    // The view carries its length, so zero bytes inside the digest are compared too and a blob of
    // another length counts as modified.
    if (row.checksum !=
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) {
      return std::unexpected(MigrationError::modified(row.version));
    }
  }
  for (const Migration& migration : kMigrations) {
    if (migration.version > target_version) break;
    const bool done = std::any_of(recorded->begin(), recorded->end(), [&](const Recorded& row) {
      return row.version == migration.version;
    });
    // Each version is looked up by itself, not measured against the highest one recorded: with 1
    // and 3 recorded, 2 is still applied.
    if (done) continue;
    if (auto applied = apply(connection, migration, create_bookkeeping); !applied)
      return std::unexpected(applied.error());
    create_bookkeeping = false;
  }
  // Still true only if the file had no bookkeeping and no migration was applied, as with a target
  // of 0; the table is then made alone.
  if (create_bookkeeping) {
    if (auto made = connection.exec(kCreateBookkeeping); !made)
      return std::unexpected(MigrationError(made.error()));
  }
  return {};
}

}  // namespace qel::storage::detail
