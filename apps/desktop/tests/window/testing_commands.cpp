// The program as the real-window tests build it: the product's rows plus a few of
// the tests' own, so that a test can hold a lifecycle activity for as long as it
// likes and can make a command report progress. Nothing else differs from
// qel-launcher.
//
//   window_test_progress {count, progress}: sends `count` payloads {"n": i} from its
//     task thread, answers {"sent": count}, and leaves a thread behind that tries
//     once more, with {"n": "late"}, when `window_test_progress_late` asks;
//   window_test_progress_late {}: asks that thread to send and answers
//     {"late_sent": true} once its send has returned (false if it never did within a
//     minute), so that a page that has both answers knows the late try was made;
//   window_test_hold {}: runs under the activity "Verify engine files" until
//     `window_test_release` is called (or a minute passes), then answers null;
//   window_test_release {}: lets every held call end (main thread).
//   window_test_notify {which}: raises the finished-operation notification named
//     `which` from its task, as the command that owns it would;
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "command_lists.hpp"
#include "qel/core/app/application.hpp"
#include "qel/desktop/notifications.hpp"

namespace qel::desktop::gtk {
namespace {

std::mutex held_mutex;
std::condition_variable held_changed;
bool released = false;

// The late try of the last window_test_progress call: asked for by the page once it
// has the call's answer, so the try surely comes after it.
std::mutex late_mutex;
std::condition_variable late_changed;
bool late_asked = false;
bool late_sent = false;

CommandResult progress(Call&, std::uint64_t count, const ProgressSink& sink) {
  for (std::uint64_t i = 0; i < count; ++i) sink("{\"n\":" + std::to_string(i) + "}");
  {
    std::lock_guard lock(late_mutex);
    late_asked = late_sent = false;
  }
  // A payload after the answer must never reach the page.
  std::thread([sink] {
    std::unique_lock lock(late_mutex);
    if (!late_changed.wait_for(lock, std::chrono::minutes(1), [] { return late_asked; })) return;
    lock.unlock();
    sink("{\"n\":\"late\"}");
    lock.lock();
    late_sent = true;
    late_changed.notify_all();
  }).detach();
  return "{\"sent\":" + std::to_string(count) + "}";
}

CommandResult progress_late(Call&) {
  std::unique_lock lock(late_mutex);
  late_asked = true;
  late_changed.notify_all();
  const bool sent = late_changed.wait_for(lock, std::chrono::minutes(1), [] { return late_sent; });
  return std::string(sent ? "{\"late_sent\":true}" : "{\"late_sent\":false}");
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

CommandResult notify(Call& call, const std::string& which) {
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
  const auto found = raised.find(which);
  if (found == raised.end()) return std::unexpected(CommandError::classified(TaskFailure{"no such notification"}));
  call.state().lifecycle().notify(call.state().host(), found->second.title, found->second.body);
  return null_result();
}

}  // namespace

std::vector<Command> program_commands() {
  std::vector<Command> rows = product_commands();
  rows.push_back(row("window_test_progress", Mode::Task, no_activity,
                     args(arg::unsigned_integer("count"), arg::channel("progress")), progress));
  rows.push_back({"window_test_progress_late", Mode::Task, {}, {}, false, progress_late});
  rows.push_back({"window_test_hold", Mode::Task, {}, "Verify engine files", false, hold});
  rows.push_back({"window_test_release", Mode::Main, {}, {}, false, release});
  rows.push_back(row("window_test_notify", Mode::Task, no_activity, args(arg::text("which")), notify));
  return rows;
}

}  // namespace qel::desktop::gtk
