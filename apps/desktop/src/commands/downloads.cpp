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
using JobReply = std::expected<Json, CommandError>;

template <class T>
Json result_of(const T& value) {
  if constexpr (std::is_same_v<T, distribution::download::CacheInfo>)
    return Json::parse(distribution::download::to_json(value, distribution::json::Style::Compact));
  else
    return as_result(value);
}

// A blocking core call on the pool: its record, its error classified, or a failed
// task as the internal failure.
template <class F>
JobReply on_pool(const Application& app, F&& work) {
  auto done = app.blocking().run(std::forward<F>(work));
  if (!done) return std::unexpected(CommandError::classified(TaskFailure{std::move(done).error()}));
  if (!*done) return std::unexpected(CommandError::classified(done->error()));
  return result_of(**done);
}

CommandResult reply(JobReply outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return answer(*outcome);
}

// A row whose body gets the call (for the shell's state), the application and the
// typed arguments, and gives a `JobReply`.
template <class... T, class Body>
Command job_row(std::string_view name, RowActivity activity, Params<T...> params, Body body) {
  return row(name, Mode::Task, activity, std::move(params),
             [body = std::move(body)](Call& call, T... values) -> CommandResult {
               return reply(body(call, application(call), std::move(values)...));
             });
}

Param<downloads::CacheAction> cache_action(std::string_view key) {
  return read_with<downloads::CacheAction>(key, downloads::read_cache_action);
}

Param<downloads::DownloadRequest> download_request(std::string_view key) {
  return read_with<downloads::DownloadRequest>(key, core::download_jobs::read_request);
}

void notify(const Call& call, const notifications::Notification& notification) {
  call.state().lifecycle().notify(call.state().host(), notification.title, notification.body);
}

JobReply run_job(const Call& call, const Application& app, const std::optional<std::string>& id,
              const ProgressSink& progress) {
  const downloads::TransferSink transfer = [&progress](const distribution::maintenance::Transfer& t) {
    progress(distribution::maintenance::to_json(t));
  };
  auto ran = downloads::run_download(app, id, transfer);
  if (!ran) {
    notify(call, notifications::download_operation_failed);
    return std::unexpected(CommandError::classified(ran.error()));
  }
  if (!*ran) return Json();
  if ((*ran)->state == storage::DownloadState::Completed) notify(call, notifications::download_completed);
  if ((*ran)->state == storage::DownloadState::Failed) notify(call, notifications::download_failed);
  return as_result(**ran);
}

}  // namespace

std::vector<Command> download_commands() {
  return {
      job_row("cache_policy", activity("Change archive cache"), args(cache_action("action")),
              [](const Call&, const Application& app, const downloads::CacheAction& action) -> JobReply {
                auto diagnostics = app.diagnostics();
                if (!diagnostics) return std::unexpected(CommandError::from(diagnostics.error()));
                const fs::path directory = diagnostics->paths.cache / "distribution-archives";
                return on_pool(app, [&] { return downloads::apply_cache_action(directory, action); });
              }),
      job_row("download_enqueue", activity("Queue download"),
              args(download_request("request"), arg::text("expectedSha256")),
              [](const Call&, const Application& app, downloads::DownloadRequest request,
                 const std::string& expected) {
                return on_pool(app, [&] {
                  return downloads::enqueue_download_checked(app, std::move(request), expected);
                });
              }),
      job_row("download_recover", activity("Recover download jobs"), args(),
              [](const Call&, const Application& app) {
                return on_pool(app, [&] { return downloads::recover_downloads(app); });
              }),
      job_row("download_retry", activity("Retry download job"), args(arg::text("id")),
              [](const Call&, const Application& app, const std::string& id) {
                return on_pool(app, [&] { return downloads::retry_download(app, id); });
              }),
      job_row("download_cancel", no_activity, args(arg::text("id")),
              [](const Call&, const Application& app, const std::string& id) {
                return on_pool(app, [&] { return downloads::cancel_download(app, id); });
              }),
      job_row("download_run", activity("Run download job"),
              args(arg::optional(arg::text("id")), arg::channel("progress")), run_job),
  };
}

}  // namespace qel::desktop
