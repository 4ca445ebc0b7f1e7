/*
 * Keeps the journal of managed installation removals, one row per installation UUID, and moves
 * each row through its states. begin_removal journals a removal as pending and deletes the
 * registration in one transaction; a quarantined row can go on to purging, while one in restoring
 * becomes restored as complete_restoration registers the installation again. Each update names the
 * state it expects in its WHERE clause, so a caller acting on an outdated state changes nothing.
 */
#include "qel/storage/removal_jobs.hpp"

#include "registry.hpp"

namespace qel::storage::removal_jobs {

using namespace detail;

namespace {

#define QEL_REMOVAL_COLUMNS "id, registry_id, root_path, release_id, state, created_at, updated_at"

// Positions follow QEL_REMOVAL_COLUMNS, so a column added or moved there must be changed here too.
RemovalJob read_removal(const Row& r) {
  return {r.text(0), r.int64(1), r.text(2), r.text(3), state_column<RemovalState>(r, 4), r.int64(5), r.int64(6)};
}

// The WHERE clause keeps SQLite's parser from reading ON CONFLICT as a join condition.
constexpr std::string_view kBegin =
    "INSERT INTO removal_jobs (id, registry_id, root_path, release_id, state)"
    " SELECT m.installation_uuid, m.registry_id, m.root_path, m.release_id, 'pending'"
    " FROM managed_installations m"
    " JOIN installations i ON i.id = m.registry_id"
    " JOIN installation_jobs j ON j.id = m.installation_uuid AND j.registry_id = m.registry_id"
    " WHERE m.registry_id = ?1 AND m.installation_uuid = ?2 AND m.root_path = ?3"
    " AND i.sdk_root = m.root_path"
    " AND j.state = 'completed' AND j.release_id = m.release_id"
    " AND " QEL_JOB_DIGEST("j") " = m.release_sha256"
    " AND NOT EXISTS (SELECT 1 FROM projects p WHERE p.installation_id = m.registry_id)"
    " ON CONFLICT (id) DO UPDATE SET registry_id = excluded.registry_id, root_path = excluded.root_path,"
    " release_id = excluded.release_id, state = 'pending', purge_paths_json = NULL, updated_at = unixepoch()"
    " WHERE removal_jobs.state = 'restored'"
    " RETURNING " QEL_REMOVAL_COLUMNS;
// A row reused by kBegin keeps its created_at: a removal first journaled at 100 and begun again at
// 500 still sorts by 100.
constexpr std::string_view kList =
    "SELECT " QEL_REMOVAL_COLUMNS " FROM removal_jobs ORDER BY created_at DESC, id";
constexpr std::string_view kTransition =
    "UPDATE removal_jobs SET state = ?3, updated_at = unixepoch() WHERE id = ?1 AND state = ?2";

#undef QEL_REMOVAL_COLUMNS

// Joined at run time because the shared column list is a string_view, which cannot be pasted
// between literals as the macro is.
const std::string kDetached =
    "SELECT " + std::string(kInstallationJobColumns) +
    " FROM installation_jobs j JOIN removal_jobs r"
    " ON r.id = j.id AND r.release_id = j.release_id"
    " WHERE j.id = ?1 AND j.state = 'completed' AND j.registry_id IS NULL";

}  // namespace

// The registry id, UUID and root path must all describe one managed installation, its job must be
// completed with the same release and digest, and no project may use it. An existing row for the
// UUID is reused only from 'restored', with its old purge paths cleared; from any other state the
// statement returns no row.
Result<RemovalJob> begin_removal(const Store& store, std::int64_t registry_id,
                                 std::string_view installation_uuid, std::string_view root_path) {
  return in_transaction(store, [&](Transaction& tx) -> Result<RemovalJob> {
    Connection& c = Access::connection(tx);
    auto job = fetch_one(c, kBegin, read_removal, registry_id, installation_uuid, root_path);
    if (!job) return job;
    // Must follow kBegin, which selects from the registration being deleted. A failure here also
    // rolls the journal row back.
    if (auto deleted = delete_installation(c, registry_id); !deleted)
      return std::unexpected(deleted.error());
    return job;
  });
}

Result<void> mark_quarantined(const Store& store, std::string_view removal_id) {
  return transition_removal(store, removal_id, RemovalState::Pending, RemovalState::Quarantined);
}

// The state is tested and set in one statement, so of two callers moving the same row from pending
// to quarantined only the first matches it. Whether the pair is a sensible step is left to the
// caller.
Result<void> transition_removal(const Store& store, std::string_view removal_id,
                                RemovalState expected_state, RemovalState new_state) {
  return with_connection(store, [&](Connection& c) {
    return execute_one(c, kTransition, removal_id, base::record::spelling(expected_state),
                       base::record::spelling(new_state));
  });
}

// Paths and state are written together, so this step cannot leave a row in 'purging' without its
// paths. A second call no longer finds 'quarantined' and cannot replace them.
Result<void> begin_purge(const Store& store, std::string_view removal_id,
                         std::string_view purge_paths_json) {
  return with_connection(store, [&](Connection& c) {
    return execute_one(c,
                       "UPDATE removal_jobs SET purge_paths_json = ?2, state = 'purging',"
                       " updated_at = unixepoch() WHERE id = ?1 AND state = 'quarantined'",
                       removal_id, purge_paths_json);
  });
}

// Row::text reads NULL as empty text, so the query leaves out a row without paths rather than pass
// it off as an empty answer.
Result<std::string> purge_paths(const Store& store, std::string_view removal_id) {
  return with_connection(store, [&](Connection& c) {
    return fetch_one(
        c,
        "SELECT purge_paths_json FROM removal_jobs"
        " WHERE id = ?1 AND state = 'purging' AND purge_paths_json IS NOT NULL",
        [](const Row& r) { return r.text(0); }, removal_id);
  });
}

Result<InstallationRecord> complete_restoration(const Store& store, std::string_view removal_id,
                                                std::string_view release_id,
                                                std::string_view root_path,
                                                std::string_view release_sha256,
                                                std::string_view binary_dir) {
  // The removal id doubles as the installation's UUID, since kBegin took it from there.
  return register_journaled(
      store, {binary_dir, root_path, removal_id, release_id, release_sha256},
      [&](Connection& c) {
        return execute_one(
            c,
            "UPDATE removal_jobs SET state = 'restored', updated_at = unixepoch()"
            " WHERE id = ?1 AND release_id = ?2 AND root_path = ?3 AND state = 'restoring'",
            removal_id, release_id, root_path);
      },
      [&](Connection& c, std::int64_t registry_id) {
        // Links the job to the new registry id only while it is detached and its release and
        // digest match; an error here undoes the restored state and the new registration too.
        return execute_one(
            c,
            "UPDATE installation_jobs SET registry_id = ?2, updated_at = unixepoch()"
            " WHERE id = ?1 AND release_id = ?3 AND state = 'completed'"
            " AND registry_id IS NULL AND " QEL_JOB_DIGEST("installation_jobs") " = ?4",
            removal_id, registry_id, release_id, release_sha256);
      });
}

Result<std::optional<InstallationJob>> detached_installation_intent(const Store& store,
                                                                    std::string_view removal_id) {
  return with_connection(store, [&](Connection& c) {
    return fetch_optional(c, kDetached, read_installation_job, removal_id);
  });
}

Result<std::vector<RemovalJob>> list(const Store& store) {
  return with_connection(store, [](Connection& c) { return fetch_all(c, kList, read_removal); });
}

}  // namespace qel::storage::removal_jobs
