// The three update commands of a build without a publisher, through the dispatcher:
// the fixed status, the refusals in their order, and the exclusive activities.
#include "qel/desktop/updater.hpp"

#include "seams.hpp"
#include "shell_fixture.hpp"

namespace qel::desktop {
namespace {

using namespace testing;
using nlohmann::json;

// Compared as text, so the order of the keys and the spacing count too.
constexpr const char* kStatus =
    R"({"enabled":false,"current_version":"0.1.0","reason":"No publisher update endpoint and key were provisioned in this build."})";

Answer update_error(std::string_view message) {
  return CommandError::module(launcher_update_code, std::string(message)).into();
}
Answer lifecycle_error(std::string_view message) {
  return CommandError::module(lifecycle_code, std::string(message)).into();
}

// update_apply with a progress channel whose payloads are counted.
Answer apply(Dispatcher& dispatcher, bool confirmed, std::shared_ptr<std::atomic<int>> sent) {
  Pending pending;
  // Built by hand rather than through call(), because the channel opener has to be set before the
  // dispatch. The `progress` argument stands for channel 1.
  Invoke invoke = make_invoke("update_apply",
                              {{"version", "0.2.0"}, {"confirmed", confirmed}, {"progress", {{"__qelChannel", 1}}}},
                              pending);
  // Whatever channel is asked for, its sink only counts what it is sent. The counter is shared, so
  // it stays valid however long the command keeps the sink.
  invoke.open_channel = [sent](std::uint64_t) { return [sent](std::string) { ++*sent; }; };
  EXPECT_TRUE(dispatcher.dispatch(invoke));
  return pending.get();
}

std::optional<updater::Candidate> pending_update(UpdateState& state) {
  auto locked = state.pending.lock();
  // The first star reaches the guard, the second the optional it protects. A poisoned lock also
  // gives nullopt, so a caller cannot tell it from an empty slot.
  return locked ? **locked : std::nullopt;
}

TEST(Updater, StatusIsFixedWhateverRuns) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands()});
  EXPECT_EQ(call(dispatcher, "update_status"), ok(kStatus));
  {
    auto running = shell.lifecycle().begin("Install engine");
    EXPECT_EQ(call(dispatcher, "update_status"), ok(kStatus));
  }
  // Asked for last, because no activity can begin once the exit is under way.
  ASSERT_TRUE(shell.lifecycle().request_exit());
  EXPECT_EQ(call(dispatcher, "update_status"), ok(kStatus));
}

TEST(Updater, CheckTakesTheExclusiveActivityThenRefusesForWantOfAPublisher) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands()});
  {
    **shell.state->update().pending.lock() = updater::Candidate{"9.9.9"};
    // The slot was filled first so that its clearing can be seen: the check empties it even though
    // it then refuses.
    EXPECT_EQ(call(dispatcher, "update_check"), update_error(updater::unprovisioned_message));
    EXPECT_EQ(pending_update(shell.state->update()), std::nullopt) << "the check drops a pending update";
  }
  // The activity ended with the command: another may begin at once.
  EXPECT_TRUE(shell.lifecycle().begin("Install engine"));
  // The handle from the line above was a temporary, so its activity ended with that statement and
  // nothing is left active.
  EXPECT_EQ(shell.lifecycle().snapshot()->active, std::vector<lifecycle::ActivityStatus>{});

  {
    // Refused while anything else runs, and the other work goes on.
    auto install = shell.lifecycle().begin("Install engine");
    ASSERT_TRUE(install);
    **shell.state->update().pending.lock() = updater::Candidate{"9.9.9"};
    // The install holds the lifecycle, so the check is turned away before it touches the slot, and
    // 9.9.9 is still there afterwards.
    EXPECT_EQ(call(dispatcher, "update_check"), lifecycle_error(lifecycle::exclusive_message));
    EXPECT_EQ(pending_update(shell.state->update()), updater::Candidate{"9.9.9"}) << "refused before the state";
    EXPECT_EQ(shell.lifecycle().snapshot()->active,
              (std::vector<lifecycle::ActivityStatus>{{"Install engine", 1}}));
  }

  ::qel::distribution::testing::poison_first_lock([&] { (void)shell.state->update().pending.lock(); });
  // The error is the updater's and not the lifecycle's, which shows that the activity had been
  // granted before the lock was tried. The next line shows that it was given back on this path as
  // well.
  EXPECT_EQ(call(dispatcher, "update_check"), update_error(poisoned_lock_message));
  EXPECT_TRUE(shell.lifecycle().begin("Install engine")) << "a failed check ends its activity too";

  ASSERT_TRUE(shell.lifecycle().request_exit());
  // Nothing is running by now, yet the message is the same: an exit under way refuses the activity
  // just as other work does.
  EXPECT_EQ(call(dispatcher, "update_check"), lifecycle_error(lifecycle::exclusive_message));
}

TEST(Updater, ApplyNeedsConfirmationBeforeItsActivityAndSendsNoProgress) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands()});
  auto sent = std::make_shared<std::atomic<int>>(0);

  EXPECT_EQ(apply(dispatcher, true, sent), update_error(updater::unprovisioned_message));
  EXPECT_TRUE(shell.lifecycle().begin("Install engine")) << "the activity ended with the command";
  {
    auto install = shell.lifecycle().begin("Install engine");
    // With the install running, the two calls differ only in `confirmed`. The confirmed one gets
    // as far as the activity and is refused there; the unconfirmed one is stopped earlier, so it
    // reports the missing confirmation instead.
    EXPECT_EQ(apply(dispatcher, true, sent), lifecycle_error(lifecycle::exclusive_message));
    EXPECT_EQ(apply(dispatcher, false, sent), update_error(updater::confirmation_required_message));
  }
  ASSERT_TRUE(shell.lifecycle().request_exit());
  EXPECT_EQ(apply(dispatcher, false, sent), update_error(updater::confirmation_required_message))
      << "the confirmation is checked before any activity, even while exiting";
  EXPECT_EQ(apply(dispatcher, true, sent), lifecycle_error(lifecycle::exclusive_message));
  // One counter served all the apply calls above, so zero means that none of them sent progress,
  // whichever refusal it met.
  EXPECT_EQ(*sent, 0);

  // Every argument is read first: without a channel nothing runs.
  EXPECT_EQ(call(dispatcher, "update_apply", {{"version", "0.2.0"}, {"confirmed", true}}),
            rejected(json("invalid args `progress` for command `update_apply`: command update_apply missing "
                          "required key progress")
                         .dump()));
}

}  // namespace
}  // namespace qel::desktop
