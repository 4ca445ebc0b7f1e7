// The program as the real-window tests build it: the product's rows plus three of
// the tests' own, so that a test can hold a lifecycle activity for as long as it
// likes and can make a command report progress. Nothing else differs from
// qel-launcher.
//
//   window_test_progress {count, progress}: sends `count` payloads {"n": i} from its
//     task thread, answers {"sent": count}, and tries once more after the answer;
//   window_test_hold {}: runs under the activity "Verify engine files" until
//     `window_test_release` is called (or a minute passes), then answers null;
//   window_test_release {}: lets every held call end (main thread).
//   window_test_notify {which}: raises the finished-operation notification named
//     `which` from its task, as the command that owns it would;
//   window_test_pick {kind}: the path picker's command body on the real chooser.
// And, while the product's table has no `maintenance_snapshot` of its own, a stand-in
// for it that reports the download jobs and the archive cache (and no engines,
// projects or removals), so that the maintenance panel can be driven without it.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <algorithm>

#include "command_lists.hpp"
#include "qel/core/app/application.hpp"
#include "qel/core/app/downloads.hpp"
#include "qel/storage/json.hpp"
#include "qel/desktop/notifications.hpp"
#include "qel/desktop/path_picker.hpp"

namespace qel::desktop::gtk {
namespace {

std::mutex held_mutex;
std::condition_variable held_changed;
bool released = false;

CommandResult progress(Call& call) {
  const std::uint64_t count = call.get<std::uint64_t>("count");
  for (std::uint64_t i = 0; i < count; ++i) call.send_progress("progress", "{\"n\":" + std::to_string(i) + "}");
  // A payload after the answer must never reach the page.
  std::thread([sink = call.get<ProgressSink>("progress")] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink("{\"n\":\"late\"}");
  }).detach();
  return "{\"sent\":" + std::to_string(count) + "}";
}

CommandResult hold(Call&) {
  std::unique_lock lock(held_mutex);
  held_changed.wait_for(lock, std::chrono::minutes(1), [] { return released; });
  return null_result();
}

CommandResult release(Call&) {
  {
    std::lock_guard lock(held_mutex);
    released = true;
  }
  held_changed.notify_all();
  return null_result();
}

CommandResult notify(Call& call) {
  namespace n = notifications;
  static const std::map<std::string, n::Notification, std::less<>> raised{
      {"installation_completed", n::installation_completed},
      {"installation_failed", n::installation_failed},
      {"repair_completed", n::repair_completed},
      {"upgrade_completed", n::upgrade_completed},
      {"download_completed", n::download_completed},
      {"download_failed", n::download_failed},
      {"download_operation_failed", n::download_operation_failed},
  };
  const auto found = raised.find(call.get<std::string>("which"));
  if (found == raised.end()) return std::unexpected(CommandError::classified(TaskFailure{"no such notification"}));
  call.state().lifecycle().notify(call.state().host(), found->second.title, found->second.body);
  return null_result();
}

CommandResult pick(Call& call) {
  auto result = platform::pick_native_path(call.state().host(), call.record<platform::PickKind>("kind"));
  if (!result) return std::unexpected(std::move(result.error()));
  return *result;
}

CommandResult snapshot_stand_in(Call& call) {
  const auto app = call.state().application();
  auto jobs = storage::download_jobs::list(app->store());
  if (!jobs) return std::unexpected(CommandError::classified(jobs.error()));
  std::string cache = "null";
  std::string cache_error = "null";
  auto opened = distribution::DownloadCache::open(core::downloads::archive_cache(*app));
  auto info = opened ? opened->info() : std::unexpected(opened.error());
  if (info)
    cache = distribution::download::to_json(*info, distribution::json::Style::Compact);
  else
    cache_error = nlohmann::json(info.error().display()).dump();
  return R"({"engines":[],"projects":[],"downloads":)" + distribution::record::compact(*jobs) +
         R"(,"removals":[],"cache":)" + cache + R"(,"cache_error":)" + cache_error + "}";
}

}  // namespace

std::vector<Command> program_commands() {
  std::vector<Command> rows = product_commands();
  rows.push_back({"window_test_progress",
                  Mode::Task,
                  {arg::unsigned_integer("count"), arg::channel("progress")},
                  {},
                  false,
                  progress});
  rows.push_back({"window_test_hold", Mode::Task, {}, "Verify engine files", false, hold});
  rows.push_back({"window_test_release", Mode::Main, {}, {}, false, release});
  rows.push_back({"window_test_notify", Mode::Task, {arg::text("which")}, {}, false, notify});
  rows.push_back({"window_test_pick",
                  Mode::Task,
                  {arg::record<platform::PickKind>("kind", platform::read_pick_kind)},
                  {},
                  false,
                  pick});
  if (std::ranges::none_of(rows, [](const Command& row) { return row.name == "maintenance_snapshot"; }))
    rows.push_back({"maintenance_snapshot", Mode::Task, {}, {}, false, snapshot_stand_in});
  return rows;
}

}  // namespace qel::desktop::gtk
