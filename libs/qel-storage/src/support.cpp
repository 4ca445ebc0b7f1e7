/*
 * Counts the registry's rows by table and state in a single statement. Each column is its own
 * scalar subquery, so one row comes back even when the tables are empty. The SELECT is joined from
 * string literals at compile time and its row is read back by position.
 */
#include "qel/storage/support.hpp"

#include "query.hpp"

namespace qel::storage::support {

using namespace detail;

namespace {

// Arguments must be string literals, because adjacent literals are what joins them. `from` may
// carry a WHERE clause: the queued_downloads column becomes (SELECT COUNT(*) FROM download_jobs
// WHERE state = 'queued') AS queued_downloads.
#define QEL_COUNT(name, from) "(SELECT COUNT(*) FROM " from ") AS " name
#define QEL_IN_STATE(name, table, state) QEL_COUNT(name, table " WHERE state = '" state "'")

constexpr std::string_view kSummary =
    "SELECT " QEL_COUNT("installations", "installations") ", "
    QEL_COUNT("managed_installations", "managed_installations") ", "
    QEL_COUNT("projects", "projects") ", "
    QEL_COUNT("pinned_projects", "projects WHERE installation_id IS NOT NULL") ", "
    QEL_IN_STATE("pending_installations", "installation_jobs", "pending") ", "
    QEL_IN_STATE("completed_installations", "installation_jobs", "completed") ", "
    QEL_IN_STATE("interrupted_installations", "installation_jobs", "interrupted") ", "
    QEL_IN_STATE("pending_removals", "removal_jobs", "pending") ", "
    QEL_IN_STATE("quarantined_removals", "removal_jobs", "quarantined") ", "
    QEL_IN_STATE("restoring_removals", "removal_jobs", "restoring") ", "
    QEL_IN_STATE("purging_removals", "removal_jobs", "purging") ", "
    QEL_IN_STATE("queued_downloads", "download_jobs", "queued") ", "
    QEL_IN_STATE("running_downloads", "download_jobs", "running") ", "
    QEL_IN_STATE("completed_downloads", "download_jobs", "completed") ", "
    QEL_IN_STATE("failed_downloads", "download_jobs", "failed") ", "
    QEL_IN_STATE("cancelled_downloads", "download_jobs", "cancelled") ", "
    QEL_IN_STATE("interrupted_downloads", "download_jobs", "interrupted");

#undef QEL_IN_STATE
#undef QEL_COUNT

// Reads by position, not by alias: column 3 is pinned_projects and column 16
// interrupted_downloads. A column added or moved in kSummary must move here and in RegistrySummary
// too.
RegistrySummary read_summary(const Row& r) {
  return {r.int64(0),  r.int64(1),  r.int64(2),  r.int64(3),  r.int64(4),  r.int64(5),
          r.int64(6),  r.int64(7),  r.int64(8),  r.int64(9),  r.int64(10), r.int64(11),
          r.int64(12), r.int64(13), r.int64(14), r.int64(15), r.int64(16)};
}

}  // namespace

Result<RegistrySummary> registry_summary(const Store& store) {
  return with_connection(store, [](Connection& c) { return fetch_one(c, kSummary, read_summary); });
}

}  // namespace qel::storage::support
