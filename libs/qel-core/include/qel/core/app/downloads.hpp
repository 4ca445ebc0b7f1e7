// The download-job queue and its one worker, and the archive cache's policy.
//
// The queue's rows are the store's download jobs (qel/storage/download_jobs.hpp, which
// holds the state machine); each row carries its authenticated intent
// (`download_jobs::Intent`): what the signed repository said when the job was queued.
// A run proves that the repository still says exactly that before it transfers a
// byte, then verifies every archive of the plan into the archive cache.
//
// The worker lease is "download-worker.lock" in the data directory, locked exclusively
// without waiting on a fresh open of the file, so that it conflicts with another
// process and with another call of this process alike. `run_download` holds it for the
// whole run and `recover_downloads` for its sweep and listing; because only the holder
// of the lease can own a running job, the sweep treats every running row as abandoned.
//
// A run races three things and takes the first to finish: the work, a watch of the
// job's cancellation flag (read at once, then every 250 ms) and the process's
// interrupt signal (which requests the cancellation). The losers stop at once; a
// transfer stopped mid-way keeps its ".partial" file for a later resume.
//
// Every function blocks the calling thread; the work of a run goes to the
// application's blocking pool while the caller watches. Any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/record.hpp"
#include "qel/base/result.hpp"
#include "qel/core/records/download_jobs.hpp"
#include "qel/core/base/locks.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/download/progress.hpp"
#include "qel/storage/download_jobs.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::downloads {

using download_jobs::DownloadJobError;
using download_jobs::DownloadRequest;
using storage::DownloadJob;
template <class T>
using Result = std::expected<T, DownloadJobError>;

inline constexpr const char* worker_lock_name = "download-worker.lock";
inline constexpr std::size_t diagnostic_limit = 2048;

// Creates the data directory with its parents, then locks the lease file.
base::Result<FileLock> download_worker_lease(const Application& app);

// Normalises the request (the trusted root and a local repository resolved to
// canonical paths, an empty component list replaced by the release's defaults and
// then by the plan's closure), verifies the release against `expected_sha256` and
// queues a job holding the intent. Reads repository metadata only.
Result<DownloadJob> enqueue_download_checked(const Application& app, DownloadRequest request,
                                             std::string_view expected_sha256);
// Under the lease: the abandoned running jobs swept, then the 1000 newest jobs.
Result<std::vector<DownloadJob>> recover_downloads(const Application& app);
Result<DownloadJob> retry_download(const Application& app, std::string_view id);
Result<DownloadJob> cancel_download(const Application& app, std::string_view id);

// Receives each progress record of a run; must not block.
using TransferSink = std::function<void(const distribution::maintenance::Transfer&)>;

// Under the lease: the sweep, the claim of the given queued job (or the oldest), the
// run and the finish. Nothing when no job was claimed. An error is a failure of the
// run itself (lease, sweep, claim, interrupt listener, cancellation request, finish),
// not of the job, whose failures end in its row.
Result<std::optional<DownloadJob>> run_download(const Application& app, const std::optional<std::string>& id,
                                                const TransferSink& progress);

// The job's work: the intent checked against the repository, then every archive of
// the plan verified into the cache and counted. Stops with success before an archive
// when the job's cancellation flag is set or `cancel` is; the opening of the
// repository or a transfer stopped by `cancel` also ends with success (its outcome
// no longer counts).
Result<void> execute_download(const Application& app, const DownloadJob& job,
                              distribution::download::ProgressThrottle& throttle, const TransferSink& progress,
                              const distribution::download::CancelToken& cancel);

// The first `diagnostic_limit` Unicode scalar values of `text`, never cutting one.
std::string cut_diagnostic(std::string_view text);

// ---- The archive cache's policy.

struct CacheAction {
  struct SetQuota {
    std::uint64_t bytes = 0;
    bool operator==(const SetQuota&) const = default;
  };
  struct ClearQuota {
    bool operator==(const ClearQuota&) const = default;
  };
  struct Trim {
    std::uint64_t bytes = 0;
    bool operator==(const Trim&) const = default;
  };
  std::variant<SetQuota, ClearQuota, Trim> action;
  bool operator==(const CacheAction&) const = default;
};

// Opens the cache at `directory` and applies the action; the summary afterwards.
distribution::Result<distribution::download::CacheInfo> apply_cache_action(const std::filesystem::path& directory,
                                                                            const CacheAction& action);
// Opens the cache at `directory` (created with its parents when absent) and reads
// its summary, its entries listed over `spread`.
distribution::Result<distribution::download::CacheInfo> cache_summary(const std::filesystem::path& directory,
                                                                      const base::Spread& spread);

}  // namespace qel::core::downloads

namespace qel::base::record {

// {"kind": "set_quota" | "clear_quota" | "trim", "bytes": u64 for two of them}; other
// keys, and "bytes" of "clear_quota", are skipped. The refusals are the record
// reader's: "missing field `kind`", "unknown variant `x`, expected one of ...",
// "missing field `bytes`" and the u64 reader's own.
template <>
struct Fields<core::downloads::CacheAction::SetQuota> {
  using R = core::downloads::CacheAction::SetQuota;
  static constexpr std::string_view name = "SetQuota";
  static constexpr auto fields = std::tuple{required("bytes", &R::bytes)};
};
template <>
struct Fields<core::downloads::CacheAction::ClearQuota> {
  static constexpr std::string_view name = "ClearQuota";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Fields<core::downloads::CacheAction::Trim> {
  using R = core::downloads::CacheAction::Trim;
  static constexpr std::string_view name = "Trim";
  static constexpr auto fields = std::tuple{required("bytes", &R::bytes)};
};
template <>
struct Variants<core::downloads::CacheAction> {
  using R = core::downloads::CacheAction;
  static constexpr std::string_view name = "CacheAction";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> spellings{"set_quota", "clear_quota", "trim"};
  using Alternatives = decltype(R::action);
  static const Alternatives& alternatives(const R& r) { return r.action; }
  static R from(Alternatives a) { return {std::move(a)}; }
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr bool array_form = false;
};

}  // namespace qel::base::record
