// The lifecycle registry and its four commands: label counts and their order,
// exclusive activities, exit refusals and the notice, preferences, hiding,
// notifications and a poisoned record.
#include <thread>

#include "seams.hpp"
#include "shell_fixture.hpp"

namespace qel::desktop {
namespace {

using namespace testing;
using lifecycle::Activity;
using lifecycle::ActivityStatus;

std::vector<ActivityStatus> active(const lifecycle::Lifecycle& lifecycle) {
  auto status = lifecycle.snapshot();
  EXPECT_TRUE(status);
  return status ? status->active : std::vector<ActivityStatus>{};
}

std::optional<std::string> notice(const lifecycle::Lifecycle& lifecycle) {
  return lifecycle.snapshot()->notice;
}

Activity begun(std::expected<Activity, CommandError> activity) {
  EXPECT_TRUE(activity) << activity.error().message;
  return std::move(*activity);
}

TEST(Lifecycle, CountsPerLabelInByteOrder) {
  lifecycle::Lifecycle lifecycle;
  std::optional<Activity> first = begun(lifecycle.begin("Verify engine files"));
  std::optional<Activity> second = begun(lifecycle.begin("Verify engine files"));
  EXPECT_EQ(active(lifecycle), (std::vector<ActivityStatus>{{"Verify engine files", 2}}));
  first.reset();
  EXPECT_EQ(active(lifecycle), (std::vector<ActivityStatus>{{"Verify engine files", 1}}));
  second.reset();
  EXPECT_TRUE(active(lifecycle).empty());

  // Order of the labels' bytes, never order of start: upper case before lower case,
  // a label before a longer one it is a prefix of.
  std::vector<Activity> running;
  for (std::string_view label : {"Run download job", "Queue download", "Install engine",
                                 "install engine", "Install engine files", "Install engine"})
    running.push_back(begun(lifecycle.begin(label)));
  EXPECT_EQ(active(lifecycle), (std::vector<ActivityStatus>{{"Install engine", 2},
                                                            {"Install engine files", 1},
                                                            {"Queue download", 1},
                                                            {"Run download job", 1},
                                                            {"install engine", 1}}));

  // Moving a guard moves the operation; assigning over one ends the old operation.
  Activity moved = std::move(running.front());
  running.erase(running.begin());
  EXPECT_EQ(active(lifecycle).back(), (ActivityStatus{"install engine", 1}));
  moved = begun(lifecycle.begin("Queue download"));
  EXPECT_EQ(active(lifecycle), (std::vector<ActivityStatus>{{"Install engine", 2},
                                                            {"Install engine files", 1},
                                                            {"Queue download", 2},
                                                            {"install engine", 1}}));
  running.clear();
  EXPECT_EQ(active(lifecycle), (std::vector<ActivityStatus>{{"Queue download", 1}}));
}

std::vector<lifecycle::ActivityRecord> recent(const lifecycle::Lifecycle& lifecycle) {
  auto status = lifecycle.snapshot();
  EXPECT_TRUE(status);
  return status ? status->recent : std::vector<lifecycle::ActivityRecord>{};
}

// A running command's progress line stands in its record as its progress, the last
// one given, and goes when it ends; an ended record of the same command takes none.
TEST(Lifecycle, KeepsTheProgressLineOfWhatRunsUntilItEnds) {
  lifecycle::Lifecycle lifecycle;
  { Activity earlier = begun(lifecycle.begin("Restore or purge engine", "maintenance_removal")); }
  std::optional<Activity> purge = begun(lifecycle.begin("Restore or purge engine", "maintenance_removal"));
  lifecycle.report_progress("maintenance_removal", "first");
  lifecycle.report_progress("maintenance_removal", "second");
  lifecycle.report_progress("maintenance_uninstall", "not this one");
  auto kept = recent(lifecycle);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].progress, std::nullopt);
  EXPECT_EQ(kept[1].progress, (lifecycle::AnswerText{R"({"line":"second"})"}));
  EXPECT_NE(lifecycle.snapshot()->to_json().find(R"("ended":0,"progress":{"line":"second"})"), std::string::npos)
      << lifecycle.snapshot()->to_json();
  purge.reset();
  EXPECT_EQ(recent(lifecycle)[1].progress, std::nullopt);
}

// The session's recent activities: each by its command, running until it ends, then
// with its outcome; the running ones always, the last ended ones up to the bound;
// a result too long to keep as null; a followed command counted in no label.
TEST(Lifecycle, KeepsTheRecentActivitiesWithTheirOutcome) {
  using lifecycle::ActivityRecord;
  using lifecycle::ActivityState;
  using lifecycle::AnswerText;
  lifecycle::Lifecycle lifecycle;
  std::optional<Activity> oldest = begun(lifecycle.begin("Install engine", "distribution_install"));
  // Without a command nothing is kept.
  { Activity unnamed = begun(lifecycle.begin("Queue download")); }
  {
    Activity verify = begun(lifecycle.begin("Verify engine files", "engine_verify"));
    EXPECT_EQ(recent(lifecycle).back(),
              (ActivityRecord{2, "engine_verify", "Verify engine files", ActivityState::running, false, {}, {}, 0, {}}));
    verify.settle(Answer{true, R"({"clean":true})"});
  }
  {
    Activity failing = begun(lifecycle.begin("Change default engine", "engine_default"));
    failing.settle(Answer{false, R"({"code":"storage","message":"locked"})"});
  }
  { Activity abandoned = begun(lifecycle.begin("Unregister engine", "engine_unregister")); }
  {
    Activity large = begun(lifecycle.begin("Verify engine files", "engine_verify"));
    large.settle(Answer{true, "\"" + std::string(lifecycle::kept_result_bytes, 'x') + "\""});
  }
  // A cancel asked for marks what of its command runs, not what ended.
  lifecycle.mark_cancel_requested("distribution_install");
  lifecycle.mark_cancel_requested("engine_verify");
  EXPECT_EQ(recent(lifecycle),
            (std::vector<ActivityRecord>{
                {1, "distribution_install", "Install engine", ActivityState::running, true, {}, {}, 0, {}},
                {2, "engine_verify", "Verify engine files", ActivityState::ended, false, AnswerText{R"({"clean":true})"}, {}, 1, {}},
                {3, "engine_default", "Change default engine", ActivityState::ended, false, {},
                 AnswerText{R"({"code":"storage","message":"locked"})"}, 2, {}},
                {4, "engine_unregister", "Unregister engine", ActivityState::ended, false, {}, {}, 3, {}},
                {5, "engine_verify", "Verify engine files", ActivityState::ended, false, {}, {}, 4, {}}}));

  // The oldest ended ones go beyond the bound; the running one stays however old.
  for (std::size_t i = 0; i < lifecycle::kept_ended; ++i) {
    Activity verify = begun(lifecycle.begin("Verify engine files", "engine_verify"));
    verify.settle(Answer{true, "null"});
  }
  auto kept = recent(lifecycle);
  ASSERT_EQ(kept.size(), lifecycle::kept_ended + 1);
  EXPECT_EQ(kept.front().id, 1u);
  EXPECT_EQ(kept[1].id, 6u);
  EXPECT_EQ(kept.back().id, 5u + lifecycle::kept_ended);
  // What ended last stays, what ended first goes, whenever each began.
  oldest.reset();
  kept = recent(lifecycle);
  ASSERT_EQ(kept.size(), lifecycle::kept_ended);
  EXPECT_EQ(kept.front().id, 1u);
  EXPECT_EQ(kept[1].id, 7u);

  // A followed command is kept but runs in no label: the exit is granted meanwhile.
  Activity save = lifecycle.follow("set_repository_preferences");
  EXPECT_TRUE(active(lifecycle).empty());
  EXPECT_EQ(recent(lifecycle).back(),
            (ActivityRecord{save.id(), "set_repository_preferences", {}, ActivityState::running, false, {}, {}, 0, {}}));
  EXPECT_TRUE(lifecycle.request_exit());
  save.settle(Answer{false, R"({"code":"trust","message":"refused"})"});
  { Activity ended = std::move(save); }
  EXPECT_EQ(recent(lifecycle).back().error, (AnswerText{R"({"code":"trust","message":"refused"})"}));
  EXPECT_TRUE(active(lifecycle).empty());
}

// Each end takes the next end number, in the order of ends whatever the order of
// begins; a snapshot for a caller told up to a number leaves out the outcomes it
// has, and keeps every record with its id, state and end.
TEST(Lifecycle, SendsEachOutcomeOnceToACallerThatSaysWhatItWasTold) {
  using lifecycle::ActivityState;
  using lifecycle::AnswerText;
  lifecycle::Lifecycle lifecycle;
  std::optional<Activity> first = begun(lifecycle.begin("Install engine", "distribution_install"));
  {
    Activity second = begun(lifecycle.begin("Change default engine", "engine_default"));
    second.settle(Answer{false, R"({"code":"storage","message":"locked"})"});
  }
  first->settle(Answer{true, R"({"registry":{"id":9}})"});
  first.reset();
  {
    Activity third = begun(lifecycle.begin("Verify engine files", "engine_verify"));
    third.settle(Answer{true, R"({"clean":true})"});
  }
  std::optional<Activity> running = begun(lifecycle.begin("Verify engine files", "engine_verify"));

  // [told] -> per id: its end number and whether its outcome came.
  for (const auto& [told, expected] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "1:2:outcome 2:1:outcome 3:3:outcome 4:0:none"},
           {1, "1:2:outcome 2:1:none 3:3:outcome 4:0:none"},
           {2, "1:2:none 2:1:none 3:3:outcome 4:0:none"},
           {3, "1:2:none 2:1:none 3:3:none 4:0:none"},
           {99, "1:2:none 2:1:none 3:3:none 4:0:none"},
       }) {
    auto status = lifecycle.snapshot(told);
    ASSERT_TRUE(status);
    std::string seen;
    for (const auto& kept : status->recent) {
      if (!seen.empty()) seen += ' ';
      seen += std::to_string(kept.id) + ':' + std::to_string(kept.ended) + ':' +
              (kept.result || kept.error ? "outcome" : "none");
      EXPECT_EQ(kept.state, kept.ended == 0 ? ActivityState::running : ActivityState::ended);
    }
    EXPECT_EQ(seen, expected) << "told " << told;
  }
  // The record itself keeps every outcome: a caller told nothing gets them all again.
  auto all = lifecycle.snapshot();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->recent[0].result, (AnswerText{R"({"registry":{"id":9}})"}));
  EXPECT_EQ(all->recent[1].error, (AnswerText{R"({"code":"storage","message":"locked"})"}));
  // The JSON carries the end number of each record, 0 for a running one.
  EXPECT_NE(lifecycle.snapshot(3)->to_json().find(
                R"({"id":4,"command":"engine_verify","label":"Verify engine files","state":"running",)"
                R"("cancel_requested":false,"result":null,"error":null,"ended":0})"),
            std::string::npos);
}

// The last progress a running activity reported stays on its record until it ends;
// a payload too long to keep, or for an activity not running, changes nothing.
TEST(Lifecycle, KeepsTheLastProgressOfARunningActivity) {
  using lifecycle::AnswerText;
  lifecycle::Lifecycle lifecycle;
  std::optional<Activity> install = begun(lifecycle.begin("Install engine", "distribution_install"));
  EXPECT_EQ(recent(lifecycle).front().progress, std::nullopt);
  lifecycle.note_progress(install->id(), R"({"phase":"download","received":1,"total":4})");
  lifecycle.note_progress(install->id(), R"({"phase":"download","received":2,"total":4})");
  lifecycle.note_progress(install->id(), std::string(lifecycle::kept_progress_bytes + 1, ' '));
  lifecycle.note_progress(install->id() + 1, R"({"phase":"publish"})");
  EXPECT_EQ(recent(lifecycle).front().progress, (AnswerText{R"({"phase":"download","received":2,"total":4})"}));
  EXPECT_NE(lifecycle.snapshot()->to_json().find(R"("ended":0,"progress":{"phase":"download","received":2,"total":4}})"),
            std::string::npos);
  const std::uint64_t id = install->id();
  install.reset();
  lifecycle.note_progress(id, R"({"phase":"publish"})");
  EXPECT_EQ(recent(lifecycle).front().progress, std::nullopt);
  EXPECT_EQ(lifecycle.snapshot()->to_json().find("progress"), std::string::npos);
}

TEST(Lifecycle, ConcurrentActivitiesBalance) {
  lifecycle::Lifecycle lifecycle;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&lifecycle] {
      for (int i = 0; i < 500; ++i) {
        auto a = lifecycle.begin("Run download job");
        auto b = lifecycle.begin(i % 2 ? "Queue download" : "Run download job");
        ASSERT_TRUE(a && b);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(active(lifecycle).empty());
  EXPECT_TRUE(lifecycle.request_exit());
}

TEST(Lifecycle, ExclusiveActivitiesAndExitRules) {
  const std::string exclusive = "Close or finish active Launcher operations before updating";
  const std::string exiting = "Launcher is exiting or applying an application update";
  lifecycle::Lifecycle lifecycle;
  {
    Activity install = begun(lifecycle.begin("Install engine"));
    auto refused = lifecycle.begin_exclusive("Check Launcher update");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError::module("lifecycle", exclusive));
    // A refused begin leaves the registry as it was.
    EXPECT_EQ(active(lifecycle), (std::vector<ActivityStatus>{{"Install engine", 1}}));
  }
  {
    Activity update = begun(lifecycle.begin_exclusive("Apply Launcher update"));
    EXPECT_TRUE(update.exclusive());
    EXPECT_EQ(active(lifecycle), (std::vector<ActivityStatus>{{"Apply Launcher update", 1}}));
    EXPECT_EQ(lifecycle.begin("Install engine").error(),
              CommandError::module("lifecycle", exiting));
    EXPECT_EQ(lifecycle.begin_exclusive("Check Launcher update").error(),
              CommandError::module("lifecycle", exclusive));
    EXPECT_FALSE(lifecycle.request_exit());
  }
  // The exclusive activity's end reopens the registry (and clears the notice).
  EXPECT_EQ(notice(lifecycle), std::nullopt);
  { Activity check = begun(lifecycle.begin_exclusive("Check Launcher update")); }
  { Activity after = begun(lifecycle.begin("Install engine")); }

  // A granted exit is final.
  EXPECT_TRUE(lifecycle.request_exit());
  EXPECT_EQ(lifecycle.begin("Install engine").error(), CommandError::module("lifecycle", exiting));
  EXPECT_EQ(lifecycle.begin_exclusive("Check Launcher update").error(),
            CommandError::module("lifecycle", exclusive));
  EXPECT_TRUE(lifecycle.request_exit());
  EXPECT_EQ(notice(lifecycle), std::nullopt);
}

TEST(Lifecycle, RefusedQuitSetsTheNoticeUntilBeginOrTheLastEnd) {
  const std::string long_notice =
      "Quit blocked while Launcher operations are active. Wait for completion or cancel a "
      "cancellable download.";
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands()});
  const auto& lifecycle = shell.lifecycle();

  std::optional<Activity> running = begun(lifecycle.begin("Run download job"));
  EXPECT_EQ(
      call(dispatcher, "lifecycle_quit"),
      rejected(
          R"({"code":"lifecycle","message":"Quit blocked while Launcher operations are active"})"));
  EXPECT_EQ(
      call(dispatcher, "lifecycle_status"),
      ok(R"({"active":[{"label":"Run download job","count":1}],"tray_ready":false,"close_to_tray":false,)"
         R"("notifications":false,"notice":")" +
         long_notice + "\",\"recent\":[]}"));
  // A later successful begin clears it.
  { Activity other = begun(lifecycle.begin("Queue download")); }
  EXPECT_EQ(notice(lifecycle), std::nullopt);
  EXPECT_FALSE(lifecycle.request_exit());
  EXPECT_EQ(notice(lifecycle), long_notice);
  // So does the end of the last activity.
  running.reset();
  EXPECT_EQ(notice(lifecycle), std::nullopt);
  EXPECT_TRUE(shell.host->exits.empty());

  EXPECT_EQ(call(dispatcher, "lifecycle_quit"), ok("null"));
  EXPECT_EQ(shell.host->exits, std::vector<int>{0});
  EXPECT_EQ(lifecycle.begin("Queue download").error().message,
            "Launcher is exiting or applying an application update");
}

TEST(Lifecycle, PreferencesNeedTheTrayForCloseToTray) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands()});
  const std::string tray_missing =
      R"({"code":"lifecycle","message":"The system tray is unavailable"})";
  auto status = [](bool tray, bool close, bool notify) {
    return ok(std::string(R"({"active":[],"tray_ready":)") + (tray ? "true" : "false") +
              R"(,"close_to_tray":)" + (close ? "true" : "false") + R"(,"notifications":)" +
              (notify ? "true" : "false") + R"(,"notice":null,"recent":[]})");
  };
  EXPECT_EQ(
      call(dispatcher, "lifecycle_preferences", {{"closeToTray", true}, {"notifications", true}}),
      rejected(tray_missing));
  // Nothing was stored, notifications included.
  EXPECT_EQ(call(dispatcher, "lifecycle_status"), status(false, false, false));
  EXPECT_EQ(
      call(dispatcher, "lifecycle_preferences", {{"closeToTray", false}, {"notifications", true}}),
      status(false, false, true));

  shell.lifecycle().mark_tray_ready();
  EXPECT_EQ(
      call(dispatcher, "lifecycle_preferences", {{"closeToTray", true}, {"notifications", false}}),
      status(true, true, false));

  // The desktop's tray went: closing to it goes with it, and cannot come back until
  // the tray does.
  shell.lifecycle().mark_tray_gone();
  EXPECT_EQ(call(dispatcher, "lifecycle_status"), status(false, false, false));
  EXPECT_EQ(
      call(dispatcher, "lifecycle_preferences", {{"closeToTray", true}, {"notifications", false}}),
      rejected(tray_missing));
  shell.lifecycle().mark_tray_ready();
  EXPECT_EQ(
      call(dispatcher, "lifecycle_preferences", {{"closeToTray", true}, {"notifications", true}}),
      status(true, true, true));
}

TEST(Lifecycle, HideNeedsTheTrayAndTheWindow) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands()});
  EXPECT_EQ(call(dispatcher, "lifecycle_hide"),
            rejected(R"({"code":"lifecycle","message":"The system tray is unavailable"})"));
  EXPECT_EQ(shell.host->hides, 0);

  // With the tray, close-to-tray off: an explicit hide still works.
  shell.lifecycle().mark_tray_ready();
  struct Case {
    std::expected<void, HideError> host;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {{}, ok("null")},
      {std::unexpected(HideError{HideError::Kind::NoWindow, ""}),
       rejected(R"({"code":"lifecycle","message":"Launcher window unavailable"})")},
      {std::unexpected(HideError{HideError::Kind::Failed, "window system said \"no\""}),
       rejected(R"({"code":"lifecycle","message":"window system said \"no\""})")},
  };
  for (const Case& c : cases) {
    shell.host->hide_result = c.host;
    EXPECT_EQ(call(dispatcher, "lifecycle_hide"), c.answer);
  }
  EXPECT_EQ(shell.host->hides, 3);
}

TEST(Lifecycle, NotifiesOnlyWhenSwitchedOnAndLogsAMissingService) {
  CapturedLog log;

  Shell shell;
  const auto& lifecycle = shell.lifecycle();
  lifecycle.notify(*shell.host, "Download completed", "The selected archives have been verified.");
  EXPECT_TRUE(shell.host->notifications.empty());

  ASSERT_TRUE(lifecycle.set_preferences(false, true));
  lifecycle.notify(*shell.host, "Download completed", "The selected archives have been verified.");
  shell.host->notification_result = std::unexpected(std::string("ServiceUnknown"));
  lifecycle.notify(*shell.host, "Installation failed",
                   "Open Launcher to review the installation result.");
  EXPECT_EQ(shell.host->notifications,
            (std::vector<std::string>{
                "Download completed|The selected archives have been verified.",
                "Installation failed|Open Launcher to review the installation result."}));
  EXPECT_EQ(log.records(), std::vector<std::string>{
                               "warning native notification unavailable error=ServiceUnknown"});
}

TEST(Lifecycle, APoisonedRecordRefusesEverythingAndGrantsNoExit) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands()});
  const auto& lifecycle = shell.lifecycle();
  lifecycle.mark_tray_ready();
  std::optional<Activity> running = begun(lifecycle.begin("Install engine"));
  ::qel::distribution::testing::poison_first_lock([&] { (void)lifecycle.snapshot(); });

  const CommandError poisoned =
      CommandError::module("lifecycle", "poisoned lock: another task failed inside");
  EXPECT_EQ(lifecycle.begin("Install engine").error(), poisoned);
  EXPECT_EQ(lifecycle.begin_exclusive("Apply Launcher update").error(), poisoned);
  EXPECT_EQ(lifecycle.snapshot().error(), poisoned);
  running.reset();  // ending does nothing, and does not fail
  EXPECT_FALSE(lifecycle.request_exit());
  ASSERT_TRUE(shell.host->notification_result);
  lifecycle.notify(*shell.host, "t", "b");
  EXPECT_TRUE(shell.host->notifications.empty());

  const Answer poisoned_answer = poisoned.into();
  EXPECT_EQ(call(dispatcher, "lifecycle_status"), poisoned_answer);
  EXPECT_EQ(call(dispatcher, "lifecycle_hide"), poisoned_answer);
  EXPECT_EQ(
      call(dispatcher, "lifecycle_preferences", {{"closeToTray", false}, {"notifications", false}}),
      poisoned_answer);
  EXPECT_EQ(
      call(dispatcher, "lifecycle_quit"),
      rejected(
          R"({"code":"lifecycle","message":"Quit blocked while Launcher operations are active"})"));
  EXPECT_EQ(shell.host->hides, 0);
  EXPECT_TRUE(shell.host->exits.empty());
}

// The session's logout is held off from the first activity's begin to the last one's
// end: one report each way per busy spell, whatever the labels, the exclusive kind,
// refused begins or the threads involved.
TEST(Lifecycle, HoldsOffLogoutFromTheFirstActivityToTheEndOfTheLast) {
  Shell shell;
  const lifecycle::Lifecycle& lifecycle = shell.lifecycle();
  auto inhibits = [&] {
    std::lock_guard lock(shell.host->mutex);
    return shell.host->inhibits;
  };
  EXPECT_TRUE(inhibits().empty());
  {
    std::optional<Activity> first = begun(lifecycle.begin("Install engine"));
    std::optional<Activity> second = begun(lifecycle.begin("Install engine"));
    std::optional<Activity> third = begun(lifecycle.begin("Run download job"));
    EXPECT_EQ(inhibits(), std::vector<bool>{true});
    first.reset();
    second.reset();
    EXPECT_EQ(inhibits(), std::vector<bool>{true});
    third.reset();
    EXPECT_EQ(inhibits(), (std::vector<bool>{true, false}));
  }
  {
    std::optional<Activity> update = begun(lifecycle.begin_exclusive("Apply Launcher update"));
    EXPECT_FALSE(lifecycle.begin("Install engine"));
    EXPECT_FALSE(lifecycle.begin_exclusive("Check Launcher update"));
    EXPECT_EQ(inhibits(), (std::vector<bool>{true, false, true}));
  }
  EXPECT_EQ(inhibits(), (std::vector<bool>{true, false, true, false}));

  // Many threads beginning and ending at once: the reports still alternate and the
  // last one says idle.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&lifecycle] {
      for (int i = 0; i < 200; ++i) (void)lifecycle.begin("Verify engine files");
    });
  for (std::thread& thread : threads) thread.join();
  const std::vector<bool> reports = inhibits();
  ASSERT_GE(reports.size(), 6u);
  for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i], i % 2 == 0) << i;
  EXPECT_FALSE(reports.back());

  // A poisoned record begins nothing and so reports nothing.
  ::qel::distribution::testing::poison_first_lock([&] { (void)lifecycle.snapshot(); });
  EXPECT_FALSE(lifecycle.begin("Install engine"));
  EXPECT_EQ(inhibits().size(), reports.size());
}

TEST(Guarded, AnExceptionInsideTheLockedRegionPoisonsIt) {
  Guarded<int> value(1);
  try {
    auto locked = value.lock();
    ASSERT_TRUE(locked);
    **locked = 2;
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.lock());

  // Unwinding that started before the lock was taken is not the holder's fault.
  Guarded<int> other(1);
  struct LocksWhileUnwinding {
    Guarded<int>& guarded;
    ~LocksWhileUnwinding() { EXPECT_TRUE(guarded.lock()); }
  };
  try {
    LocksWhileUnwinding probe{other};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(other.lock());
}

}  // namespace
}  // namespace qel::desktop
