// The download family: the archive cache's policy and the download-job queue with its
// one worker, through the core's download workflows (qel/core/app/downloads.hpp).
//
// The workflows block, so each runs on the application's blocking pool, except the
// run itself: it watches its work (which it puts on the pool) from the command's own
// task thread. A run raises its desktop notification here, after the worker lease is
// released and before the activity ends.
#include "family.hpp"
#include "qel/core/app/downloads.hpp"
#include "qel/desktop/notifications.hpp"
#include "qel/storage/json.hpp"

namespace qel::desktop {

namespace {

using namespace commands;
namespace downloads = core::downloads;

template <class T>
Reply result_of(const T& value) {
  if constexpr (std::is_same_v<T, distribution::download::CacheInfo>)
    return Reply::text(distribution::download::to_json(value, base::json::Style::Compact));
  else
    return Reply::record(value);
}

// A blocking core call on the pool: its record, or its error or a failed task
// classified.
template <class F>
Outcome<CommandError> on_pool(const Application& app, F&& work) {
  auto done = classified_on_pool(app, std::forward<F>(work));
  if (!done) return std::unexpected(std::move(done).error());
  return result_of(*done);
}

void notify(const Call& call, const notifications::Notification& notification) {
  call.state().lifecycle().notify(call.state().host(), notification.title, notification.body);
}

Outcome<CommandError> run_job(const Call& call, const Application& app, const std::optional<std::string>& id,
              const ProgressSink& progress) {
  const downloads::TransferSink transfer = [&progress](const distribution::maintenance::Transfer& t) {
    progress(distribution::maintenance::to_json(t));
  };
  auto ran = downloads::run_download(app, id, transfer);
  if (!ran) {
    notify(call, notifications::download_operation_failed);
    return std::unexpected(CommandError::classified(ran.error()));
  }
  if (!*ran) return Reply::null();
  if ((*ran)->state == storage::DownloadState::Completed) notify(call, notifications::download_completed);
  if ((*ran)->state == storage::DownloadState::Failed) notify(call, notifications::download_failed);
  return Reply::record(**ran);
}

}  // namespace

std::vector<Command> download_commands() {
  return {
      answers<distribution::download::CacheInfo>(task("cache_policy", activity("Change archive cache"), args(arg::described<downloads::CacheAction>("action")),
              [](const Application& app, const downloads::CacheAction& action) -> Outcome<CommandError> {
                auto directory = app.archive_cache_directory();
                if (!directory) return std::unexpected(CommandError::classified(directory.error()));
                return on_pool(app, [&] { return downloads::apply_cache_action(*directory, action); });
              })),
      answers<storage::DownloadJob>(task("download_enqueue", activity("Queue download"),
              args(arg::described<downloads::DownloadRequest>("request"), arg::text("expectedSha256")),
              [](const Application& app, downloads::DownloadRequest request,
                 const std::string& expected) {
                return on_pool(app, [&] {
                  return downloads::enqueue_download_checked(app, std::move(request), expected);
                });
              })),
      answers<std::vector<storage::DownloadJob>>(task("download_recover", activity("Recover download jobs"), args(),
              [](const Application& app) {
                return on_pool(app, [&] { return downloads::recover_downloads(app); });
              })),
      answers<storage::DownloadJob>(task("download_retry", activity("Retry download job"), args(arg::text("id")),
              [](const Application& app, const std::string& id) {
                return on_pool(app, [&] { return downloads::retry_download(app, id); });
              })),
      answers<storage::DownloadJob>(task("download_cancel", no_activity, args(arg::text("id")),
              [](const Application& app, const std::string& id) {
                return on_pool(app, [&] { return downloads::cancel_download(app, id); });
              })),
      answers<std::optional<storage::DownloadJob>>(task("download_run", activity("Run download job"),
              args(arg::optional(arg::text("id")), arg::channel("progress")), run_job)),
  };
}

}  // namespace qel::desktop
