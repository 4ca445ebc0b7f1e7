/*
 * Keeps the download queue in one table, where a job goes from queued to running and then to
 * completed, failed, cancelled or interrupted; a retry puts the last three back in the queue. Each
 * function runs a single statement on a pooled connection, and the updates name the state they
 * expect, so a late call matches no row instead of overwriting a newer state. A worker claims a
 * job, advances it once per archive and finishes it. Cancelling a running job only raises a flag,
 * which the finish or the interruption later turns into the cancelled state.
 */
#include "qel/storage/download_jobs.hpp"

#include <limits>

#include "query.hpp"

namespace qel::storage::download_jobs {

using namespace detail;

namespace {

// The order is a contract with `read_job`, which reads by position: state is column 3 and
// diagnostic column 10, the only one read as nullable. A column added in the middle shifts every
// index after it.
#define QEL_DOWNLOAD_COLUMNS                                                             \
  "id, request_json, release_id, state, cancel_requested, attempts, completed_archives," \
  " total_archives, completed_bytes, total_bytes, diagnostic, created_at, updated_at"

DownloadJob read_job(const Row& r) {
  return {r.text(0),           r.text(1),   r.text(2),  state_column<DownloadState>(r, 3),  r.boolean(4),
          r.int64(5),          r.int64(6),  r.int64(7), r.int64(8), r.int64(9),
          r.optional_text(10), r.int64(11), r.int64(12)};
}

constexpr std::string_view kEnqueue =
    "INSERT INTO download_jobs (id, request_json, release_id, state, total_archives, total_bytes)"
    " VALUES (?1, ?2, ?3, 'queued', ?4, ?5) RETURNING " QEL_DOWNLOAD_COLUMNS;
// Jobs beyond the newest 1000 stay in the table but are not returned; the id settles the order of
// equal creation times.
constexpr std::string_view kList =
    "SELECT " QEL_DOWNLOAD_COLUMNS
    " FROM download_jobs ORDER BY created_at DESC, id DESC LIMIT 1000";
// Progress and attempts keep their values here; the next claim or retry resets the progress. A job
// whose cancellation was already requested ends as cancelled, so the request is not lost with the
// worker.
constexpr std::string_view kInterrupt =
    "UPDATE download_jobs SET state = CASE WHEN cancel_requested = 1 THEN 'cancelled' ELSE "
    "'interrupted' END,"
    " diagnostic = 'Worker interrupted', updated_at = unixepoch() WHERE state = 'running'";
// The queued condition is repeated on the updated row, so a job cancelled between the
// search and the update is not claimed.
constexpr std::string_view kClaim =
    "UPDATE download_jobs SET state = 'running', attempts = attempts + 1, completed_archives = 0,"
    " completed_bytes = 0, diagnostic = NULL, updated_at = unixepoch()"
    " WHERE rowid = (SELECT rowid FROM download_jobs WHERE state = 'queued' AND (?1 IS NULL OR id "
    "= ?1)"
    " ORDER BY created_at, rowid LIMIT 1) AND state = 'queued'"
    " RETURNING " QEL_DOWNLOAD_COLUMNS;
// Right-hand sides and conditions see the row before the update. With 60 of 100 bytes done, an
// archive of 40 is accepted and one of 50 is refused, since 110 exceeds the total; a refusal
// changes neither counter.
constexpr std::string_view kAdvance =
    "UPDATE download_jobs SET completed_archives = completed_archives + 1,"
    " completed_bytes = completed_bytes + ?2, updated_at = unixepoch()"
    " WHERE id = ?1 AND state = 'running' AND completed_archives < total_archives"
    " AND completed_bytes + ?2 <= total_bytes";
// A queued job has no worker, so it ends at once. A running one stays running with the flag set
// until its worker finishes it, and cancelling it again succeeds.
constexpr std::string_view kCancel =
    "UPDATE download_jobs SET cancel_requested = 1,"
    " state = CASE WHEN state = 'queued' THEN 'cancelled' ELSE state END, updated_at = unixepoch()"
    " WHERE id = ?1 AND state IN ('queued', 'running') RETURNING " QEL_DOWNLOAD_COLUMNS;
// The flag must be cleared, or the next finish would end as cancelled again. Attempts and
// created_at stay, so the job returns to the queue at its original age, ahead of younger ones.
constexpr std::string_view kRetry =
    "UPDATE download_jobs SET state = 'queued', cancel_requested = 0, completed_archives = 0,"
    " completed_bytes = 0, diagnostic = NULL, updated_at = unixepoch()"
    " WHERE id = ?1 AND state IN ('failed', 'cancelled', 'interrupted') "
    "RETURNING " QEL_DOWNLOAD_COLUMNS;
// The cases are tried in order: a requested cancellation wins even over success, and success
// counts only when both totals are reached. A reported success with 2 of 3 archives is stored as
// failed. An empty diagnostic becomes NULL.
constexpr std::string_view kFinish =
    "UPDATE download_jobs SET state = CASE WHEN cancel_requested = 1 THEN 'cancelled'"
    " WHEN ?2 AND completed_archives = total_archives AND completed_bytes = total_bytes THEN "
    "'completed'"
    " ELSE 'failed' END, diagnostic = NULLIF(?3, ''), updated_at = unixepoch()"
    " WHERE id = ?1 AND state = 'running' RETURNING " QEL_DOWNLOAD_COLUMNS;

#undef QEL_DOWNLOAD_COLUMNS

}  // namespace

Result<DownloadJob> enqueue_download(const Store& store, std::string_view id,
                                     std::string_view request_json, std::string_view release_id,
                                     std::int64_t total_archives, std::int64_t total_bytes) {
  return with_connection(store, [&](Connection& c) {
    return fetch_one(c, kEnqueue, read_job, id, request_json, release_id, total_archives,
                     total_bytes);
  });
}

Result<std::vector<DownloadJob>> list(const Store& store) {
  return with_connection(store, [](Connection& c) { return fetch_all(c, kList, read_job); });
}

Result<void> interrupt_downloads(const Store& store) {
  // Having no running job is a success. The statement takes every running row whoever works on it,
  // so a worker still active would have its next advance refused.
  return with_connection(store, [](Connection& c) { return execute_any(c, kInterrupt); });
}

// Without an id, ?1 is NULL and the oldest queued job is taken; with one, only that job qualifies.
// Finding nothing to claim is an empty optional, not an error.
Result<std::optional<DownloadJob>> claim_download(const Store& store,
                                                  const std::optional<std::string>& id) {
  return with_connection(store,
                         [&](Connection& c) { return fetch_optional(c, kClaim, read_job, id); });
}

Result<void> advance_download(const Store& store, std::string_view id, std::uint64_t size) {
  // A size past the integer range cannot fit any total.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return row_not_found();
  return with_connection(store, [&](Connection& c) { return execute_one(c, kAdvance, id, size); });
}

Result<bool> download_cancelled(const Store& store, std::string_view id) {
  return with_connection(store, [&](Connection& c) {
    // The flag is readable only while the job runs: a finished or unknown job is the row-not-found
    // error, not false.
    return fetch_one(
        c, "SELECT cancel_requested FROM download_jobs WHERE id = ?1 AND state = 'running'",
        [](const Row& r) { return r.boolean(0); }, id);
  });
}

Result<DownloadJob> cancel_download(const Store& store, std::string_view id) {
  return with_connection(store, [&](Connection& c) { return fetch_one(c, kCancel, read_job, id); });
}

Result<DownloadJob> retry_download(const Store& store, std::string_view id) {
  return with_connection(store, [&](Connection& c) { return fetch_one(c, kRetry, read_job, id); });
}

// Callers must read the state in the returned record, since `success` is only one input to it.
Result<DownloadJob> finish_download(const Store& store, std::string_view id, bool success,
                                    const std::optional<std::string>& diagnostic) {
  return with_connection(store, [&](Connection& c) {
    return fetch_one(c, kFinish, read_job, id, success, diagnostic);
  });
}

}  // namespace qel::storage::download_jobs
