// The persistent queue of verified archive downloads, run one at a time by the
// download worker (which holds its own lease; this module locks nothing).
//
// States and the one function that moves each arrow:
//   (none) -> queued                         enqueue_download
//   queued -> running                        claim_download (attempts + 1, counters reset)
//   running -> cancelled|completed|failed    finish_download
//   running -> cancelled|interrupted         interrupt_downloads ("Worker interrupted")
//   queued -> cancelled, running -> running  cancel_download (sets the cancellation flag)
//   failed|cancelled|interrupted -> queued   retry_download (attempts kept)
// "completed" is final. The progress counters only grow during a run and never pass
// their totals. Every refused transition is the row-not-found error. `request_json`
// is the JSON of the job's frozen download intent, kept as text.
// Functions follow the store's contract (store.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/record.hpp"
#include "qel/storage/store.hpp"

namespace qel::storage {

enum class DownloadState : std::uint8_t { Queued, Running, Completed, Failed, Cancelled, Interrupted };

struct DownloadJob {
  std::string id;
  std::string request_json;
  std::string release_id;
  DownloadState state = DownloadState::Queued;
  bool cancel_requested = false;
  std::int64_t attempts = 0;
  std::int64_t completed_archives = 0;
  std::int64_t total_archives = 0;
  std::int64_t completed_bytes = 0;
  std::int64_t total_bytes = 0;
  std::optional<std::string> diagnostic;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const DownloadJob&) const = default;
};

}  // namespace qel::storage

namespace qel::storage::download_jobs {

// A new queued job; a repeated id is SQLite's unique-constraint error.
Result<DownloadJob> enqueue_download(const Store& store, std::string_view id,
                                     std::string_view request_json, std::string_view release_id,
                                     std::int64_t total_archives, std::int64_t total_bytes);
// The 1000 newest jobs: newest first, equal times by descending id.
Result<std::vector<DownloadJob>> list(const Store& store);
// Every running job becomes "cancelled" when cancellation was requested, else
// "interrupted", with the diagnostic "Worker interrupted". Only for the holder of the
// download worker lease, whose running jobs belong to a worker that is gone.
Result<void> interrupt_downloads(const Store& store);
// Claims the oldest queued job (equal times in insertion order), or the given job when
// it is queued; nothing when no queued job matches.
Result<std::optional<DownloadJob>> claim_download(const Store& store,
                                                  const std::optional<std::string>& id);
// Counts one finished archive of `size` bytes on a running job, within its totals.
Result<void> advance_download(const Store& store, std::string_view id, std::uint64_t size);
// The cancellation flag of a running job.
Result<bool> download_cancelled(const Store& store, std::string_view id);
// Requests cancellation of a queued job (which becomes "cancelled") or a running one.
Result<DownloadJob> cancel_download(const Store& store, std::string_view id);
// Queues a failed, cancelled or interrupted job again.
Result<DownloadJob> retry_download(const Store& store, std::string_view id);
// Ends a running job: "cancelled" when cancellation was requested; else "completed"
// when `success` and both counters reached their totals; else "failed". The diagnostic
// is stored as given (NULL for nothing or an empty text).
Result<DownloadJob> finish_download(const Store& store, std::string_view id, bool success,
                                    const std::optional<std::string>& diagnostic);

}  // namespace qel::storage::download_jobs

// A job state is stored, compared and written as its text.
template <>
struct qel::base::record::Spellings<qel::storage::DownloadState> {
  static constexpr std::array<std::string_view, 6> values{"queued", "running", "completed", "failed", "cancelled", "interrupted"};
};
