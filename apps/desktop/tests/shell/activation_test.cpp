// The activation inbox: one argument's destination, the reading of an argument list
// (the "--project" flag, skipped arguments, the 64 and 32 limits), the queue with its
// duplicates and identifiers, and the two commands.
#include "seams.hpp"
#include "shell_fixture.hpp"

namespace qel::desktop {
namespace {

using namespace testing;
using platform::Destination;

std::optional<Destination> project(std::string path) {
  return Destination::project(std::move(path));
}
std::optional<Destination> page(std::string name) {
  return Destination::workspace(std::move(name));
}
std::optional<Destination> plugins(std::string id) {
  return Destination::project_plugins(std::move(id));
}

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

TEST(ActivationDestination, OneArgument) {
  const std::optional<std::string_view> none;
  const std::string id = "0f6c3a52-4f1e-4a4b-9a57-3a4e64d4b1c2";
  const std::string upper_id = "0F6C3A52-4F1E-4A4B-9A57-3A4E64D4B1C2";
  // A 4096-byte absolute manifest path, and the same one byte longer.
  const std::string longest = "/" + repeat('a', 4096 - 1 - 11) + "/qelProject";
  const std::string too_long = "/" + repeat('a', 4096 - 11) + "/qelProject";
  struct Case {
    std::string argument;
    std::optional<std::string_view> cwd;
    bool flag;
    std::optional<Destination> expected;
  };
  const std::vector<Case> cases = {
      // Project manifests and the last component.
      {"/home/u/game/qelProject", none, false, project("/home/u/game/qelProject")},
      {"/home/u/game", none, false, std::nullopt},
      {"/home/u/game", none, true, project("/home/u/game/qelProject")},
      {"/home/u/game/", none, true, project("/home/u/game/qelProject")},
      {"/home/u/game/qelProject", none, true, project("/home/u/game/qelProject")},
      {"/home/u/game/qelProject/", none, false, project("/home/u/game/qelProject/")},
      {"/home/u/game/qelProject//.", none, false, project("/home/u/game/qelProject//.")},
      {"/home/u/game/qelProject/..", none, false, std::nullopt},
      {"/home/u/game/qelProject/..", none, true, project("/home/u/game/qelProject/../qelProject")},
      {"/home/u/game/qelproject", none, false, std::nullopt},
      {"/home/u/game/qelProject.bak", none, false, std::nullopt},
      {"/", none, true, project("/qelProject")},
      // Relative paths need an absolute working directory; nothing is normalised.
      {"game/qelProject", "/work", false, project("/work/game/qelProject")},
      {"game/qelProject", "/work/", false, project("/work/game/qelProject")},
      {"../game", "/work", true, project("/work/../game/qelProject")},
      {"./qelProject", "/work", false, project("/work/./qelProject")},
      {"game/qelProject", none, false, std::nullopt},
      {"game/qelProject", "work", false, std::nullopt},
      {"game/qelProject", "", false, std::nullopt},
      {"game/qelProject", "/w\xFF", false, std::nullopt},
      {"/abs/qelProject", "/w\xFF", false, project("/abs/qelProject")},
      // Page links, compared whole; the scheme and the page name in either case.
      {"qel://engine", none, false, page("Engine")},
      {"qel://engine/", none, false, page("Engine")},
      {"qel://projects", none, false, page("Projects")},
      {"qel://projects/", none, false, page("Projects")},
      {"qel://plugins/", none, false, page("Plugins")},
      {"qel://samples", none, false, page("Samples")},
      {"qel://downloads/", none, false, page("Downloads")},
      {"qel://maintenance", none, false, page("Settings")},
      {"qel://maintenance/", none, false, page("Settings")},
      {"qel://settings", none, false, std::nullopt},
      {"QEL://ENGINE", none, false, page("Engine")},
      {"qel://Engine", none, false, page("Engine")},
      {"Qel://Maintenance/", none, false, page("Settings")},
      {"QEL://ENGINE", none, true, std::nullopt},
      {"qel:engine", none, false, std::nullopt},
      {"QEL:ENGINE", none, false, std::nullopt},
      {"QEL://ENGINE?X", none, false, std::nullopt},
      {"qel://engine?tab=1", none, false, std::nullopt},
      {"qel://engine#top", none, false, std::nullopt},
      {"qel://engine//", none, false, std::nullopt},
      {"qel://engine", none, true, std::nullopt},
      {"qel:", none, false, std::nullopt},
      // The project-plugins link: exactly 59 bytes.
      {"qel://projects/" + id + "/plugins", none, false, plugins(id)},
      {"qel://projects/" + upper_id + "/plugins", none, false, plugins(id)},
      {"qel://projects/" + id + "/plugins", none, true, std::nullopt},
      {"QEL://Projects/" + upper_id + "/plugins", none, false, plugins(id)},
      // The path after the page name is case-sensitive.
      {"qel://projects/" + id + "/PLUGINS", none, false, std::nullopt},
      {"qel://projects/" + id + "a/plugins", none, false, std::nullopt},
      {"qel://projects/" + id.substr(1) + "/plugins", none, false, std::nullopt},
      {"qel://projects/0f6c3a524-f1e-4a4b-9a57-3a4e64d4b1c2/plugins", none, false, std::nullopt},
      {"qel://projects/0f6c3a52-4f1e-4a4b-9a57-3a4e64d4b1cg/plugins", none, false, std::nullopt},
      {"qel://projects/" + id + "/Plugins", none, false, std::nullopt},
      {"qel://projects/" + id + "/plugins/", none, false, std::nullopt},
      {"qel://projects/plugins", none, false, std::nullopt},
      {"qel://projects//plugins", none, false, std::nullopt},
      // Other schemes and options.
      {"https://example.org/qelProject", none, false, std::nullopt},
      {"file:///home/u/qelProject", none, false, std::nullopt},
      {"/x/a://b/qelProject", none, false, std::nullopt},
      {"-v", none, false, std::nullopt},
      {"--project=/home/u/game", none, false, std::nullopt},
      {"--project", none, true, std::nullopt},
      // Sizes and control characters.
      {"", none, false, std::nullopt},
      {longest, none, false, project(longest)},
      {too_long, none, false, std::nullopt},
      {repeat('a', 4086), "/work", true,
       std::nullopt},  // fits alone, not once joined and completed
      {"/x/\tqelProject", none, false, std::nullopt},
      {"/x\x7F/qelProject", none, false, std::nullopt},
      {"/x\xC2\x85/qelProject", none, false, std::nullopt},  // U+0085
      {"/x\xC2\x9F/qelProject", none, false, std::nullopt},  // U+009F
      {"/x\xC2\xA0/qelProject", none, false,
       project("/x\xC2\xA0/qelProject")},  // U+00A0 is no control
      {"/caf\xC3\xA9/qelProject", none, false, project("/caf\xC3\xA9/qelProject")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::destination(c.argument, c.cwd, c.flag), c.expected)
        << c.argument.substr(0, 80) << " cwd=" << c.cwd.value_or("<none>") << " flag=" << c.flag;
}

std::vector<Destination> queued(const platform::ActivationInbox& inbox) {
  std::vector<Destination> out;
  std::optional<std::uint64_t> last;
  while (auto next = inbox.next()) {
    if (!*next) break;
    if (last) {
      EXPECT_GT((*next)->id, *last);
    }
    last = (*next)->id;
    out.push_back((*next)->destination);
    EXPECT_TRUE(*inbox.acknowledge((*next)->id));
  }
  return out;
}

TEST(ActivationInbox, ReadsArgumentListsWithTheProjectFlag) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string_view> cwd;
    std::vector<Destination> expected;
  };
  const std::vector<Case> cases = {
      {{"--project", "/home/u/game"},
       std::nullopt,
       {Destination::project("/home/u/game/qelProject")}},
      {{"--project", "/home/u/game/qelProject"},
       std::nullopt,
       {Destination::project("/home/u/game/qelProject")}},
      {{"--project", "game"}, "/work", {Destination::project("/work/game/qelProject")}},
      {{"--project", "qel://engine", "qel://plugins"},
       std::nullopt,
       {Destination::workspace("Plugins")}},
      // The second "--project" is an option while the flag is on, and it uses the flag up.
      {{"--project", "--project", "/x"}, std::nullopt, {}},
      // An argument that is not UTF-8 is skipped and switches the flag off.
      {{"--project", "/x/\xFF", "/x/qelProject"},
       std::nullopt,
       {Destination::project("/x/qelProject")}},
      {{"--project", "\xC3", "/x"}, std::nullopt, {}},
      // The flag applies to the next argument only, also when that gives nothing.
      {{"--project", "qel://nowhere", "/y"}, std::nullopt, {}},
      {{"--project"}, std::nullopt, {}},
      {{"--verbose", "/a/qelProject", "qel://engine", "--project", "/b", "game/qelProject"},
       "/w",
       {Destination::project("/a/qelProject"), Destination::workspace("Engine"),
        Destination::project("/b/qelProject"), Destination::project("/w/game/qelProject")}},
      // Equal destinations are queued once.
      {{"qel://engine", "qel://engine/", "qel://engine"},
       std::nullopt,
       {Destination::workspace("Engine")}},
      {{"game/qelProject"}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    platform::ActivationInbox inbox;
    inbox.accept(c.arguments, c.cwd);
    EXPECT_EQ(queued(inbox), c.expected) << c.arguments.front();
  }
}

std::vector<std::string> manifests(std::size_t count, std::string_view prefix = "/p") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(std::string(prefix) + std::to_string(i) + "/qelProject");
  return out;
}

TEST(ActivationInbox, ReadsAtMost64ArgumentsAndQueuesAtMost32) {
  {
    // Reading stops at the 32nd destination.
    platform::ActivationInbox inbox;
    inbox.accept(manifests(70), std::nullopt);
    const auto got = queued(inbox);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got.back(), Destination::project("/p31/qelProject"));
  }
  {
    // Every argument read counts, flags and skipped ones too.
    std::vector<std::string> arguments(63, "not-a-manifest");
    arguments.push_back("--project");
    arguments.push_back("/x");
    arguments.push_back("/y/qelProject");
    platform::ActivationInbox inbox;
    inbox.accept(arguments, std::nullopt);
    EXPECT_TRUE(queued(inbox).empty());
    arguments[62] = "/z/qelProject";
    inbox.accept(arguments, std::nullopt);
    EXPECT_EQ(queued(inbox), std::vector<Destination>{Destination::project("/z/qelProject")});
  }
  {
    // The queue holds 32: with 30 pending, 2 more fit, across calls.
    platform::ActivationInbox inbox;
    inbox.accept(manifests(30, "/a"), std::nullopt);
    inbox.accept(manifests(5, "/b"), std::nullopt);
    const auto got = queued(inbox);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[30], Destination::project("/b0/qelProject"));
    EXPECT_EQ(got[31], Destination::project("/b1/qelProject"));
  }
}

// What the desktop may hand over as a link, hostile or malformed: none runs, opens or
// names anything but the window; a `qel:` link that names nothing is answered by one
// activation that shows it safely, escaped and cut short; anything else that is no
// link stays silent.
TEST(ActivationInbox, ARefusedLinkIsAnsweredOnceAndShownSafely) {
  using V = std::vector<std::string>;
  const std::string huge = "qel://" + repeat('a', 100 * 1024);
  const auto refused = [](std::string shown) { return Destination::unrecognised(std::move(shown)); };
  struct Case {
    V arguments;
    std::vector<Destination> expected;
  };
  const std::vector<Case> cases = {
      // Traversal and shell characters are text, shown as written.
      {{"qel://projects/../../etc/passwd"}, {refused("qel://projects/../../etc/passwd")}},
      {{"qel://engine/../../../bin/sh"}, {refused("qel://engine/../../../bin/sh")}},
      {{"qel://engine;rm -rf ~"}, {refused("qel://engine;rm -rf ~")}},
      {{"qel://$(touch /tmp/owned)`id`|sh&"}, {refused("qel://$(touch /tmp/owned)`id`|sh&")}},
      {{"qel://engine\\..\\x"}, {refused("qel://engine\\\\..\\\\x")}},
      // Option-like: a link that looks like an option is still a refused link; an
      // option that holds a link is an option.
      {{"qel://--help"}, {refused("qel://--help")}},
      {{"qel:--exec=/bin/sh"}, {refused("qel:--exec=/bin/sh")}},
      {{"--qel://engine", "-qel:x"}, {}},
      // 100 kB: its first 80 characters and an ellipsis.
      {{huge}, {refused("qel://" + repeat('a', 74) + "\u2026")}},
      // Marks that turn the text round, hide characters or break the line, and
      // bytes outside UTF-8, as codes; a character is never cut in two.
      {{"qel://engine\u202e/gnp.exe"}, {refused("qel://engine\\u{202e}/gnp.exe")}},
      {{"qel://\u200f\u2066engine\u2069"}, {refused("qel://\\u{200f}\\u{2066}engine\\u{2069}")}},
      {{"qel://engine\nqel://projects\r\t"}, {refused("qel://engine\\u{a}qel://projects\\u{d}\\u{9}")}},
      {{std::string("qel://a\0b", 9)}, {refused("qel://a\\u{0}b")}},
      {{"qel://\xC2\x85\x7f"}, {refused("qel://\\u{85}\\u{7f}")}},
      {{"qel://caf\xE9/\xC3"}, {refused("qel://caf\\xe9/\\xc3")}},
      {{"qel://" + repeat('a', 73) + "\xE2\x82\xAC\xE2\x82\xAC"},
       {refused("qel://" + repeat('a', 73) + "\xE2\x82\xAC\u2026")}},
      // The scheme in either case: the link is taken, or refused as written.
      {{"QEL://ENGINE"}, {Destination::workspace("Engine")}},
      {{"QEL://NOWHERE"}, {refused("QEL://NOWHERE")}},
      {{"qel://engine?tab=1"}, {refused("qel://engine?tab=1")}},
      {{"qel:"}, {refused("qel:")}},
      // One answer per call, where the first refused link came; the links taken are
      // taken all the same.
      {{"qel://a", "qel://engine", "qel://b", "qel://samples"},
       {refused("qel://a"), Destination::workspace("Engine"), Destination::workspace("Samples")}},
      // Silent: other schemes, options, paths that are no manifest, and a link after
      // "--project", which is not read as a link.
      {{"https://example.org/x", "file:///etc/passwd", "--bogus", "/home/u/game", "qel"}, {}},
      {{"--project", "qel://nowhere"}, {}},
      {{"--project", std::string("qel://\xFF")}, {}},
  };
  for (const Case& c : cases) {
    platform::ActivationInbox inbox;
    inbox.accept(c.arguments, "/work");
    EXPECT_EQ(queued(inbox), c.expected) << c.arguments.front().substr(0, 80);
  }

  // A refused link takes its place in the queue of 32 like any activation, is not
  // read beyond the 64 arguments, and the same one pending is queued once.
  V arguments = manifests(32);
  arguments.insert(arguments.begin() + 5, "qel://bad");
  platform::ActivationInbox inbox;
  inbox.accept(arguments, std::nullopt);
  auto got = queued(inbox);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[5], refused("qel://bad"));
  EXPECT_EQ(got.back(), Destination::project("/p30/qelProject"));

  V late(64, "not-a-manifest");
  late.push_back("qel://bad");
  inbox.accept(late, std::nullopt);
  EXPECT_TRUE(queued(inbox).empty());

  inbox.accept(V{"qel://bad"}, std::nullopt);
  inbox.accept(V{"qel://bad"}, std::nullopt);
  EXPECT_EQ(queued(inbox), std::vector<Destination>{refused("qel://bad")});
}

TEST(ActivationInbox, CommandsTakeTheOldestAndIdsAreNeverReused) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands()});
  EXPECT_EQ(call(dispatcher, "activation_next"), ok("null"));

  const std::vector<std::string> arguments = {
      "qel://engine", "/home/u/game/qelProject",
      "qel://projects/0F6C3A52-4F1E-4A4B-9A57-3A4E64D4B1C2/plugins"};
  shell.inbox.accept(arguments, std::nullopt);
  const Answer first = ok(R"({"id":1,"destination":{"kind":"workspace","page":"Engine"}})");
  EXPECT_EQ(call(dispatcher, "activation_next"), first);
  EXPECT_EQ(call(dispatcher, "activation_next"), first) << "it stays queued until acknowledged";
  // Only the oldest can be acknowledged.
  EXPECT_EQ(call(dispatcher, "activation_acknowledge", {{"id", 2}}), ok("false"));
  EXPECT_EQ(call(dispatcher, "activation_acknowledge", {{"id", 7}}), ok("false"));
  EXPECT_EQ(call(dispatcher, "activation_next"), first);
  EXPECT_EQ(call(dispatcher, "activation_acknowledge", {{"id", 1}}), ok("true"));
  EXPECT_EQ(call(dispatcher, "activation_next"),
            ok(R"({"id":2,"destination":{"kind":"project","path":"/home/u/game/qelProject"}})"));

  // A pending duplicate consumes no id; once acknowledged the link queues again.
  shell.inbox.accept(std::vector<std::string>{"qel://engine", "qel://engine"}, std::nullopt);
  shell.inbox.accept(std::vector<std::string>{"/home/u/game/qelProject"}, std::nullopt);
  EXPECT_EQ(call(dispatcher, "activation_acknowledge", {{"id", 2}}), ok("true"));
  EXPECT_EQ(
      call(dispatcher, "activation_next"),
      ok(R"({"id":3,"destination":{"kind":"project_plugins","id":"0f6c3a52-4f1e-4a4b-9a57-3a4e64d4b1c2"}})"));
  EXPECT_EQ(call(dispatcher, "activation_acknowledge", {{"id", 3}}), ok("true"));
  EXPECT_EQ(call(dispatcher, "activation_next"),
            ok(R"({"id":4,"destination":{"kind":"workspace","page":"Engine"}})"));
  shell.inbox.accept(std::vector<std::string>{"/home/u/game/qelProject"}, std::nullopt);
  EXPECT_EQ(call(dispatcher, "activation_acknowledge", {{"id", 4}}), ok("true"));
  EXPECT_EQ(call(dispatcher, "activation_next"),
            ok(R"({"id":5,"destination":{"kind":"project","path":"/home/u/game/qelProject"}})"));

  // A refused link is written with what the page shows of it.
  EXPECT_EQ(call(dispatcher, "activation_acknowledge", {{"id", 5}}), ok("true"));
  shell.inbox.accept(std::vector<std::string>{"qel://x\u202e\"y"}, std::nullopt);
  EXPECT_EQ(call(dispatcher, "activation_next"),
            ok(R"({"id":6,"destination":{"kind":"unrecognised","link":"qel://x\\u{202e}\"y"}})"));
}

TEST(ActivationInbox, APoisonedQueueDropsInputAndFailsTheCommands) {
  Shell shell;
  Dispatcher dispatcher(shell.state, {shell_commands()});
  shell.inbox.accept(std::vector<std::string>{"qel://engine"}, std::nullopt);
  ::qel::distribution::testing::poison_first_lock([&] { (void)shell.inbox.next(); });
  shell.inbox.accept(std::vector<std::string>{"qel://samples"}, std::nullopt);
  const Answer poisoned =
      rejected(R"({"code":"platform","message":"poisoned lock: another task failed inside"})");
  EXPECT_EQ(call(dispatcher, "activation_next"), poisoned);
  EXPECT_EQ(call(dispatcher, "activation_acknowledge", {{"id", 1}}), poisoned);
}

}  // namespace
}  // namespace qel::desktop
