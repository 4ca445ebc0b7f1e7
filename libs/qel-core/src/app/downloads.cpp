/*
 * Queues, runs, retries and cancels downloads of signed releases as stored jobs, and manages the
 * archive cache they fill. enqueue_download_checked verifies a release and stores the exact
 * intent; run_download later claims a job under the worker lease, and execute_download checks that
 * intent again before it fetches the archives one by one. While the fetch runs on the blocking
 * pool, the calling thread watches for its end, for a cancel in the store and for an interrupt.
 * The two threads meet through the job row, a CancelToken and a DoneSignal, and finish_download is
 * called only once the work has stopped.
 */
#include "qel/core/app/downloads.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <random>
#include <system_error>

#include "qel/base/decode.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/utf8.hpp"
#include "qel/core/app/application.hpp"
#include "qel/core/base/interrupt.hpp"
#include "qel/core/base/uuid.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::core::downloads {

namespace {

namespace fs = std::filesystem;
namespace jobs = storage::download_jobs;
using distribution::CachedArchive;
using distribution::DownloadCache;
using distribution::download::CancelToken;
using distribution::download::ProgressThrottle;

// A cancel made by another process shows only in the store, so run_download_inner rereads the row
// at this interval.
constexpr auto cancel_poll = std::chrono::milliseconds(250);

// Carries a storage result over to this module's error type. A void result has no value to move
// out, so it needs a branch of its own.
template <class T>
Result<T> stored(storage::Result<T> result) {
  if (!result) return std::unexpected(DownloadJobError(std::move(result).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

Result<std::string> canonical_text(const std::string& path) {
  auto resolved = base::fs::canonical(fs::path(path));
  if (!resolved) return std::unexpected(DownloadJobError(std::move(resolved).error()));
  return resolved->string();
}

// The intent check: the repository still signs exactly what was verified at enqueue.
bool same_intent(const DownloadJob& job, const download_jobs::Intent& intent,
                 const distribution::VerifiedRelease& release, const distribution::model::InstallPlan& plan) {
  // The fresh plan's components can match because enqueue stored the planned list, not the raw
  // selection. The row keeps its totals signed: a total of -1 archives turns into
  // 18446744073709551615 here and fails the match.
  return release.target == intent.release_target && plan.archives == intent.archives &&
         plan.components == intent.request.components &&
         plan.download_bytes == static_cast<std::uint64_t>(job.total_bytes) &&
         plan.archives.size() == static_cast<std::uint64_t>(job.total_archives) &&
         job.release_id == intent.request.release;
}

// Written once by the work when it returns, so the watcher can poll for it.
class DoneSignal {
 public:
  // Nothing reads the descriptor, so once raised it stays readable and each later poll reports it
  // again.
  DoneSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // Writing 1 lifts the counter from 0, which is what makes the descriptor readable. It is called
  // from a destructor, which has no result to hand a failure to.
  void raise() const { [[maybe_unused]] const int ignored = ::eventfd_write(fd_.get(), 1); }

 private:
  base::fs::Fd fd_;
};

// The outcome of the race: the run's outcome, or a failure of the command itself.
using RaceResult = Result<Result<void>>;

// Starts the fetch on the blocking pool and races it against the store's cancel mark and the
// interrupt listener. The inner result goes to finish_download as the job's outcome; an outer
// error makes run_download return without finishing the row.
RaceResult run_download_inner(const Application& app, const DownloadJob& job, ProgressThrottle& throttle,
                              const TransferSink& progress) {
  // The listener and the signal are set up before the work is submitted, so their failures can
  // return at once with nothing to stop.
  auto listener = InterruptListener::install();
  if (!listener) return std::unexpected(DownloadJobError(std::move(listener).error()));
  DoneSignal done;
  if (!done.valid()) return std::unexpected(DownloadJobError(base::IoError::last()));

  // No branch has priority: each poll starts at a random one. Seeded here, from a
  // source that cannot throw, because nothing may unwind this frame once the work
  // below refers to it.
  std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
      std::chrono::steady_clock::now().time_since_epoch().count()));

  CancelToken cancel;
  std::future<Result<void>> work = app.blocking().submit([&]() -> Result<void> {
    // Raised from a destructor, so the watcher wakes on an exception as well as on a return. The
    // signal comes just before the future is ready; work.get() waits out that gap.
    struct Raise {
      const DoneSignal& done;
      ~Raise() { done.raise(); }
    } raise{done};
    return execute_download(app, job, throttle, progress, cancel);
  });
  // The work refers to this frame: whichever branch wins, it is stopped and awaited.
  auto stop_work = [&] {
    // The cancel must come before the wait, which would otherwise sit through the whole download.
    cancel.cancel();
    work.wait();
  };
  // An exception thrown by the work comes out of get() and becomes an ordinary failure of the job,
  // so its text still reaches finish_download. get() can be called once, which holds because the
  // branch that uses it returns.
  auto work_outcome = [&]() -> Result<void> {
    try {
      return work.get();
    } catch (const std::exception& e) {
      return std::unexpected(DownloadJobError::invalid(e.what()));
    }
  };

  auto next_read = std::chrono::steady_clock::now();  // the first read at once
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // The cast drops the fraction, so a millisecond is added to keep poll from waking too early:
    // 249.6 ms left gives 249 and a timeout of 250. On the first pass next_read is already reached
    // and the timeout is 0.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_read - now).count();
    pollfd fds[2] = {{done.fd(), POLLIN, 0}, {listener->fd(), POLLIN, 0}};
    // A signal that cuts the poll short is no failure: revents stay zero and the loop goes round
    // again.
    if (::poll(fds, 2, wait > 0 ? static_cast<int>(wait) + 1 : 0) < 0 && errno != EINTR) {
      // The error is taken from errno before stop_work, whose calls could overwrite it.
      base::IoError error = base::IoError::last();
      stop_work();
      return std::unexpected(DownloadJobError(std::move(error)));
    }
    const bool work_ready = (fds[0].revents & POLLIN) != 0;
    const bool interrupted = (fds[1].revents & POLLIN) != 0;
    // The clock is read again because `now` dates from before the poll, which may have slept a
    // whole interval.
    const bool read_due = std::chrono::steady_clock::now() >= next_read;

    // With first = 2 the order is 2, 0, 1: interrupt, work, store. A `break` leaves only the
    // switch, so a branch that is not ready passes the turn to the next.
    const unsigned first = random() % 3;
    for (unsigned k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0:
          // std::in_place puts the work's result, error included, into the inner layer: a failed
          // download is the job's outcome, not a failure of the command.
          if (work_ready) return RaceResult(std::in_place, work_outcome());
          break;
        case 1:
          if (read_due) {
            next_read = std::chrono::steady_clock::now() + cancel_poll;
            auto requested = jobs::download_cancelled(app.store(), job.id);
            if (!requested) {
              // Without the store a cancel could not be seen, so the work is stopped, and the read
              // error is filed as the job's own outcome.
              stop_work();
              return RaceResult(std::in_place, std::unexpected(DownloadJobError(std::move(requested).error())));
            }
            if (*requested) {
              // The cancel is already in the row, so nothing is written here. The inner success
              // only means that there is no diagnostic to record.
              stop_work();
              return RaceResult(std::in_place);
            }
          }
          break;
        case 2:
          if (interrupted) {
            listener->drain();
            // The work is stopped before the row is marked, so no advance_download of this run can
            // come after the cancel.
            stop_work();
            auto requested = jobs::cancel_download(app.store(), job.id);
            if (!requested) return std::unexpected(DownloadJobError(std::move(requested).error()));
            return RaceResult(std::in_place);
          }
          break;
      }
    }
  }
}

}  // namespace

// Whoever holds the returned lock is the one worker that may sweep, claim and run jobs in this
// data directory, so callers keep it until they are done. The directory is made first because the
// lock file lies in it.
base::Result<FileLock> download_worker_lease(const Application& app) {
  QEL_TRY(base::fs::make_private_directories(app.paths().data));
  auto lock = FileLock::acquire(app.paths().data / worker_lock_name, FileLock::Mode::Exclusive);
  if (!lock) return std::unexpected(lock.error());
  return std::move(*lock);
}

// Turns a request into a stored job. The only write to the store is the last step, so a refusal on
// the way leaves no job behind.
Result<DownloadJob> enqueue_download_checked(const Application& app, DownloadRequest request,
                                             std::string_view expected_sha256) {
  // The job runs later, perhaps from another working directory, so local paths are stored
  // resolved. An https repository is not a local path and stays as given.
  auto root = canonical_text(request.trusted_root);
  if (!root) return std::unexpected(std::move(root).error());
  request.trusted_root = std::move(*root);
  if (!request.https) {
    auto repository = canonical_text(request.repository);
    if (!repository) return std::unexpected(std::move(repository).error());
    if (!base::valid_utf8(*repository))
      return std::unexpected(DownloadJobError::invalid("repository path is not Unicode"));
    request.repository = std::move(*repository);
  }

  auto provider = app.download_provider(request);
  if (!provider) return std::unexpected(DownloadJobError(std::move(provider).error()));
  auto release = provider->verified_release(request.channel, request.release);
  if (!release) return std::unexpected(DownloadJobError(std::move(release).error()));
  // The digest ties the job to the release the caller chose: the same release name signed with
  // other content is refused.
  if (release->target.sha256 != expected_sha256)
    return std::unexpected(DownloadJobError::invalid("release identity changed; reload the catalog"));
  // An empty selection means the release's defaults. The list that plan() settles on then replaces
  // the request's own, since same_intent later compares it with the list of a fresh plan.
  if (request.components.empty()) request.components = release->manifest.default_components;
  auto plan = release->manifest.plan(request.components);
  if (!plan) return std::unexpected(DownloadJobError(std::move(plan).error()));
  request.components = plan->components;

  // Built only now, when the request has its final paths and components, as execute_download will
  // hold the repository to these values.
  const download_jobs::Intent intent{request, provider->root_identity(), release->target, plan->archives};
  auto id = random_uuid();
  if (!id) return std::unexpected(DownloadJobError(std::move(id).error()));
  return stored(jobs::enqueue_download(app.store(), distribution::model::canonical_uuid(*id),
                                       download_jobs::to_json(intent), request.release,
                                       static_cast<std::int64_t>(plan->archives.size()),
                                       static_cast<std::int64_t>(plan->download_bytes)));
}

// The sweep runs under the lease, when no other worker can be in the middle of a job, so it cannot
// hit a live one.
Result<std::vector<DownloadJob>> recover_downloads(const Application& app) {
  auto lease = download_worker_lease(app);
  if (!lease) return std::unexpected(DownloadJobError(std::move(lease).error()));
  if (auto swept = jobs::interrupt_downloads(app.store()); !swept)
    return std::unexpected(DownloadJobError(std::move(swept).error()));
  return stored(jobs::list(app.store()));
}

// Changes the store alone; nothing is transferred until run_download claims the job.
Result<DownloadJob> retry_download(const Application& app, std::string_view id) {
  return stored(jobs::retry_download(app.store(), id));
}

// Does not stop a transfer itself: the running worker finds the mark at its next read of
// download_cancelled and stops there.
Result<DownloadJob> cancel_download(const Application& app, std::string_view id) {
  return stored(jobs::cancel_download(app.store(), id));
}

// Runs one job to its end with the lease held throughout, and returns the finished row, or an
// empty optional when there was no job to claim.
Result<std::optional<DownloadJob>> run_download(const Application& app, const std::optional<std::string>& id,
                                                const TransferSink& progress) {
  auto lease = download_worker_lease(app);
  if (!lease) return std::unexpected(DownloadJobError(std::move(lease).error()));
  // The sweep must come before the claim; after it, the job just claimed could be swept as well.
  if (auto swept = jobs::interrupt_downloads(app.store()); !swept)
    return std::unexpected(DownloadJobError(std::move(swept).error()));
  auto claimed = jobs::claim_download(app.store(), id);
  if (!claimed) return std::unexpected(DownloadJobError(std::move(claimed).error()));
  if (!*claimed) return std::optional<DownloadJob>();

  ProgressThrottle throttle;
  auto outcome = run_download_inner(app, **claimed, throttle, progress);
  if (!outcome) return std::unexpected(std::move(outcome).error());
  std::optional<std::string> diagnostic;
  // Only a failure has a diagnostic. A cancelled job gets here as a success without one, its
  // cancel being in the row already.
  if (!*outcome) diagnostic = cut_diagnostic(outcome->error().display());
  auto finished = jobs::finish_download(app.store(), (*claimed)->id, outcome->has_value(), diagnostic);
  if (!finished) return std::unexpected(DownloadJobError(std::move(finished).error()));
  return std::optional<DownloadJob>(std::move(*finished));
}

// Does the work of a claimed job on a pool thread. Success means that the archives are all in the
// cache or that a cancel stopped it; the result does not tell the two apart.
Result<void> execute_download(const Application& app, const DownloadJob& job, ProgressThrottle& throttle,
                              const TransferSink& progress, const CancelToken& cancel) {
  auto intent = download_jobs::read_intent(job.request_json);
  if (!intent) {
    if (const auto& json = intent.error().json_error()) return std::unexpected(DownloadJobError(*json));
    return std::unexpected(DownloadJobError(std::move(intent).error()));
  }
  // The switch stops the metadata refresh too, so that a cancel never waits on a
  // server that holds it; a stopped opening no longer counts, as a stopped transfer.
  auto provider = app.download_provider(intent->request, cancel);
  if (!provider && cancel.cancelled()) return {};
  if (!provider) return std::unexpected(DownloadJobError(std::move(provider).error()));
  // Compared before a release is taken from the provider, so a changed trust root cannot vouch for
  // the job.
  if (provider->root_identity() != intent->root_identity)
    return std::unexpected(DownloadJobError::invalid("initial trust root changed since enqueue"));
  if (auto catalog = provider->catalog(intent->request.channel); !catalog)
    return std::unexpected(DownloadJobError(std::move(catalog).error()));
  auto release = provider->verified_release(intent->request.channel, intent->request.release);
  if (!release) return std::unexpected(DownloadJobError(std::move(release).error()));
  auto plan = release->manifest.plan(intent->request.components);
  if (!plan) return std::unexpected(DownloadJobError(std::move(plan).error()));
  // Settled before the first fetch: if the row says 3 archives and the fresh plan lists 4, the job
  // fails here with nothing transferred.
  if (!same_intent(job, *intent, *release, *plan))
    return std::unexpected(DownloadJobError::invalid("authenticated download intent changed"));

  auto cache = DownloadCache::open(app.paths().archive_cache());
  if (!cache) return std::unexpected(DownloadJobError(std::move(cache).error()));
  distribution::download::FetchOptions options;
  options.cancel = cancel;
  // Held until the work ends: the cache cannot be trimmed under a running job.
  std::vector<CachedArchive> held;
  // Lets one callback at a time use the throttle and the sink, should the cache report from
  // several threads.
  std::mutex sending;
  for (const distribution::model::Target& archive : plan->archives) {
    // Both sources of a cancel are asked before each archive: the token, which the watcher sets,
    // and the row, which another process may have marked since the watcher's last read.
    if (cancel.cancelled()) return {};
    auto requested = jobs::download_cancelled(app.store(), job.id);
    if (!requested) return std::unexpected(DownloadJobError(std::move(requested).error()));
    if (*requested) return {};
    auto fetched = cache->fetch(
        *provider, archive,
        [&](std::uint64_t received, std::uint64_t total) {
          std::lock_guard lock(sending);
          if (throttle.admit(received, total) && progress)
            progress(distribution::maintenance::Transfer{archive.path, received, total});
        },
        options);
    if (!fetched) {
      // A fetch stopped by the token ends in an error too, which must not be recorded as a failed
      // download.
      if (cancel.cancelled()) return {};
      return std::unexpected(DownloadJobError(std::move(fetched).error()));
    }
    // The row advances by whole archives: with sizes 10 and 20 it gets 10 after the first fetch
    // and 20 after the second. A fetch that fails adds nothing.
    if (auto counted = jobs::advance_download(app.store(), job.id, archive.size); !counted)
      return std::unexpected(DownloadJobError(std::move(counted).error()));
    held.push_back(std::move(*fetched));
  }
  return {};
}

// Cuts to diagnostic_limit characters, not bytes, and never inside a valid UTF-8 sequence. Shorter
// text comes back whole.
std::string cut_diagnostic(std::string_view text) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < diagnostic_limit; ++count) {
    // A byte that starts no valid sequence has length 0 and counts as one character, so the loop
    // always moves on. For `a`, a two-byte letter and a stray byte, `at` goes 1, 3, 4.
    const std::size_t length = base::utf8_sequence(text, at);
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at));
}

distribution::Result<distribution::download::CacheInfo> apply_cache_action(const fs::path& directory,
                                                                            const CacheAction& action) {
  auto cache = DownloadCache::open(directory);
  if (!cache) return std::unexpected(std::move(cache).error());
  // The lambda returns only from the branches below, so a new kind of action needs a branch of its
  // own. Clearing the quota is setting it to nullopt.
  return std::visit(
      [&](const auto& chosen) -> distribution::Result<distribution::download::CacheInfo> {
        using A = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<A, CacheAction::SetQuota>) return cache->set_quota(chosen.bytes);
        if constexpr (std::is_same_v<A, CacheAction::ClearQuota>) return cache->set_quota(std::nullopt);
        if constexpr (std::is_same_v<A, CacheAction::Trim>) return cache->trim(chosen.bytes);
      },
      action.action);
}

distribution::Result<distribution::download::CacheInfo> cache_summary(const fs::path& directory,
                                                                      const base::Spread& spread) {
  auto cache = DownloadCache::open(directory);
  if (!cache) return std::unexpected(std::move(cache).error());
  return cache->info(spread);
}

}  // namespace qel::core::downloads
