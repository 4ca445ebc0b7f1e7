// The path picker without a window: the kind argument in both its forms, the
// checks on what the chooser answered, and the one-shot answer channel.
#include <thread>

#include "qel/desktop/path_picker.hpp"
#include "shell_fixture.hpp"

namespace qel::desktop {
namespace {

using namespace testing;
using platform::ChooserAnswer;
using platform::PickKind;

// The kind as the command reads it: the page's text through the strict reader, the
// value through the record mechanism.
std::expected<PickKind, std::string> read_kind(const nlohmann::json& value) {
  // The value is dumped back to text so that it passes through Arguments::read just as a page's
  // text does; handing it straight to the codec would skip that reader. A refusal at either step
  // comes back as its bare message.
  auto args = Arguments::read(value.dump());
  if (!args) return std::unexpected(args.error().message);
  auto kind = qel::base::record::Codec<PickKind>::read(args->value());
  if (!kind) return std::unexpected(kind.error().message);
  return *kind;
}

// The cancel and encoding tests loop over this list. A kind added to the enum is covered by them
// only once it is added here too; nothing ties the two together at compile time.
constexpr PickKind all_kinds[] = {PickKind::ProjectManifest,  PickKind::PluginEnvironment,
                                  PickKind::ProjectDirectory, PickKind::EngineDirectory,
                                  PickKind::RepositoryDirectory, PickKind::TrustedRoot};

// A chooser that answers as scripted, and remembers what it was asked for.
class ChoosingHost : public FakeHost {
 public:
  explicit ChoosingHost(ChooserAnswer answer) : answer_(std::move(answer)) {}
  ChooserAnswer pick_path(PickKind kind) override {
    // No lock is taken, unlike in FakeHost's own records: the tests read `asked` only after the
    // pick has returned or the dispatched call has been answered.
    asked.push_back(kind);
    // Returns a copy, so one host can give the same answer to several calls, as the dispatcher
    // test needs.
    return answer_;
  }
  std::vector<PickKind> asked;

 private:
  ChooserAnswer answer_;
};

// Runs one pick against a fresh host and returns what the command would answer: JSON text on
// success, a CommandError otherwise. The check on `asked` fails if the chooser was opened with
// another kind, twice or not at all, but it does not stop the caller's own comparison.
std::expected<std::string, CommandError> picked(PickKind kind, ChooserAnswer answer) {
  ChoosingHost host(std::move(answer));
  auto result = platform::pick_native_path(host, kind);
  EXPECT_EQ(host.asked, std::vector<PickKind>{kind});
  return result;
}

// Carries the platform code as well as the message, so comparing against it pins both.
CommandError platform_error(std::string_view message) {
  return CommandError::module(platform_code, std::string(message));
}

TEST(PathPicker, CancelIsNullForEveryKind) {
  // An answer that holds an empty optional is a cancel, distinct from an error. It yields the JSON
  // text null even for ProjectManifest, so the check on the file name must not run when there is
  // no path.
  for (PickKind kind : all_kinds) EXPECT_EQ(picked(kind, std::optional<std::string>()), "null");
}

TEST(PathPicker, ChecksWhatTheChooserAnswered) {
  // The byte e9 opens a three-byte UTF-8 sequence, but a slash follows, so the path is not valid
  // UTF-8. It ends in qelProject so that the manifest kind passes its name check and reaches the
  // encoding check like the other kinds.
  const std::string not_utf8 = "/srv/caf\xe9/qelProject";
  struct Case {
    PickKind kind;
    std::string path;
    std::expected<std::string, CommandError> expected;
  };
  // Successes are written as JSON strings, quotes included. For a manifest the last component must
  // match exactly: qelProject as a folder above notes does not count, nor does QELPROJECT. The
  // other kinds have no such rule, so the qelProject.txt refused for a manifest is accepted for a
  // plugin environment. The euro sign's bytes come out as they went in, not as an escape.
  const Case cases[] = {
      {PickKind::ProjectManifest, "/srv/game/qelProject", R"("/srv/game/qelProject")"},
      // Returned exactly as chosen, without normalisation.
      {PickKind::ProjectManifest, "/srv//game/./x/../qelProject", R"("/srv//game/./x/../qelProject")"},
      {PickKind::ProjectManifest, "/srv/game/qelProject.txt",
       std::unexpected(platform_error(platform::manifest_name_message))},
      {PickKind::ProjectManifest, "/srv/qelProject/notes",
       std::unexpected(platform_error(platform::manifest_name_message))},
      {PickKind::ProjectManifest, "/srv/game/QELPROJECT",
       std::unexpected(platform_error(platform::manifest_name_message))},
      // The name is checked before the encoding.
      {PickKind::ProjectManifest, "/srv/caf\xe9.txt",
       std::unexpected(platform_error(platform::manifest_name_message))},
      {PickKind::PluginEnvironment, "/srv/game/qelProject.txt", R"("/srv/game/qelProject.txt")"},
      {PickKind::TrustedRoot, "/srv/keys/root.txt", R"("/srv/keys/root.txt")"},
      {PickKind::EngineDirectory, "/opt/qel engine \xe2\x82\xac", "\"/opt/qel engine \xe2\x82\xac\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(picked(c.kind, std::optional<std::string>(c.path)), c.expected) << c.path;
  for (PickKind kind : all_kinds)
    EXPECT_EQ(picked(kind, std::optional<std::string>(not_utf8)),
              std::unexpected(platform_error(platform::not_unicode_message)));
}

TEST(PathPicker, ConversionFailureAndClosedChannelAreFailures) {
  // The chooser's own error text becomes the command's message unchanged, under the platform code.
  EXPECT_EQ(picked(PickKind::TrustedRoot, std::unexpected(std::string("the selected location is not a local path"))),
            std::unexpected(platform_error("the selected location is not a local path")));

  // The sender is destroyed without having sent a value. The receiver must then get an error
  // answer; otherwise a chooser that goes away would leave its caller waiting.
  platform::PickChannel dropped;
  { auto sender = dropped.take_sender(); }
  EXPECT_EQ(dropped.receive(), ChooserAnswer(std::unexpected(std::string(platform::closed_channel_message))));

  // A host without choosers answers with a closed channel.
  FakeHost host;
  EXPECT_EQ(platform::pick_native_path(host, PickKind::ProjectDirectory),
            std::unexpected(platform_error(platform::closed_channel_message)));

  // The answer crosses threads once.
  platform::PickChannel channel;
  // The sender is taken on this thread, while the closure is built, so the new thread touches only
  // its own half of the channel. The lambda is mutable because set_value changes the captured
  // sender.
  std::thread chooser([sender = channel.take_sender()]() mutable {
    sender.set_value(std::optional<std::string>("/srv/repository"));
  });
  // Receiving works whether the value is already there or still to come. The check must stay
  // non-fatal: an ASSERT would return before the join, and destroying a joinable std::thread
  // terminates the process.
  EXPECT_EQ(channel.receive(), ChooserAnswer(std::optional<std::string>("/srv/repository")));
  chooser.join();
}

TEST(PathPicker, ReadsTheKindAsItsWireNameOrTheObjectForm) {
  using nlohmann::json;
  EXPECT_EQ(read_kind(json("trusted_root")), PickKind::TrustedRoot);
  // The object form has the wire name as its single key, with null as the value.
  EXPECT_EQ(read_kind(json::parse(R"({"project_manifest":null})")), PickKind::ProjectManifest);
  EXPECT_EQ(read_kind(json("repository_directory")), PickKind::RepositoryDirectory);

  auto unknown = read_kind(json("qel_project"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("unknown variant `qel_project`, expected one of `project_manifest`, "))
      << unknown.error();
  // Refused in turn: a number, null, a name in the wrong case, an object naming two kinds, and a
  // name wrapped in an array.
  for (const char* bad : {R"(3)", R"(null)", R"("Trusted_Root")", R"({"trusted_root":null,"engine_directory":null})",
                          R"(["trusted_root"])"})
    EXPECT_FALSE(read_kind(json::parse(bad))) << bad;
}

// The command through the dispatcher: the key "kind" in both forms reaches the chooser
// of that kind; a kind that cannot be read never opens one.
TEST(PathPicker, CommandReadsItsKindBeforeAnyChooserOpens) {
  using nlohmann::json;
  // One host serves all the calls below, so `asked` adds up across them. Its path ends in
  // qelProject, which satisfies the manifest's name check and is equally acceptable for the other
  // two kinds.
  auto host = std::make_shared<ChoosingHost>(std::optional<std::string>("/srv/game/qelProject"));
  auto state = std::make_shared<SharedState>(host, platform::ActivationInbox());
  Dispatcher dispatcher(state, {shell_commands()});

  EXPECT_EQ(call(dispatcher, "pick_native_path", {{"kind", "project_manifest"}}), ok(R"("/srv/game/qelProject")"));
  EXPECT_EQ(call(dispatcher, "pick_native_path", json::parse(R"({"kind":{"plugin_environment":null}})")),
            ok(R"("/srv/game/qelProject")"));
  EXPECT_EQ(call(dispatcher, "pick_native_path", {{"kind", "trusted_root"}, {"path", "/elsewhere"}}),
            ok(R"("/srv/game/qelProject")"))
      << "keys the command does not name are ignored";
  EXPECT_EQ(host->asked,
            (std::vector<PickKind>{PickKind::ProjectManifest, PickKind::PluginEnvironment, PickKind::TrustedRoot}));

  const Answer unknown = call(dispatcher, "pick_native_path", {{"kind", "qel_project"}});
  EXPECT_FALSE(unknown.ok);
  // The rejection is itself a JSON string, so it is parsed before its text is compared. Only the
  // beginning is checked, which leaves out the list of accepted names.
  EXPECT_TRUE(json::parse(unknown.json)
                  .get<std::string>()
                  .starts_with("invalid args `kind` for command `pick_native_path`: unknown variant `qel_project`"))
      << unknown.json;
  EXPECT_EQ(call(dispatcher, "pick_native_path"),
            rejected(json("invalid args `kind` for command `pick_native_path`: command pick_native_path missing "
                          "required key kind")
                         .dump()));
  EXPECT_EQ(host->asked.size(), 3u) << "a refused kind opened a chooser";

  // Refusals of the answer are command errors with the code "platform"; cancelling is null.
  auto refusing = std::make_shared<ChoosingHost>(std::optional<std::string>("/srv/game/qelProject.txt"));
  // A ChoosingHost's answer is fixed when it is built, so each outcome below gets its own host,
  // state and dispatcher.
  Dispatcher refused(std::make_shared<SharedState>(refusing, platform::ActivationInbox()), {shell_commands()});
  EXPECT_EQ(call(refused, "pick_native_path", {{"kind", "project_manifest"}}),
            platform_error(platform::manifest_name_message).into());
  auto cancelling = std::make_shared<ChoosingHost>(std::optional<std::string>());
  Dispatcher cancelled(std::make_shared<SharedState>(cancelling, platform::ActivationInbox()), {shell_commands()});
  EXPECT_EQ(call(cancelled, "pick_native_path", {{"kind", "engine_directory"}}), ok("null"));
  Dispatcher closed(std::make_shared<SharedState>(std::make_shared<FakeHost>(), platform::ActivationInbox()),
                    {shell_commands()});
  EXPECT_EQ(call(closed, "pick_native_path", {{"kind", "repository_directory"}}),
            platform_error(platform::closed_channel_message).into());
}

}  // namespace
}  // namespace qel::desktop
