// The dispatcher over a real table: name matching, argument reading with its exact
// texts, main versus task mode, activities, progress channels and failed handlers.
#include <gtest/gtest-spi.h>

#include <atomic>
#include <condition_variable>

#include "shell_fixture.hpp"

namespace qel::desktop {
namespace {

using namespace testing;
using nlohmann::json;

enum class Tool { Editor, Player };

// The reader behind the record arguments. Matching is exact, so "Editor" is refused like a number
// would be, and the error text returned here becomes the detail after the dispatcher's own
// "invalid args" prefix.
std::expected<Tool, std::string> read_tool(qel::base::json::Value value) {
  if (value.kind() == qel::base::json::Kind::String && value.string() == "editor") return Tool::Editor;
  if (value.kind() == qel::base::json::Kind::String && value.string() == "player") return Tool::Player;
  return std::unexpected(std::string("unknown tool"));
}

// Echoes what it read, so that a test sees the values as the handler got them.
CommandResult echo(const KeyedArgs& call) {
  // This json type keeps its object keys sorted, so the dump begins with count, flag and id
  // whatever the order of the assignments. The expected texts in the tests rely on that order.
  json out;
  out["id"] = call.get<std::int64_t>("id");
  out["count"] = call.get<std::uint64_t>("count");
  out["name"] = call.get<std::string>("name");
  out["path"] = call.get<std::filesystem::path>("path").string();
  out["flag"] = call.get<bool>("flag");
  out["names"] = call.get<std::vector<std::string>>("names");
  out["tool"] = call.get<Tool>("tool") == Tool::Editor ? "editor" : "player";
  // get is for arguments that must be there; find gives a null pointer when an optional one was
  // left out or sent as null, and the echo writes both as null.
  const std::int64_t* installation = call.find<std::int64_t>("installation");
  out["installation"] = installation ? json(*installation) : json(nullptr);
  const Tool* second = call.find<Tool>("second");
  out["second"] = second ? json(*second == Tool::Editor ? "editor" : "player") : json(nullptr);
  return out.dump();
}

std::vector<Command> probe_commands() {
  // The order of the arguments here is a part of the test: they are checked in this order, and the
  // first that fails names the error.
  return {keyed_row("probe", Mode::Main, no_activity,
                    args(arg::integer("id"), arg::unsigned_integer("count"), arg::text("name"),
                         arg::path("path"), arg::boolean("flag"), arg::text_list("names"),
                         arg::record<Tool>("tool", read_tool), arg::optional(arg::integer("installation")),
                         arg::optional(arg::record<Tool>("second", read_tool))),
                    echo)};
}

// A call that passes, for tests to spoil one key at a time. The id is negative and the count is
// 2^64 - 1, the largest unsigned value, so a reader that went through a signed or floating type
// would change them. Both optional arguments are left out.
json valid_probe_args() {
  return {{"id", -3},        {"count", 18446744073709551615ull},
          {"name", "n"},     {"path", "/p q"},
          {"flag", false},   {"names", {"a", "b"}},
          {"tool", "editor"}};
}

TEST(Dispatcher, NamesMatchExactlyByteForByte) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands(), probe_commands()});
  // Taken before any call. Nothing in this test changes the lifecycle, so the one name that
  // matches must answer with this same text.
  const std::string status = shell.lifecycle().snapshot()->to_json();
  struct Case {
    std::string name;
    bool found;
  };
  // The name with a zero byte is 17 long, the 16 characters of lifecycle_status and the zero. A
  // comparison that stopped at the zero would take it for the real command.
  const std::vector<Case> cases = {
      {"lifecycle_status", true},
      {"Lifecycle_status", false},   // capital first letter
      {"lifecycle_status ", false},  // trailing blank
      {"lifecycle_statu", false},    // cut by its last character
      {"LIFECYCLE_STATUS", false},
      {"lifecycle_stat_s", false},  // same length, one byte differs
      {"", false},
      {std::string("lifecycle_status\0", 17), false},
      {"a_name_much_longer_than_every_command_in_the_table", false},
  };
  for (const Case& c : cases) {
    Pending pending;
    Invoke invoke = make_invoke(c.name, json::object(), pending);
    // False means that the dispatcher has no such row and has not answered; the invoke is then
    // still the caller's to resolve.
    const bool handled = dispatcher.dispatch(invoke);
    EXPECT_EQ(handled, c.found) << c.name;
    if (!handled) {
      // Released untouched, so that the shell can answer it.
      EXPECT_EQ(invoke.name, c.name);
      EXPECT_TRUE(invoke.resolve);
    } else {
      EXPECT_EQ(pending.get(), ok(status));
    }
  }
  // The answer for an unknown name is a plain JSON string, not an object with a code, and quotes
  // in the name are escaped in it.
  EXPECT_EQ(command_not_found("Engine_list"), rejected(R"("Command Engine_list not found")"));
  EXPECT_EQ(command_not_found("say \"hi\""), rejected(R"("Command say \"hi\" not found")"));
}

// Each row of the table is one call of probe, compared with its full answer. The helpers keep the
// rows short: with and without spoil the valid call, refused and echoed build the expected text.
TEST(Dispatcher, ReadsArgumentsInTableOrderWithExactTexts) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {probe_commands()});
  auto with = [](std::string key, json value) {
    json args = valid_probe_args();
    args[key] = std::move(value);
    return args;
  };
  auto without = [](std::string key) {
    json args = valid_probe_args();
    args.erase(key);
    return args;
  };
  // The refusal is dumped as a JSON string, so any quotes in the detail are escaped as in the real
  // answer.
  auto refused = [](std::string key, std::string detail) {
    json text = "invalid args `" + key + "` for command `probe`: " + detail;
    return rejected(text.dump());
  };
  // Both parameters are JSON text put in as it is, so a string value brings its own quotes:
  // "\"player\"", but 4 or null without any.
  auto echoed = [](std::string installation, std::string second) {
    return ok(R"({"count":18446744073709551615,"flag":false,"id":-3,"installation":)" +
              installation + R"(,"name":"n","names":["a","b"],"path":"/p q","second":)" + second +
              R"(,"tool":"editor"})");
  };
  json nulls = with("installation", nullptr);
  nulls["second"] = nullptr;
  // Both id and tool are wrong here. The row lists id before tool, so the answer must name id,
  // whatever order the keys have in the call.
  json two_bad = with("tool", 3);
  two_bad["id"] = "x";
  struct Case {
    std::string what;
    json args;
    Answer answer;
  };
  // The edge of the signed range is tested with 9223372036854775808, which is 2^63 and one more
  // than an int64 can hold. It has its own text, since the type is right and only the size is not.
  // Arguments that are an array are not refused as such: they have no member id, so the first
  // required key is reported as missing.
  const std::vector<Case> cases = {
      {"all valid, unknown keys ignored, optionals absent", with("unknown", {1, 2}),
       echoed("null", "null")},
      {"optionals null are none", nulls, echoed("null", "null")},
      {"optional given", with("installation", 4), echoed("4", "null")},
      {"optional record given", with("second", "player"), echoed("null", "\"player\"")},
      {"optional record refused by its reader", with("second", "bogus"),
       refused("second", "unknown tool")},
      {"required absent", without("id"), refused("id", "command probe missing required key id")},
      {"required null", with("flag", nullptr), refused("flag", "a required value is null")},
      {"integer as string", with("id", "7"),
       refused("id", "expected a signed 64-bit integer, found a string")},
      {"integer as float", with("id", 1.5),
       refused("id", "expected a signed 64-bit integer, found a floating-point number")},
      {"integer beyond i64", with("id", 9223372036854775808ull),
       refused("id", "integer out of the signed 64-bit range")},
      {"unsigned negative", with("count", -1),
       refused("count", "expected an unsigned 64-bit integer, found a negative integer")},
      {"unsigned as bool", with("count", true),
       refused("count", "expected an unsigned 64-bit integer, found a boolean")},
      {"text as number", with("name", 5), refused("name", "expected a string, found an integer")},
      {"path as object", with("path", json::object()),
       refused("path", "expected a path string, found an object")},
      {"bool as string", with("flag", "true"),
       refused("flag", "expected a boolean, found a string")},
      {"list element of another type", with("names", {"a", 1}),
       refused("names", "expected a string, found an integer at index 1")},
      {"list as string", with("names", "a"),
       refused("names", "expected an array of strings, found a string")},
      {"record refused by its reader", with("tool", "Editor"), refused("tool", "unknown tool")},
      {"optional of the wrong type", with("installation", "x"),
       refused("installation", "expected a signed 64-bit integer, found a string")},
      {"the first failing argument in table order wins", two_bad,
       refused("id", "expected a signed 64-bit integer, found a string")},
      {"arguments not an object", json::array({1}),
       refused("id", "command probe missing required key id")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(dispatcher, "probe", c.args), c.answer) << c.what;
}

// The same refusals through the real shell table, which shows that its rows declare their
// arguments and do not leave the checking to the handlers.
TEST(Dispatcher, ShellCommandsRefuseUnreadableArguments) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands()});
  EXPECT_EQ(
      call(dispatcher, "activation_acknowledge", {{"id", -1}}),
      rejected(
          R"("invalid args `id` for command `activation_acknowledge`: expected an unsigned 64-bit integer, found a negative integer")"));
  EXPECT_EQ(
      call(dispatcher, "activation_acknowledge", json::object()),
      rejected(
          R"("invalid args `id` for command `activation_acknowledge`: command activation_acknowledge missing required key id")"));
  // closeToTray is given and valid, so the refusal must name the second key, which is absent.
  EXPECT_EQ(
      call(dispatcher, "lifecycle_preferences", {{"closeToTray", false}}),
      rejected(
          R"("invalid args `notifications` for command `lifecycle_preferences`: command lifecycle_preferences missing required key notifications")"));
  // A readable id gets through to the handler. Its false is a successful answer, unlike the
  // refusals above.
  EXPECT_EQ(call(dispatcher, "activation_acknowledge", {{"id", 1}}), ok("false"));
}

// A gate that a test opens once it has seen what it wants to see.
struct Gate {
  // Set once per test; a second set_value would throw.
  std::promise<void> open;
  // Built from the promise above, which must therefore be declared first. It is a shared future
  // because several handlers may wait on one gate, and a single set_value lets them all go.
  std::shared_future<void> opened = open.get_future().share();
};

// The task is held at a gate while the test looks at it, so the checks do not depend on timing:
// the task cannot finish before the gate is opened near the end.
TEST(Dispatcher, TaskCommandsRunOffTheCallersThreadAndMainCommandsOnIt) {
  Shell shell;
  // Building the rows from a braced list copies them with their handlers, and a promise cannot be
  // copied. The handlers therefore hold it through a shared pointer.
  auto gate = std::make_shared<Gate>();
  auto task_thread = std::make_shared<std::promise<std::thread::id>>();
  // Starts as the id of no thread, so the comparison below also fails if the handler never ran.
  std::thread::id main_thread;
  // A row written out by hand gives the name, the mode, the arguments, the label of its activity,
  // a flag and the handler. Empty braces for the label mean that the call begins no activity.
  std::vector<Command> rows = {
      {"slow_task",
       Mode::Task,
       {},
       {},
       false,
       [gate, task_thread](Call&) -> CommandResult {
         // Reported before the wait. The other way round the test would hang: it waits for this id
         // before it opens the gate.
         task_thread->set_value(std::this_thread::get_id());
         gate->opened.wait();
         return std::string("1");
       }},
      {"main_probe",
       Mode::Main,
       {},
       {},
       false,
       [&main_thread](Call&) -> CommandResult {
         main_thread = std::this_thread::get_id();
         return std::string("2");
       }},
  };
  Dispatcher dispatcher(shell.state, {rows});

  Pending slow;
  Invoke invoke = make_invoke("slow_task", json::object(), slow);
  ASSERT_TRUE(dispatcher.dispatch(invoke));
  // dispatch has returned while the task is still held at the gate.
  const std::thread::id ran_on = task_thread->get_future().get();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // A wait of zero only asks for the state: timeout means that no answer has been given yet.
  EXPECT_EQ(slow.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // A main command answers inside dispatch, on this thread, while the task waits.
  Pending quick;
  Invoke main_invoke = make_invoke("main_probe", json::object(), quick);
  ASSERT_TRUE(dispatcher.dispatch(main_invoke));
  // Checked before get, so that a main command that had not answered inside dispatch fails here
  // and does not block the test.
  ASSERT_EQ(quick.future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(quick.future.get(), ok("2"));
  EXPECT_EQ(main_thread, std::this_thread::get_id());

  gate->open.set_value();
  EXPECT_EQ(slow.get(), ok("1"));
}

// Two calls of the same row, told apart by their argument: the first waits at the gate, the second
// returns at once.
TEST(Dispatcher, CallsOfOneTaskCommandRunConcurrently) {
  Shell shell;
  auto gate = std::make_shared<Gate>();
  std::vector<Command> rows = {
      keyed_row("maybe_wait", Mode::Task, no_activity, args(arg::boolean("wait")),
                [gate](const KeyedArgs& call) -> CommandResult {
                  // Calls that do not wait never touch the gate, so one handler can serve as both
                  // the slow and the quick call.
                  if (call.get<bool>("wait")) gate->opened.wait();
                  return std::string(call.get<bool>("wait") ? "\"waited\"" : "\"quick\"");
                }),
  };
  Dispatcher dispatcher(shell.state, {rows}, 2);
  Pending held;
  Invoke first = make_invoke("maybe_wait", {{"wait", true}}, held);
  ASSERT_TRUE(dispatcher.dispatch(first));
  // The later call answers while the earlier one still runs.
  EXPECT_EQ(call(dispatcher, "maybe_wait", {{"wait", false}}), ok("\"quick\""));
  // The quick answer alone would not show an overlap, as the first call might have ended before
  // it. That the first is still unanswered does.
  EXPECT_EQ(held.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate->open.set_value();
  EXPECT_EQ(held.get(), ok("\"waited\""));
}

// Twenty long commands (more than the pool's first threads) waiting at once leave
// short task commands, such as the page's polls, answered meanwhile.
TEST(Dispatcher, LongCommandsDoNotKeepShortOnesWaiting) {
  Shell shell;
  auto gate = std::make_shared<Gate>();
  // Counts the handlers that have begun. It is atomic because they add to it from different
  // threads at the same time.
  auto waiting = std::make_shared<std::atomic<int>>(0);
  std::vector<Command> rows = {
      {"long_wait", Mode::Task, {}, "Run download job", false,
       [gate, waiting](Call&) -> CommandResult {
         // Counted before the wait, so the number is that of handlers running and held at the
         // gate, not of handlers that have finished.
         ++*waiting;
         gate->opened.wait();
         return null_result();
       }},
      {"short_poll", Mode::Task, {}, {}, false, [](Call&) -> CommandResult { return std::string("\"polled\""); }},
  };
  Dispatcher dispatcher(shell.state, {shell_commands(), rows});
  constexpr int kLong = 20;
  // With no more calls than default threads each would get a thread at once and the test would
  // show nothing. Raising the default to 20 or more stops the build here.
  static_assert(kLong > Dispatcher::default_task_threads);
  std::vector<Pending> held(kLong);
  for (Pending& pending : held) {
    Invoke invoke = make_invoke("long_wait", json::object(), pending);
    ASSERT_TRUE(dispatcher.dispatch(invoke));
  }
  // Every long one runs at once, none is queued behind the others (bounded wait).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Looks once a millisecond for up to 30 seconds. If some calls stay queued the loop ends and the
  // count below fails, in place of a test that never returns.
  while (waiting->load() < kLong && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(waiting->load(), kLong);
  EXPECT_EQ(call(dispatcher, "short_poll"), ok("\"polled\""));
  const Answer status = call(dispatcher, "lifecycle_status");
  ASSERT_TRUE(status.ok);
  // Activities with the same label are shown as one entry with a count, so the twenty calls give
  // one entry and not twenty. The short poll has no label and does not appear.
  EXPECT_EQ(json::parse(status.json)["active"],
            json::parse(R"([{"label":"Run download job","count":20}])"));
  gate->open.set_value();
  for (Pending& pending : held) EXPECT_EQ(pending.get(), ok("null"));
}

// Follows one labelled command through refusal, running and end, and compares the lifecycle status
// after each step.
TEST(Dispatcher, ActivitiesSpanTheCommandAndRefusedArgumentsOpenNone) {
  Shell shell;
  auto gate = std::make_shared<Gate>();
  // Lets the test wait until the handler is running. It can be set once, which is enough as the
  // refused call must not reach the handler.
  auto started = std::make_shared<std::promise<void>>();
  // Captured by reference, so it is declared before the dispatcher and outlives it.
  std::atomic<int> ran{0};
  std::vector<Command> rows = {
      {"install_probe",
       Mode::Task,
       {arg::integer("id")},
       "Install engine",
       false,
       [gate, started, &ran](Call&) -> CommandResult {
         ++ran;
         started->set_value();
         gate->opened.wait();
         return null_result();
       }},
  };
  Dispatcher dispatcher(shell.state, {shell_commands(), rows});

  // The id is a string where the row wants an integer, so the call ends before an activity is
  // opened.
  EXPECT_EQ(
      call(dispatcher, "install_probe", {{"id", "1"}}),
      rejected(
          R"("invalid args `id` for command `install_probe`: expected a signed 64-bit integer, found a string")"));
  EXPECT_EQ(ran, 0);
  // The status text of an idle shell up to its list of recent calls, which each use adds. The list
  // is empty after the refused call, and the accepted call below gets id 1, so a refusal takes no
  // number either.
  const std::string idle =
      R"({"active":[],"tray_ready":false,"close_to_tray":false,"notifications":false,"notice":null,)";
  EXPECT_EQ(call(dispatcher, "lifecycle_status"), ok(idle + R"("recent":[]})"));

  Pending install;
  Invoke invoke = make_invoke("install_probe", {{"id", 1}}, install);
  ASSERT_TRUE(dispatcher.dispatch(invoke));
  // Without this wait the status could be read before the task has begun.
  started->get_future().get();
  EXPECT_EQ(
      call(dispatcher, "lifecycle_status"),
      ok(R"({"active":[{"label":"Install engine","count":1}],"tray_ready":false,"close_to_tray":false,)"
         R"("notifications":false,"notice":null,"recent":[{"id":1,"command":"install_probe",)"
         R"("label":"Install engine","state":"running","cancel_requested":false,"progress":null,"result":null,"error":null}]})"));
  // A running activity blocks quitting. The check after it makes sure that the refusal came before
  // the host was told to exit, not after.
  EXPECT_EQ(
      call(dispatcher, "lifecycle_quit"),
      rejected(
          R"({"code":"lifecycle","message":"Quit blocked while Launcher operations are active"})"));
  EXPECT_TRUE(shell.host->exits.empty());

  gate->open.set_value();
  EXPECT_EQ(install.get(), ok("null"));
  // The activity ended with the command, and its end cleared the notice; the session
  // keeps how it ended.
  EXPECT_EQ(call(dispatcher, "lifecycle_status"),
            ok(idle + R"("recent":[{"id":1,"command":"install_probe","label":"Install engine",)"
                      R"("state":"ended","cancel_requested":false,"progress":null,"result":null,"error":null}]})"));
  // The same command goes through once the activity has ended, and the host gets exactly one exit,
  // with code 0.
  EXPECT_EQ(call(dispatcher, "lifecycle_quit"), ok("null"));
  EXPECT_EQ(shell.host->exits, std::vector<int>{0});
}

// Each call within an activity, and each of a followed row, is kept for the session
// with the answer it gave: the result, the error (also of a handler that threw), in
// the order the calls began; a refused begin keeps nothing.
TEST(Dispatcher, TheSessionKeepsHowEachActivityEnded) {
  // The five rows cover a result, a returned error, a thrown error, a followed row without a label
  // and a row that is neither labelled nor followed.
  Shell shell;
  std::vector<Command> rows = {
      {"verify_probe", Mode::Task, {}, "Verify engine files", false,
       [](Call&) -> CommandResult { return std::string(R"({"clean":false,"issues":["a"]})"); }},
      {"failing_probe", Mode::Task, {}, "Change default engine", false,
       [](Call&) -> CommandResult { return std::unexpected(CommandError::module("platform", "held")); }},
      {"throwing_probe", Mode::Task, {}, "Unregister engine", false,
       [](Call&) -> CommandResult { throw std::runtime_error("gone"); }},
      {"save_probe", Mode::Task, {}, {}, false, [](Call&) -> CommandResult { return null_result(); }},
      {"quiet_probe", Mode::Task, {}, {}, false, [](Call&) -> CommandResult { return null_result(); }},
  };
  // Row 3 is save_probe, counted from zero, so the order of the list above matters. Being followed
  // puts it in the session's list though it has no label; its label is then null. quiet_probe
  // after it differs in this flag alone and must be absent.
  rows[3].followed = true;
  Dispatcher dispatcher(shell.state, {shell_commands(), rows});
  EXPECT_EQ(call(dispatcher, "verify_probe"), ok(R"({"clean":false,"issues":["a"]})"));
  EXPECT_FALSE(call(dispatcher, "failing_probe").ok);
  EXPECT_FALSE(call(dispatcher, "throwing_probe").ok);
  EXPECT_EQ(call(dispatcher, "save_probe"), ok("null"));
  EXPECT_EQ(call(dispatcher, "quiet_probe"), ok("null"));
  {
    // Holds the exclusive activity for the length of this block. While it lasts verify_probe
    // cannot begin its own, and the refused call must not show up as a second verify_probe below.
    auto update = shell.lifecycle().begin_exclusive("Apply Launcher update");
    ASSERT_TRUE(update);
    EXPECT_FALSE(call(dispatcher, "verify_probe").ok);
  }
  const Answer status = call(dispatcher, "lifecycle_status");
  ASSERT_TRUE(status.ok);
  // The ordered type keeps keys as they were written, so the comparison also fails when a record's
  // keys change their order.
  const auto recent = nlohmann::ordered_json::parse(status.json)["recent"];
  // Ids 1 to 4 follow the calls. The thrown "gone" is kept in the form in which it was answered,
  // with code internal and the text "background task failed: gone".
  EXPECT_EQ(recent, nlohmann::ordered_json::parse(
                        R"([{"id":1,"command":"verify_probe","label":"Verify engine files","state":"ended",)"
                        R"("cancel_requested":false,"progress":null,"result":{"clean":false,"issues":["a"]},"error":null},)"
                        R"({"id":2,"command":"failing_probe","label":"Change default engine","state":"ended",)"
                        R"("cancel_requested":false,"progress":null,"result":null,"error":{"code":"platform","message":"held"}},)"
                        R"({"id":3,"command":"throwing_probe","label":"Unregister engine","state":"ended",)"
                        R"("cancel_requested":false,"progress":null,"result":null,"error":{"code":"internal","message":"background task failed: gone"}},)"
                        R"({"id":4,"command":"save_probe","label":null,"state":"ended","cancel_requested":false,"progress":null,"result":null,"error":null}])"))
      << status.json;
}

// Opening the channel, each progress event and the answer are written to one list, so their order
// can be compared as a whole.
TEST(Dispatcher, ProgressReachesTheChannelOnlyBeforeTheAnswer) {
  Shell shell;
  // The handler runs on a task thread and its events are recorded from there, so the list needs a
  // lock.
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  // Carries the handler's sink out to the test, which uses it after the answer has been given.
  auto leftover = std::make_shared<std::promise<ProgressSink>>();
  std::vector<Command> rows = {
      keyed_row("progress_probe", Mode::Task, no_activity, args(arg::text("name"), arg::channel("progress")),
                [leftover](const KeyedArgs& call) -> CommandResult {
                  // Sends "0", "1" and "2" before the return, so all three must be in the list
                  // ahead of the answer.
                  for (int i = 0; i < 3; ++i) call.send_progress("progress", std::to_string(i));
                  leftover->set_value(call.get<ProgressSink>("progress"));
                  return std::string("\"done\"");
                }),
      keyed_row("optional_progress", Mode::Main, no_activity, args(arg::optional(arg::channel("progress"))),
                [](const KeyedArgs& call) -> CommandResult {
                  // The call below leaves the optional channel out. Sending to it must then do
                  // nothing, so a handler need not ask first whether it was given.
                  call.send_progress("progress", "ignored");
                  return null_result();
                }),
  };
  Dispatcher dispatcher(shell.state, {rows});

  Pending pending;
  Invoke invoke =
      make_invoke("progress_probe",
                  {{"name", "x"}, {"progress", json::object({{"__qelChannel", 7}})}}, pending);
  // Replaces the opener of the helper's invoke. The id in the call is 7, so the first event must
  // be "open 7", and the sink returned here marks what passes through it.
  invoke.open_channel = [&](std::uint64_t id) -> ProgressSink {
    record("open " + std::to_string(id));
    return [&record](std::string json) { record("progress " + json); };
  };
  // The event is recorded before the promise is set. In the other order the test thread could wake
  // from pending.get() and compare the list before the answer is in it.
  invoke.resolve = [&, promise = pending.promise](Answer answer) {
    record("answer " + answer.json);
    promise->set_value(std::move(answer));
  };
  ASSERT_TRUE(dispatcher.dispatch(invoke));
  EXPECT_EQ(pending.get(), ok("\"done\""));
  // A sink kept past the answer delivers nothing.
  auto kept = leftover->get_future();
  // The handler gives the sink away before it returns, so it must be there once the answer has
  // come. Asking without waiting turns a missing sink into a failure and not a hang.
  ASSERT_EQ(kept.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  kept.get()("late");
  // There is no "progress late" at the end: the call through the kept sink did not reach the
  // recorder.
  EXPECT_EQ(events, (std::vector<std::string>{"open 7", "progress 0", "progress 1", "progress 2",
                                              "answer \"done\""}));

  // Zero, a negative number, a number as a string, another key and a bare number: each is refused
  // with the same text, as the id must be a positive integer under that one key.
  for (const json& channel :
       {json::object({{"__qelChannel", 0}}), json::object({{"__qelChannel", -2}}),
        json::object({{"__qelChannel", "1"}}), json::object({{"channel", 1}}), json(5)}) {
    EXPECT_EQ(
        call(dispatcher, "progress_probe", {{"name", "x"}, {"progress", channel}}),
        rejected(
            R"("invalid args `progress` for command `progress_probe`: expected a progress channel {\"__qelChannel\": <positive integer>}")"))
        << channel;
  }
  // A channel that is left out altogether gets the general text for a missing key, not the one
  // about the channel's form.
  EXPECT_EQ(
      call(dispatcher, "progress_probe", {{"name", "x"}}),
      rejected(
          R"("invalid args `progress` for command `progress_probe`: command progress_probe missing required key progress")"));
  EXPECT_EQ(call(dispatcher, "optional_progress"), ok("null"));
}

// An exception must not leave dispatch or a task thread; it becomes a rejected answer with code
// internal. Both modes are tried, since a main handler runs inside the caller's own call.
TEST(Dispatcher, AHandlerThatThrowsIsAnsweredAsAFailedTask) {
  Shell shell;
  std::vector<Command> rows = {
      {"throws_task",
       Mode::Task,
       {},
       {},
       false,
       [](Call&) -> CommandResult { throw std::runtime_error("boom"); }},
      {"throws_main", Mode::Main, {}, {}, false, [](Call&) -> CommandResult { throw 5; }},
      keyed_row("wrong_key", Mode::Main, no_activity, args(),
                [](const KeyedArgs& call) -> CommandResult { return call.get<std::string>("id"); }),
  };
  Dispatcher dispatcher(shell.state, {rows});
  EXPECT_EQ(call(dispatcher, "throws_task"),
            rejected(R"({"code":"internal","message":"background task failed: boom"})"));
  // The handler throws the number 5, which is no std::exception and has no text to quote, so a
  // fixed one stands in its place.
  EXPECT_EQ(call(dispatcher, "throws_main"),
            rejected(R"({"code":"internal","message":"background task failed: unknown failure"})"));
  // The handler asks for an argument that its row does not declare. The error names the command
  // and the key, so the mistaken row can be found.
  EXPECT_EQ(
      call(dispatcher, "wrong_key"),
      rejected(
          R"({"code":"internal","message":"background task failed: command wrong_key has no argument id"})"));
}

// A result the handler could not write is the shell's failure: a JSON string, in
// both modes, and the text reaches the page as valid JSON even when it quotes bytes.
TEST(Dispatcher, AnUnwritableResultIsRejectedWithItsTextAlone) {
  Shell shell;
  // Makes a handler that owns a copy of the text and returns it as an unwritable result, so both
  // modes can share it.
  const auto unwritable = [](std::string text) {
    return [text](Call&) -> CommandResult { return std::unexpected(UnwritableResult{text}); };
  };
  std::vector<Command> rows = {
      {"unwritable_main", Mode::Main, {}, {}, false, unwritable("path contains invalid UTF-8 characters")},
      {"unwritable_task", Mode::Task, {}, {}, false, unwritable("bad byte \xff")},
  };
  Dispatcher dispatcher(shell.state, {rows});
  EXPECT_EQ(call(dispatcher, "unwritable_main"), rejected(R"("path contains invalid UTF-8 characters")"));
  // The byte 0xff never occurs in UTF-8, and the parser throws on it in a string. That the answer
  // can be parsed therefore shows the byte was replaced or escaped; the exact text is left open.
  const Answer task = call(dispatcher, "unwritable_task");
  ASSERT_FALSE(task.ok);
  EXPECT_TRUE(json::parse(task.json).is_string()) << task.json;
}

// Rows built by `row`: the handler gets the arguments typed, and the dispatcher
// begins the row's activity itself, only when its condition holds, and answers a
// refusal without running the handler.
TEST(Dispatcher, TypedRowsAndTheActivitiesTheDispatcherBegins) {
  // The handlers report the activities they see while they run, which shows whether the dispatcher
  // began one before calling them.
  Shell shell;
  // A plain int is enough: both rows are main commands and run on this thread, inside the call.
  int ran = 0;
  // Reads the lifecycle anew each time. Used inside a handler it shows the activities during the
  // call, used by the test those that remain after it.
  auto active = [&shell] {
    return nlohmann::ordered_json::parse(shell.lifecycle().snapshot()->to_json())["active"];
  };
  // After the call come the arguments in the order of the row, each in its own type. A required
  // one arrives as a plain value, an optional one as a std::optional that is empty when it was
  // absent or null.
  auto echo_typed = [&](Call&, const std::string& id, std::optional<std::string> confirmed,
                        std::optional<Tool> tool, const std::vector<std::string>& names) -> CommandResult {
    ++ran;
    nlohmann::ordered_json out;
    out["id"] = id;
    out["confirmed"] = confirmed ? json(*confirmed) : json(nullptr);
    out["tool"] = tool ? json(*tool == Tool::Editor ? "editor" : "player") : json(nullptr);
    out["names"] = names;
    out["active"] = active();
    return out.dump();
  };
  // The first row begins its activity only if confirmed is given, and null counts as not given.
  // The second has no condition and takes the lifecycle exclusively.
  std::vector<Command> rows = {
      row("apply_probe", Mode::Main, activity("Install plugin packages").when_given("confirmed"),
          args(arg::text("id"), arg::optional(arg::text("confirmed")),
               arg::optional(arg::record<Tool>("tool", read_tool)), arg::text_list("names")),
          echo_typed),
      row("update_probe", Mode::Main, exclusive_activity("Apply Launcher update"), args(),
          [&](Call&) -> CommandResult {
            ++ran;
            return active().dump();
          }),
  };
  Dispatcher dispatcher(shell.state, {rows});

  // The plan-only call runs without the activity, the confirmed one within it.
  EXPECT_EQ(call(dispatcher, "apply_probe", {{"id", "a"}, {"confirmed", nullptr}, {"names", json::array()}}),
            ok(R"({"id":"a","confirmed":null,"tool":null,"names":[],"active":[]})"));
  // The value "f1" has no meaning to the dispatcher; that the argument is there is enough to begin
  // the activity.
  EXPECT_EQ(call(dispatcher, "apply_probe",
                 {{"id", "a"}, {"confirmed", "f1"}, {"tool", "player"}, {"names", {"x"}}}),
            ok(R"({"id":"a","confirmed":"f1","tool":"player","names":["x"],)"
               R"("active":[{"label":"Install plugin packages","count":1}]})"));
  EXPECT_EQ(call(dispatcher, "update_probe"), ok(R"([{"label":"Apply Launcher update","count":1}])"));
  EXPECT_EQ(active(), nlohmann::ordered_json::array()) << "each activity ended with its call";
  EXPECT_EQ(
      call(dispatcher, "apply_probe", {{"id", 1}}),
      rejected(R"("invalid args `id` for command `apply_probe`: expected a string, found an integer")"));
  // Two calls of apply_probe and one of update_probe have run by now. The one with a number for
  // its id was refused before the handler.
  EXPECT_EQ(ran, 3);

  // Once exiting, a call that needs its activity is refused before its handler runs;
  // one that needs none still runs.
  ASSERT_TRUE(shell.lifecycle().request_exit());
  // Takes the lifecycle's own message constants, so the test follows a change of their wording.
  auto refused = [](std::string_view message) {
    return rejected(R"({"code":"lifecycle","message":")" + std::string(message) + R"("})");
  };
  // The two refusals differ: an exclusive activity that cannot begin has its own message, while an
  // ordinary one says that the shell is exiting.
  EXPECT_EQ(call(dispatcher, "update_probe"), refused(lifecycle::exclusive_message));
  EXPECT_EQ(call(dispatcher, "apply_probe", {{"id", "a"}, {"confirmed", "f1"}, {"names", json::array()}}),
            refused(lifecycle::exiting_message));
  // Still 3 from before the exit, so neither refused call reached its handler.
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(call(dispatcher, "apply_probe", {{"id", "a"}, {"names", json::array()}}),
            ok(R"({"id":"a","confirmed":null,"tool":null,"names":[],"active":[]})"));
}

// The tests hold every answer against the answer its row names, so that the keys the
// page's contract test knows are the keys a command writes: a key the row does not
// name, at any depth, one it requires left out, a list for one record and a record
// for a plain value each fail the test that made the call.
TEST(Dispatcher, TestsHoldAnswersAgainstTheAnswerTheirRowNames) {
  // The handler returns its argument as the result. Each call can thus choose what the command
  // answers, right or wrong, without a row for every shape.
  Shell shell;
  const auto echo_answer = [](Call&, const std::string& text) -> CommandResult { return text; };
  // The same handler under three declared answers: one record, a list of records and a plain
  // value.
  std::vector<Command> rows = {
      answers<lifecycle::LifecycleStatus>(
          row("status_probe", Mode::Main, no_activity, args(arg::text("answer")), echo_answer)),
      answers<std::vector<lifecycle::LifecycleStatus>>(
          row("statuses_probe", Mode::Main, no_activity, args(arg::text("answer")), echo_answer)),
      answers<void>(row("plain_probe", Mode::Main, no_activity, args(arg::text("answer")), echo_answer)),
  };
  Dispatcher dispatcher(shell.state, {rows});
  const std::string status =
      R"({"active":[{"label":"Install engine","count":1}],"tray_ready":false,"close_to_tray":false,)"
      R"("notifications":false,"notice":null,"recent":[]})";
  // Answers that fit their rows come back unchanged and add no test failure.
  EXPECT_EQ(call(dispatcher, "status_probe", {{"answer", status}}), ok(status));
  EXPECT_EQ(call(dispatcher, "statuses_probe", {{"answer", "[" + status + "]"}}), ok("[" + status + "]"));
  EXPECT_EQ(call(dispatcher, "plain_probe", {{"answer", "null"}}), ok("null"));

  // This text has no notice either, yet one failure is expected, the one for hidden. A key that
  // may be null can be left out, while tray_ready further down cannot.
  const std::string extra = R"({"active":[],"tray_ready":false,"close_to_tray":false,"notifications":false,"recent":[],"hidden":1})";
  // The macro catches the failure raised by the call and passes only if there is exactly one and
  // its text contains the given part. It catches failures of the current thread, which fits here
  // as these are main commands.
  EXPECT_NONFATAL_FAILURE(call(dispatcher, "status_probe", {{"answer", extra}}),
                          "status_probe: answer: hidden is not a key of the row's answer");
  const std::string nested = R"({"active":[{"label":"x","count":1,"labels":[]}],"tray_ready":false,)"
                             R"("close_to_tray":false,"notifications":false,"recent":[]})";
  // The path in the text, answer.active[0], shows that the check goes into lists and names the
  // element at fault.
  EXPECT_NONFATAL_FAILURE(call(dispatcher, "status_probe", {{"answer", nested}}),
                          "status_probe: answer.active[0]: labels is not a key of the row's answer");
  EXPECT_NONFATAL_FAILURE(call(dispatcher, "status_probe", {{"answer", R"({"active":[],"close_to_tray":false,"notifications":false,"recent":[]})"}}),
                          "status_probe: answer: the row's answer requires tray_ready");
  // The one record would be a correct element of the list, but it is not in an array. The next
  // check is the reverse, a list for a row that names one record.
  EXPECT_NONFATAL_FAILURE(call(dispatcher, "statuses_probe", {{"answer", status}}), "statuses_probe: the row names a list");
  EXPECT_NONFATAL_FAILURE(call(dispatcher, "status_probe", {{"answer", "[" + status + "]"}}),
                          "status_probe: the row names one record");
  EXPECT_NONFATAL_FAILURE(call(dispatcher, "plain_probe", {{"answer", status}}), "plain_probe: the row names a plain answer");
}

// The row is checked when the dispatcher is built, so a mistake in a table shows at start and not
// at the first call. Here the condition names id, which the row requires: it would hold on each
// call that passes.
TEST(DispatcherDeathTest, AnActivityOnAnArgumentThatIsNotOptionalEndsTheStart) {
  Shell shell;
  auto handler = [](Call&, const std::string&) { return null_result(); };
  std::vector<Command> rows = {
      row("apply_probe", Mode::Main, activity("Install plugin packages").when_given("id"),
          args(arg::text("id")), handler)};
  // The statement runs in a child process, which must end with this text on its error output; the
  // test process itself goes on.
  EXPECT_DEATH(Dispatcher(shell.state, {rows}),
               "command apply_probe begins its activity on an argument that is not one of its optional ones");
}

TEST(DispatcherDeathTest, ANameGivenTwiceEndsTheStart) {
  // The same table is passed twice, so the names clash between two tables and not within one.
  // Lookup is by name alone, and a second row of the same name would leave open which one is
  // meant.
  Shell shell;
  EXPECT_DEATH(Dispatcher(shell.state, {shell_commands(), shell_commands()}),
               "command lifecycle_quit is in the command table twice");
}

// The page's text is read once, by the strict reader: a key given twice, a value
// nested too deep or anything after the object never becomes an invoke.
TEST(Arguments, AreReadByTheStrictReader) {
  // The brackets are 70 deep and closed evenly, so the depth is the one thing wrong with that
  // text. In the last text a complete object is followed by a second one, which must not be
  // dropped in silence.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"id":1,"id":2})", "duplicate JSON key: id"},
           {std::string(70, '[') + std::string(70, ']'), "JSON nesting limit exceeded"},
           {R"({"id":1} {})", "trailing characters"}}) {
    const auto read = Arguments::read(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
  // A valid text for the accessors: a present key gives its value, and an absent key or a member
  // of a number gives nothing rather than an error.
  const auto read = Arguments::read(R"({"names":["a","b"],"id":7})");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->member("id"));
  EXPECT_EQ(read->member("id")->value().u64(), 7u);
  EXPECT_FALSE(read->member("absent"));
  EXPECT_FALSE(read->member("id")->member("id")) << "a number has no members";
  // Arguments made without a text are an empty object, so a command called without any is read
  // like one called with {}.
  EXPECT_EQ(Arguments().value().kind(), qel::base::json::Kind::Object);
  EXPECT_EQ(Arguments().value().size(), 0u);
}

}  // namespace
}  // namespace qel::desktop
