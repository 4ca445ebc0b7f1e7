// The distribution family through the real dispatcher: signed repositories made by
// the independent generator (local copies, and one served by the loopback HTTPS
// server), the real archive cache, package store and database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "commands_fixture.hpp"
#include "seams.hpp"
#include "install_progress.hpp"
#include "qel/core/app/downloads.hpp"
#include "qel/core/base/locks.hpp"
#include "qel/core/project/lease.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/base/digest.hpp"
#include "test_ca_environment.hpp"
#include "tuf_fixtures.hpp"

namespace qel::desktop::testing {
namespace {

using distribution::testing::copy_tree;
using distribution::testing::scenario;
using Environment = distribution::testing::TestCaEnvironment;

// The variable exists only so that the registration runs during static initialization, before the
// tests start. GoogleTest takes ownership of the environment and deletes it, so nothing here may
// do so.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment(
    "qel-desktop-distribution", [] {
      scenario("engine-releases");
      scenario("release-profiles");
    }));

constexpr const char* kRelease = "qel-5.4.0-linux";
constexpr const char* kChangedRoot =
    "The provisioned trust root changed. Review the publisher and save the repository again.";

// This tagged object serves both as the `repository` argument of a command and as the `source` of
// saved preferences. The keys around it differ: arguments say `trustedRoot`, preferences say
// `trusted_root`.
json local(const fs::path& path) { return {{"kind", "local"}, {"path", path.string()}}; }

// Every archive of the release: its signed target name and size, in component order.
struct Archive {
  std::string target;
  std::uint64_t size;
};

// Drives the distribution commands against private copies of two signed scenarios. The usual path
// is a preview, whose release id and manifest digest go into install_args, then install or start,
// which run the command with a sink that collects its progress. A test that must act while the
// installation is still running uses start and waits on the Running itself; install waits for the
// answer.
class DistributionCommands : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // A failed ASSERT in the base only returns from the base's SetUp. Without this test the lines
    // below would go on with an application that was never opened.
    if (HasFatalFailure()) return;
    // Replaces the base's dispatcher, which has no distribution rows. Both use the same shell
    // state, so the application set there stays in effect. Rows that are not listed here, such as
    // those of the settings or project families, cannot be called from these tests.
    dispatcher_ = std::make_unique<Dispatcher>(
        shell_.state,
        std::initializer_list<std::vector<Command>>{shell_commands(), engine_commands(), distribution_commands()});
    // Copies the tests may change.
    copy_tree(scenario("engine-releases"), home_ / "releases");
    copy_tree(scenario("release-profiles"), home_ / "profiles");
    // Several tests compare the exact list of notifications, and many expect it to be empty. An
    // empty list says something about a refusal or a cancel only when notifications are switched
    // on.
    result("lifecycle_preferences", {{"closeToTray", false}, {"notifications", true}});
  }

  fs::path releases() const { return home_ / "releases"; }
  fs::path profiles() const { return home_ / "profiles"; }

  // The arguments that name a repository of a scenario copy.
  json named(const fs::path& scenario_dir, std::string_view repo = "repo-1") const {
    // The trusted root lies beside the repositories and not inside one, so repo-1 and repo-2 of
    // the same scenario are opened with the same root file.
    return {{"repository", local(scenario_dir / repo)},
            {"trustedRoot", (scenario_dir / "root.json").string()},
            {"channel", "stable"}};
  }
  // The same for the scenario copy's "repo-1" served by `server`.
  json named_https(const distribution::testing::HttpsServer& server, const fs::path& scenario_dir) const {
    // Only the repository moves to the server. The trusted root remains a local file of the
    // scenario copy, so the rest of the arguments equal those of `named`.
    return {{"repository", {{"kind", "https"}, {"url", server.base() + "repo-1/"}}},
            {"trustedRoot", (scenario_dir / "root.json").string()},
            {"channel", "stable"}};
  }
  // The overlay works on top-level keys only: a key in `more` replaces the whole value, and nested
  // objects are not merged. Overriding `source` with a new object therefore loses its former
  // `path`. `base` is taken by value, so the caller's arguments stay as they were and can be
  // reused for the next case.
  json with(json base, const json& more) const {
    for (const auto& [k, v] : more.items()) base[k] = v;
    return base;
  }

  // The answer holds the two things an installation must name again, the manifest's release id and
  // the manifest's digest. A refused preview is recorded as a test failure by result(), which then
  // returns null.
  json preview(const fs::path& dir, std::string_view release = kRelease, std::string_view repo = "repo-1") {
    return result("distribution_release", with(named(dir, repo), {{"release", release}}));
  }

  json install_args(const fs::path& dir, const json& preview, std::vector<std::string> components,
                    std::uint64_t budget = 1u << 30, json profile = nullptr) const {
    // named(dir) picks repo-1, so the preview handed in must come from that repository as well, or
    // its digest will not match. The default budget of 1 << 30 is 1,073,741,824 bytes, enough that
    // only the tests about budgets have to think of it.
    json args = with(named(dir), {{"release", preview["manifest"]["release_id"]},
                                  {"expectedSha256", preview["sha256"]},
                                  {"components", components},
                                  {"maximumInstalledBytes", budget},
                                  {"progress", {{"__qelChannel", 1}}}});
    // A null profile leaves the key out of the call altogether, so these calls show that the
    // argument is optional.
    if (!profile.is_null()) args["profile"] = profile;
    return args;
  }

  // Starts a call whose progress records are collected in `records`.
  struct Running {
    Pending pending;
    // The mutex and both lists are shared pointers because the sink built in start() keeps its own
    // copies of them. A record that arrives after this object has gone still finds a live list and
    // a live lock.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<json>> records = std::make_shared<std::vector<json>>();
    std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();
    // Copies under the lock, because the sink may append from the thread that does the
    // installation while the test is looking at the records so far.
    std::vector<json> seen() const {
      std::lock_guard lock(*mutex);
      return *records;
    }
    std::vector<std::string> seen_texts() const {
      std::lock_guard lock(*mutex);
      return *texts;
    }
  };
  void start(Running& running, std::string name, json args) {
    Invoke invoke = make_invoke(std::move(name), std::move(args), running.pending);
    // The channel number is ignored: whichever number the arguments carry, the sink writes into
    // the lists of this Running. The captures are shared pointers and hold no reference to
    // `running`.
    invoke.open_channel = [mutex = running.mutex, records = running.records,
                           texts = running.texts](std::uint64_t) -> ProgressSink {
      return [mutex, records, texts](std::string text) {
        std::lock_guard lock(*mutex);
        // Parsing has to come before the move, which leaves `text` without a dependable value. The
        // parsed form is for comparing values; the text is kept for comparing key order and
        // spelling, which parsing loses. Both are appended under one lock, so the two lists stay
        // in step.
        records->push_back(json::parse(text));
        texts->push_back(std::move(text));
      };
    };
    ASSERT_TRUE(dispatcher_->dispatch(invoke));
  }
  std::pair<Answer, std::vector<json>> install(const json& args) {
    Running running;
    start(running, "distribution_install", args);
    // The answer is awaited before the records are copied. Read earlier, the lists could lack the
    // last reports of the installation, and the exact comparisons in the tests would fail now and
    // then.
    Answer answer = running.pending.get();
    expect_named_answer(*dispatcher_, "distribution_install", answer);
    last_progress_ = running.seen_texts();
    return {answer, running.seen()};
  }
  // The progress texts of the last `install`, as sent.
  std::vector<std::string> last_progress_;

  std::vector<std::string> notifications() {
    // The copy is made while the host's own mutex is held. An entry joins two parts with a bar, as
    // in "Installation completed|A managed QEL engine has been registered."
    std::lock_guard lock(shell_.host->mutex);
    return shell_.host->notifications;
  }
  fs::path cache_dir() const { return app_->paths().cache / "distribution-archives"; }
  std::vector<std::string> cache_files(std::string_view suffix) const {
    // A cache folder that does not exist yet counts as empty. That is a normal state for an
    // installation refused before its first download, and iterating a missing directory would
    // throw.
    std::vector<std::string> out;
    if (!fs::exists(cache_dir())) return out;
    for (const auto& entry : fs::directory_iterator(cache_dir()))
      if (entry.path().filename().string().ends_with(suffix)) out.push_back(entry.path().filename().string());
    return out;
  }
  // The installation left no trace: no registry row, no managed tree, the slot and
  // the activity released.
  void expect_nothing_installed() {
    EXPECT_EQ(result("engine_list"), json::array());
    const fs::path engines = app_->paths().data / "engines";
    // The folder need not exist: an installation refused early may never have made it. If it is
    // there it must be empty, and each leftover is reported by its path.
    if (fs::exists(engines))
      for (const auto& entry : fs::directory_iterator(engines))
        ADD_FAILURE() << "left in engines: " << entry.path();
    EXPECT_EQ(status()["active"], json::array());
  }

  static std::vector<Archive> archives_of(const json& preview, const std::vector<std::string>& ids) {
    // Walks the manifest and only looks up `ids`, so the result follows the manifest's order
    // whatever order the caller uses. The expected progress lists depend on that. An id the
    // manifest does not have is dropped without a failure.
    std::vector<Archive> out;
    for (const json& c : preview["manifest"]["components"])
      if (std::ranges::find(ids, c["id"].get<std::string>()) != ids.end())
        out.push_back({c["archive"]["target"]["path"], c["archive"]["target"]["size"]});
    return out;
  }
  // The served file of an archive of a consistent-snapshot repository.
  static fs::path served(const fs::path& repo, const json& preview, std::string_view component) {
    for (const json& c : preview["manifest"]["components"])
      if (c["id"] == component) {
        const std::string path = c["archive"]["target"]["path"];
        const std::string sha = c["archive"]["target"]["sha256"];
        // The digest goes in front of the base name, behind the folder: archives/runtime.zip with
        // digest D is served from targets/archives/D.runtime.zip. A path without a slash works
        // too, because npos + 1 wraps to 0, which gives an empty folder part and the whole path as
        // the name.
        const auto slash = path.rfind('/');
        return repo / "targets" / (path.substr(0, slash + 1) + sha + "." + path.substr(slash + 1));
      }
    return {};
  }
};

TEST_F(DistributionCommands, RepositoryPreferencesAreVerifiedCanonicalAndCleared) {
  // null stands for no saved repository. Storing null is also how a saved one is cleared, and that
  // succeeds when there is nothing to clear.
  EXPECT_EQ(run("repository_preferences"), ok("null"));
  EXPECT_EQ(run("set_repository_preferences", {{"preferences", nullptr}}), ok("null"));

  // Saved through a link and a dotted path: stored as the system resolves them.
  fs::create_directory_symlink(releases(), home_ / "linked");
  const json preferences = {{"source", local(home_ / "linked" / "." / "repo-1")},
                            {"trusted_root", (home_ / "linked" / "root.json").string()},
                            {"channel", "preview"}};
  const json saved = result("set_repository_preferences", {{"preferences", preferences}});
  EXPECT_EQ(saved["source"], local(releases() / "repo-1"));
  EXPECT_EQ(saved["trusted_root"], (releases() / "root.json").string());
  EXPECT_EQ(saved["channel"], "preview");
  // The identity is the SHA-256 of the root file's bytes, not of the keys it holds. Writing the
  // same keys with one more newline gives another identity, which the test of the saved route
  // uses.
  base::Sha256 root_sha;
  root_sha.update(read_file(releases() / "root.json"));
  EXPECT_EQ(saved["root_identity"], root_sha.hex());
  // Comparing the raw text fixes the order and the absence of other members. The paths go through
  // dump() so that they are quoted and escaped as JSON strings before they are joined in.
  EXPECT_EQ(run("repository_preferences"),
            ok(R"({"source":{"kind":"local","path":)" + json((releases() / "repo-1").string()).dump() +
               R"(},"trusted_root":)" + json((releases() / "root.json").string()).dump() +
               R"(,"channel":"preview","root_identity":")" + root_sha.hex() + R"("})"));
  // ordered_json keeps the document's order. The plain json type sorts its keys and would hand
  // back `channel` first, whatever had been written.
  EXPECT_EQ(std::vector<std::string>({"source", "trusted_root", "channel", "root_identity"}),
            [&] {
              std::vector<std::string> keys;
              const auto stored = nlohmann::ordered_json::parse(run("repository_preferences").json);
              for (const auto& [k, v] : stored.items()) keys.push_back(k);
              return keys;
            }());
  EXPECT_EQ(result("repository_preferences"), saved);

  // A failed save leaves the saved repository as it was.
  json missing = preferences;
  // Only the root is wrong while the source is still good, so an unchanged record afterwards shows
  // that nothing is stored before the root has been read.
  missing["trusted_root"] = (home_ / "absent.json").string();
  const Answer refused = run("set_repository_preferences", {{"preferences", missing}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(json::parse(refused.json)["code"], "not_found") << refused.json;
  EXPECT_EQ(result("repository_preferences"), saved);

  EXPECT_EQ(run("set_repository_preferences", {{"preferences", nullptr}}), ok("null"));
  EXPECT_EQ(run("repository_preferences"), ok("null"));
}

// A repository that cannot be saved says what is wrong with it: the file of the
// folder that is missing, or which trusted root stops being JSON, and where.
TEST_F(DistributionCommands, ARefusedRepositoryNamesWhatIsWrongWithIt) {
  // The folder exists but has nothing in it, so the first thing missing is its metadata folder.
  // That is the path the expected message ends with, not the folder that was named.
  fs::create_directories(home_ / "empty");
  fs::create_directories(home_ / "trust");
  // The text begins with "t", which could open the JSON literal `true`; the "h" after it cannot
  // continue that word. This is why the expected message points at column 2 and not at column 1.
  write_file(home_ / "trust" / "prose.json", "this is not json");
  const std::string root = (releases() / "root.json").string();
  const struct Case {
    const char* what;
    json preferences;
    Answer refused;
  } cases[] = {
      {"a folder without a repository",
       {{"source", local(home_ / "empty")}, {"trusted_root", root}, {"channel", "stable"}},
       command_error("not_found",
                     "distribution I/O: No such file or directory: " + (home_ / "empty" / "metadata").string())},
      {"a trusted root that is not JSON",
       {{"source", local(releases() / "repo-1")},
        {"trusted_root", (home_ / "trust" / "prose.json").string()},
        {"channel", "stable"}},
       command_error("trust", "TUF verification failed: trusted root " + (home_ / "trust" / "prose.json").string() +
                                  ": not valid JSON: expected ident at line 1 column 2")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run("set_repository_preferences", {{"preferences", c.preferences}}), c.refused) << c.what;
  EXPECT_EQ(run("repository_preferences"), ok("null"));
}

TEST_F(DistributionCommands, PreferenceArgumentsAreReadStrictly) {
  const json good = {{"source", local(releases() / "repo-1")},
                     {"trusted_root", (releases() / "root.json").string()},
                     {"channel", "stable"}};
  // Each value differs from the good one in a single respect: a key too many, an unknown kind, the
  // other variant's field beside the right one, or a channel in the wrong case. A refusal can then
  // have only that one cause.
  const std::vector<json> refused{with(good, {{"extra", 1}}),
                                  with(good, {{"source", {{"kind", "ftp"}, {"path", "/x"}}}}),
                                  with(good, {{"source", {{"kind", "local"}, {"path", "/x"}, {"url", "/y"}}}}),
                                  with(good, {{"channel", "Stable"}})};
  for (const json& bad : refused) {
    const Answer answer = run("set_repository_preferences", {{"preferences", bad}});
    ASSERT_FALSE(answer.ok) << bad;
    // An argument that cannot be read is rejected with a bare JSON string, while a command's own
    // failure is an object with `code` and `message`. The type of the answer thus tells at which
    // of the two stages the value was turned away.
    EXPECT_TRUE(json::parse(answer.json).is_string()) << answer.json;
    EXPECT_TRUE(json::parse(answer.json).get<std::string>().starts_with(
        "invalid args `preferences` for command `set_repository_preferences`"))
        << answer.json;
  }
  // The descriptions' own words: the saved form's identity is no preference, and the
  // source inside keeps its strict reading.
  json no_root = good;
  no_root.erase("trusted_root");
  const std::vector<std::pair<json, std::string>> details{
      {with(good, {{"root_identity", "x"}}),
       "unknown field `root_identity`, expected one of `source`, `trusted_root`, `channel`"},
      {with(good, {{"channel", "beta"}}),
       "unknown variant `beta`, expected one of `stable`, `preview`, `candidate`, `nightly`"},
      {no_root, "missing field `trusted_root`"},
      {with(good, {{"source", {{"kind", "local"}, {"path", "/r"}, {"x", 1}}}}),
       "unknown field `x`, expected `path`"},
  };
  for (const auto& [bad, detail] : details)
    EXPECT_EQ(run("set_repository_preferences", {{"preferences", bad}}),
              argument_error("invalid args `preferences` for command `set_repository_preferences`: " + detail))
        << bad;
  EXPECT_EQ(run("repository_preferences"), ok("null"));
}

// A repository argument is "kind" with exactly its variant's field, nothing else;
// refused before any repository is opened.
TEST_F(DistributionCommands, TheRepositoryArgumentIsReadByItsDescription) {
  // The kind is settled before the fields. With kind `ftp` the message speaks of the variant and
  // not of the `url` beside it; with kind `local` that same `url` is an unknown field, reported
  // ahead of the `path` that is missing too.
  const std::vector<std::pair<json, std::string>> cases{
      {{{"kind", "ftp"}, {"url", "x"}}, "unknown variant `ftp`, expected `local` or `https`"},
      {{{"kind", "local"}, {"url", "x"}}, "unknown field `url`, expected `path`"},
      {{{"kind", "local"}, {"path", "/a"}, {"extra", 1}}, "unknown field `extra`, expected `path`"},
      {{{"path", "/a"}}, "missing field `kind`"},
      {{{"kind", "local"}}, "missing field `path`"},
      {{{"kind", "local"}, {"path", 7}}, "invalid type: integer `7`, expected a string"},
      {{{"kind", 1}, {"path", "/a"}}, "invalid type: integer `1`, expected variant identifier"},
      {"local", "invalid type: string \"local\", expected internally tagged enum RepositorySource"},
  };
  // named() supplies a valid root and channel, and only `repository` is replaced, so no other
  // argument can be the one refused.
  for (const auto& [bad, detail] : cases)
    EXPECT_EQ(run("distribution_catalog", with(named(releases()), {{"repository", bad}})),
              argument_error("invalid args `repository` for command `distribution_catalog`: " + detail))
        << bad;
}

TEST_F(DistributionCommands, TheSavedRouteEnforcesTheRootIdentityOnlyForTheSavedSpelling) {
  // The root is copied to a folder of its own, so the test can rewrite it while the scenario's
  // root.json keeps its bytes.
  const fs::path root_copy = home_ / "trust" / "root.json";
  fs::create_directories(root_copy.parent_path());
  fs::copy_file(releases() / "root.json", root_copy);
  result("set_repository_preferences",
         {{"preferences",
           {{"source", local(releases() / "repo-1")}, {"trusted_root", root_copy.string()}, {"channel", "stable"}}}});
  auto catalog_with = [&](const fs::path& repo, const fs::path& root) {
    return run("distribution_catalog", {{"repository", local(repo)}, {"trustedRoot", root.string()}, {"channel", "stable"}});
  };
  EXPECT_TRUE(catalog_with(releases() / "repo-1", root_copy).ok);
  EXPECT_TRUE(catalog_with(releases() / "repo-1/", root_copy).ok);

  // The root file's bytes changed at the saved path (the same keys, written again):
  // the saved spelling is refused, another spelling opens it with the given root.
  write_file(root_copy, read_file(root_copy) + "\n");
  // The added newline leaves the JSON meaning the same, but the file's digest no longer equals the
  // identity stored with the preferences, and that alone is enough for the refusal.
  EXPECT_EQ(catalog_with(releases() / "repo-1", root_copy), command_error("invalid_input", kChangedRoot));
  // "." components are not significant; ".." is another spelling.
  EXPECT_EQ(catalog_with(releases() / "repo-1", home_ / "trust" / "." / "root.json"),
            command_error("invalid_input", kChangedRoot));
  const Answer afresh = catalog_with(releases() / "repo-1", home_ / "trust" / ".." / "trust" / "root.json");
  EXPECT_TRUE(afresh.ok) << afresh.json;

  // A stored record without its identity fails every reading of it.
  sql("UPDATE settings SET distribution_preferences = '{\"source\":{\"kind\":\"local\",\"path\":\"/x\"},"
      "\"trusted_root\":\"/r\",\"channel\":\"stable\"}' WHERE id = 1");
  // The record written above is valid JSON and lacks only `root_identity`. Taking it as a record
  // without an identity would let the check lapse unnoticed, so both the plain reading and a
  // catalog call that must consult the record have to fail with the code `metadata`.
  for (const Answer& answer : {run("repository_preferences"), catalog_with(releases() / "repo-1", root_copy)}) {
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(json::parse(answer.json)["code"], "metadata") << answer.json;
  }
}

// The check the answers below go through: one compact write of the record writer
// passes; a key or a value written a second time, or another writer's bytes, fail.
TEST(WrittenOnce, PassesOneWriteOfTheRecordWriterAndNothingElse) {
  EXPECT_TRUE(written_once(ok(distribution::to_json(distribution::Progress{"publish", std::nullopt, 0, 0}))));
  // 1u << 31 is 2,147,483,648, one more than a signed 32-bit integer can hold, so a total narrowed
  // on its way through the writer would not come back the same.
  EXPECT_TRUE(written_once(ok(distribution::to_json(distribution::Progress{"download", "a/b.zip", 1, 1u << 31}))));
  // A raw string takes no escapes, so the byte 0x7f needs an ordinary literal between two raw
  // ones. The sample pins what the writer escapes, namely the newline, the control character and
  // the quote, and what it leaves as it is, namely the slash, 0x7f and the accented letter.
  EXPECT_TRUE(written_once(ok(R"({"a":{"b":[1,-2,true,null,"t\n\u001f\"/)" "\x7f" R"( é"]},"c":{},"d":[],"e":""})")));
  EXPECT_TRUE(written_once(ok("null")));

  // The second text is how the failure message must begin. Where it is empty only the refusal
  // counts, since every string starts with the empty one. Paths are JSON pointers: /a/1 is the
  // second element of the array under `a`, and a lone slash is the root. The last four rows hold
  // valid JSON that differs from the writer's bytes in whitespace or in the way a character is
  // escaped.
  const std::vector<std::pair<std::string_view, std::string_view>> refused = {
      {R"({"phase":"publish","target":null,"received":0,"total":0,"total":0})", R"(key "total" written twice at /)"},
      {R"({"a":{"b":1,"c":2,"b":1}})", R"(key "b" written twice at /a)"},
      {R"({"a":[{"k":null},{"k":null,"k":null}]})", R"(key "k" written twice at /a/1)"},
      {R"({"a":1.0})", "a number that is not an integer at /a"},
      {R"({"a":1}{"a":1})", ""},
      {R"({"a": 1})", ""},
      {R"({"a":"\u00e9"})", ""},
      {R"({"a":"\/"})", ""},
      {R"({"a":"\u001F"})", ""},
  };
  for (const auto& [text, why] : refused) {
    const ::testing::AssertionResult checked = written_once(ok(std::string(text)));
    EXPECT_FALSE(checked) << text;
    EXPECT_TRUE(std::string_view(checked.message()).starts_with(why)) << text << ": " << checked.message();
  }
  // A rejected command fails the check whatever its text looks like, because written_once tests
  // `ok` before it reads the JSON.
  EXPECT_FALSE(written_once(command_error("internal", "x")));
}

TEST_F(DistributionCommands, CatalogPreviewAndPlanPinTheSignedManifest) {
  const Answer catalog_answer = run("distribution_catalog", named(releases()));
  EXPECT_TRUE(written_once(catalog_answer));
  const json catalog = json::parse(catalog_answer.json);
  std::vector<std::string> ids;
  for (const json& entry : catalog["releases"]) ids.push_back(entry["release_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"qel-5.4.0-linux", "qel-5.4.1-linux", "qel-5.5.0-linux",
                                           "qel-5.3.9-linux", "qel-6.0.0-linux", "qel-5.4.2-linux-debug"}));
  // The list of ids just compared puts kRelease at index 0, so this digest belongs to the release
  // used from here on.
  const std::string catalog_sha = catalog["releases"][0]["manifest"]["sha256"];

  const Answer shown_answer = run("distribution_release", with(named(releases()), {{"release", kRelease}}));
  EXPECT_TRUE(written_once(shown_answer));
  EXPECT_TRUE(shown_answer.json.starts_with(R"({"manifest":{)")) << shown_answer.json;
  // The answer must end with the same digest that the catalog listed. This ties the manifest shown
  // to the catalog entry, and the plan below is asked for with that digest.
  EXPECT_TRUE(shown_answer.json.ends_with(R"(},"sha256":")" + catalog_sha + R"(","profiles":[]})")) << shown_answer.json;
  const json shown = json::parse(shown_answer.json);
  EXPECT_EQ(shown["sha256"], catalog_sha);
  EXPECT_EQ(shown["manifest"]["release_id"], kRelease);
  EXPECT_EQ(shown["profiles"], json::array());

  const json plan_args = with(named(releases()), {{"release", kRelease}, {"expectedSha256", catalog_sha},
                                                  {"components", {"editor"}}});
  const Answer plan_answer = run("distribution_plan", plan_args);
  EXPECT_TRUE(written_once(plan_answer));
  const json plan = json::parse(plan_answer.json);
  // Only `editor` was asked for. The plan puts the components it depends on, runtime and tools,
  // ahead of it, which makes three components and one archive for each.
  EXPECT_EQ(plan["components"], json({"runtime", "tools", "editor"}));
  EXPECT_EQ(plan["archives"].size(), 3u);

  std::string upper = catalog_sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is compared as exact text: the same digest in upper case, or with a space in front,
  // counts as a changed release. The caller has to hand it back just as it was received.
  const Answer changed = command_error("distribution", "Release identity changed; reload the catalog");
  EXPECT_EQ(run("distribution_plan", with(plan_args, {{"expectedSha256", upper}})), changed);
  EXPECT_EQ(run("distribution_plan", with(plan_args, {{"expectedSha256", " " + catalog_sha}})), changed);
  EXPECT_EQ(run("distribution_plan", with(plan_args, {{"components", json::array()}})),
            command_error("metadata", "invalid distribution metadata: select at least one component"));
  EXPECT_EQ(run("distribution_release", with(named(releases()), {{"release", "qel-9.9.9-linux"}})),
            command_error("metadata", "invalid distribution metadata: release not present in verified catalog"));
  // The same release signed again as other bytes: the old digest is refused.
  EXPECT_EQ(run("distribution_plan", with(with(plan_args, named(releases(), "repo-2")),
                                          {{"expectedSha256", catalog_sha}})),
            changed);
}

TEST_F(DistributionCommands, PreviewOffersEveryProfileWithItsFingerprint) {
  const json shown = preview(profiles());
  std::vector<std::string> ids;
  for (const json& offer : shown["profiles"]) {
    ids.push_back(offer["profile"]["id"]);
    EXPECT_EQ(offer["fingerprint"].get<std::string>().size(), 64u);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"minimal", "minimal-renamed", "studio", "samples"}));
  // Entries 0 and 1 are `minimal` and `minimal-renamed`. An approval names an id and a
  // fingerprint, so two profiles that differ must not share the fingerprint.
  EXPECT_NE(shown["profiles"][0]["fingerprint"], shown["profiles"][1]["fingerprint"]);
  // Index 3 is `samples`, by the order checked above. Later tests fetch the profile by this index
  // and assert its id first, so a reordered scenario fails there with a clear cause.
  EXPECT_EQ(shown["profiles"][3]["content"], json({"Store sample 1.0.0"}));
  // A profile whose content needs a component it does not pull in fails the preview.
  const Answer broken = run("distribution_release", with(named(profiles()), {{"release", "qel-5.4.0-linux-broken"}}));
  EXPECT_EQ(broken, command_error("metadata", "invalid distribution metadata: content package needs Engine component editor"));
}

TEST_F(DistributionCommands, InstallReportsProgressPublishesAndNotifies) {
  const json shown = preview(releases());
  const std::vector<std::string> editor{"editor"};
  const json plan = result("distribution_plan", with(named(releases()), {{"release", kRelease},
                                                                         {"expectedSha256", shown["sha256"]},
                                                                         {"components", editor}}));
  // A budget of exactly the installed bytes passes.
  auto [answer, records] = install(install_args(releases(), shown, editor, plan["installed_bytes"]));
  ASSERT_TRUE(answer.ok) << answer.json;
  const json installed = json::parse(answer.json);
  // Only the parent folder is fixed. The name of the installation's own folder is left open, so
  // the test holds however that name is chosen.
  EXPECT_EQ(fs::path(installed["installation"]["root"].get<std::string>()).parent_path(),
            app_->paths().data / "engines");
  // No engine was registered before, and the first one becomes the default.
  EXPECT_EQ(installed["registry"]["is_default"], true);

  // Every archive starts at 0 and ends at its size; "publish" follows, and the
  // staging's end, every archive hashed again and every file written, comes last.
  const auto archives = archives_of(shown, {"runtime", "tools", "editor"});
  std::vector<json> expected;
  // The final count covers the files written and the archives hashed again. With 100 installed
  // bytes and archives of 10, 20 and 30, it ends at 160, and the last record reads 160 of 160.
  std::uint64_t staged = plan["installed_bytes"];
  for (const Archive& a : archives) {
    // Just a start and an end are expected for each archive. That holds for small archives; larger
    // ones could add a report for each further mebibyte, as the throttle's test shows, and this
    // list would no longer match.
    expected.push_back({{"phase", "download"}, {"target", a.target}, {"received", 0}, {"total", a.size}});
    expected.push_back({{"phase", "download"}, {"target", a.target}, {"received", a.size}, {"total", a.size}});
    staged += a.size;
  }
  // The first publish record has neither target nor amounts. The second names the last archive and
  // carries the whole staged count, so a reader must not take the null target as a sign of the
  // end.
  expected.push_back({{"phase", "publish"}, {"target", nullptr}, {"received", 0}, {"total", 0}});
  expected.push_back({{"phase", "publish"}, {"target", archives.back().target}, {"received", staged}, {"total", staged}});
  EXPECT_EQ(records, expected);
  std::vector<std::string> texts;
  // The same records once more as text, because comparing parsed json cannot see the order of the
  // keys. The 0 is spelled as std::uint64_t so that both elements of the braced list have one
  // type; otherwise the list's type could not be deduced.
  for (const Archive& a : archives)
    for (const std::uint64_t received : {std::uint64_t{0}, a.size})
      texts.push_back(R"({"phase":"download","target":")" + a.target + R"(","received":)" + std::to_string(received) +
                      R"(,"total":)" + std::to_string(a.size) + "}");
  texts.push_back(R"({"phase":"publish","target":null,"received":0,"total":0})");
  texts.push_back(R"({"phase":"publish","target":")" + archives.back().target + R"(","received":)" +
                  std::to_string(staged) + R"(,"total":)" + std::to_string(staged) + "}");
  EXPECT_EQ(last_progress_, texts);
  // The answer keeps the writer's key order throughout, the manifest's included.
  const auto ordered = nlohmann::ordered_json::parse(answer.json);
  // The values are taken from the answer itself, so this comparison says nothing about them. It
  // fixes the frame around them: which keys appear, in which order, and that nothing else stands
  // between them.
  EXPECT_EQ(answer.json, R"({"installation":{"root":)" + ordered["installation"]["root"].dump() +
                             R"(,"binary_dir":)" + ordered["installation"]["binary_dir"].dump() +
                             R"(,"manifest":)" + ordered["installation"]["manifest"].dump() +
                             R"(},"registry":{"id":)" + ordered["registry"]["id"].dump() +
                             R"(,"binary_dir":)" + ordered["registry"]["binary_dir"].dump() +
                             R"(,"sdk_root":)" + ordered["registry"]["sdk_root"].dump() + R"(,"is_default":true}})");
  EXPECT_EQ(ordered["installation"]["manifest"].begin().key(), "schema_version");
  EXPECT_EQ(notifications(), std::vector<std::string>{"Installation completed|A managed QEL engine has been registered."});
  const json list = result("engine_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], installed["registry"]["id"]);
  EXPECT_EQ(status()["active"], json::array());

  // The slot is free again; the archives now come from the cache, once each.
  auto [again, cached] = install(install_args(releases(), shown, {"runtime"}));
  ASSERT_TRUE(again.ok) << again.json;
  // An archive already in the cache has no report at 0: its first record gives the full size as
  // received. Only runtime is installed here, so one download record and the two publish records
  // make three.
  EXPECT_EQ(cached.front(), json({{"phase", "download"}, {"target", archives[0].target},
                                  {"received", archives[0].size}, {"total", archives[0].size}}));
  // Then "publish", and the staging's end.
  ASSERT_EQ(cached.size(), 3u);
  EXPECT_EQ(cached[1]["target"], nullptr);
  EXPECT_EQ(cached[2]["target"], archives[0].target);
}

TEST_F(DistributionCommands, RefusedInstallationsLeaveNothingBehind) {
  const json shown = preview(releases());
  const std::string sha = shown["sha256"];
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json plan = result("distribution_plan", with(named(releases()), {{"release", kRelease},
                                                                         {"expectedSha256", sha},
                                                                         {"components", {"editor"}}}));
  // One byte less than the plan needs. The previous test passes with exactly the planned size, so
  // the two together fix the limit on both sides.
  const std::uint64_t short_budget = plan["installed_bytes"].get<std::uint64_t>() - 1;
  struct Case {
    json args;
    Answer expected;
  };
  const json base = install_args(releases(), shown, {"editor"});
  const std::vector<Case> cases{
      {with(base, {{"expectedSha256", upper}}),
       command_error("distribution", "Release identity changed; reload the catalog")},
      {with(base, {{"expectedSha256", sha + " "}}),
       command_error("distribution", "Release identity changed; reload the catalog")},
      {with(base, {{"components", json::array()}}),
       command_error("metadata", "invalid distribution metadata: select at least one component")},
      {with(base, {{"components", {"editor", "nothing"}}}),
       command_error("metadata", "invalid distribution metadata: unknown component: nothing")},
      {with(base, {{"maximumInstalledBytes", short_budget}}),
       command_error("distribution", "Installation exceeds the selected byte budget")},
      {with(base, {{"release", "qel-9.9.9-linux"}}),
       command_error("metadata", "invalid distribution metadata: release not present in verified catalog")},
  };
  for (const Case& c : cases) {
    auto [answer, records] = install(c.args);
    EXPECT_EQ(answer, c.expected) << c.args.dump();
    // These refusals come before the first archive starts, so not even a record with 0 received
    // bytes may be sent.
    EXPECT_EQ(records, std::vector<json>());
  }
  // Arguments that cannot be read never begin the installation.
  const std::vector<json> unreadable{with(base, {{"maximumInstalledBytes", -1}}), with(base, {{"profile", "minimal"}}),
                                     with(base, {{"profile", {{"id", "minimal"}}}}), with(base, {{"channel", "beta"}})};
  for (const json& bad : unreadable) {
    auto [answer, records] = install(bad);
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(json::parse(answer.json).is_string()) << answer.json;
  }
  // 7 is neither of the two forms a profile may take, the object or the array of id and
  // fingerprint, so the message has to name the type that was expected.
  auto [shape, none] = install(with(base, {{"profile", 7}}));
  EXPECT_NE(shape.json.find("struct ApprovedProfile"), std::string::npos) << shape.json;
  expect_nothing_installed();
  // This goes further than the check before it: no archive reached the cache either, so none of
  // these refusals came after a finished download.
  EXPECT_EQ(cache_files(".zip"), std::vector<std::string>());
  EXPECT_EQ(notifications(), std::vector<std::string>());
}

TEST_F(DistributionCommands, ATamperedArchiveIsNeverAdmittedToTheCache) {
  const json shown = preview(releases());
  const fs::path archive = served(releases() / "repo-1", shown, "tools");
  std::string bytes = read_file(archive);
  // XOR with a non-zero value is sure to change the byte, and the file keeps its length. A
  // comparison of sizes alone would let this archive through; only the digest can tell it from the
  // signed one.
  bytes[bytes.size() / 2] ^= 0x5a;
  write_file(archive, bytes);

  auto [answer, records] = install(install_args(releases(), shown, {"editor"}));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(json::parse(answer.json)["code"], "trust") << answer.json;
  EXPECT_NE(answer.json.find("does not match"), std::string::npos) << answer.json;
  // The runtime archive before it is released with the failure, and stays cached; the
  // tampered one has no name ending in ".zip".
  for (const std::string& name : cache_files(".zip")) {
    // Component 1 is `tools`, the archive changed above. Cached names contain the archive's
    // digest, so looking for the signed digest would find the file if it had been admitted.
    EXPECT_EQ(name.find(shown["manifest"]["components"][1]["archive"]["target"]["sha256"].get<std::string>()),
              std::string::npos)
        << name;
  }
  expect_nothing_installed();
  EXPECT_EQ(notifications(), std::vector<std::string>());
}

TEST_F(DistributionCommands, ABuildForAnotherHostIsRefused) {
  const json shown = preview(profiles(), "qel-5.4.0-linux-arm");
  // Approved profile: refused by the profile stage, before any archive is fetched.
  const json approved = {{"id", "minimal"}, {"fingerprint", shown["profiles"][0]["fingerprint"]}};
  auto [staged, records] = install(install_args(profiles(), shown, {"runtime"}, 1u << 30, approved));
  EXPECT_EQ(staged,
            command_error("invalid_input", "The release platform or architecture does not match this host."));
  // The profile stage announces itself and then refuses. No download record follows, which agrees
  // with the empty cache checked below.
  EXPECT_EQ(records, std::vector<json>({{{"phase", "profile"}, {"target", "minimal"}, {"received", 0}, {"total", 0}}}));
  EXPECT_EQ(last_progress_, std::vector<std::string>{R"({"phase":"profile","target":"minimal","received":0,"total":0})"});
  EXPECT_EQ(cache_files(".zip"), std::vector<std::string>());
  EXPECT_EQ(notifications(), std::vector<std::string>());

  // Without a profile the publication refuses it, which is an installation failure.
  auto [published, more] = install(install_args(profiles(), shown, {"runtime"}));
  ASSERT_FALSE(published.ok);
  EXPECT_NE(published.json.find("release platform or architecture does not match this host"), std::string::npos)
      << published.json;
  // Without a profile the platform is judged only at publication, so the last record is already a
  // publish one by the time the refusal comes.
  EXPECT_EQ(more.back()["phase"], "publish");
  // This failure is notified, whereas the refusal in the profile stage above sent nothing. The
  // list therefore holds this single entry after both installations.
  EXPECT_EQ(notifications(), std::vector<std::string>{"Installation failed|Open Launcher to review the installation result."});
  expect_nothing_installed();
}

TEST_F(DistributionCommands, AnApprovedProfileIsPreparedBeforeTheEngine) {
  const json shown = preview(profiles());
  const json samples = shown["profiles"][3];
  ASSERT_EQ(samples["profile"]["id"], "samples");
  const std::string fingerprint = samples["fingerprint"];
  // The plan's size for runtime alone, without the profile's packages. It serves as the budget
  // that is just too small in the last case below and as the base of the exact budget after it.
  const std::uint64_t engine_bytes =
      result("distribution_plan", with(named(profiles()), {{"release", kRelease},
                                                           {"expectedSha256", shown["sha256"]},
                                                           {"components", {"runtime"}}}))["installed_bytes"];

  struct Case {
    json profile;
    std::uint64_t budget;
    const char* message;
  };
  // The case with `studio` carries the fingerprint of `samples` and selects only runtime, and the
  // answer speaks of the components. Missing components are therefore reported ahead of a
  // fingerprint that does not fit. The last case has room for the engine and not a byte for the
  // packages.
  for (const Case& c : {Case{{{"id", "samples"}, {"fingerprint", std::string(64, '0')}}, 1u << 30,
                             "The signed profile changed. Review its dependencies again."},
                        Case{{{"id", "absent"}, {"fingerprint", fingerprint}}, 1u << 30,
                             "The signed release does not declare this profile."},
                        Case{{{"id", "studio"}, {"fingerprint", fingerprint}}, 1u << 30,
                             "Select all required profile components."},
                        Case{{{"id", "samples"}, {"fingerprint", fingerprint}}, engine_bytes,
                             "The profile packages exceed the remaining installation budget."}}) {
    auto [answer, records] = install(install_args(profiles(), shown, {"runtime"}, c.budget, c.profile));
    EXPECT_EQ(answer, command_error("invalid_input", c.message)) << c.profile;
  }
  expect_nothing_installed();

  // The array form, with the exact remaining budget for the profile's packages.
  const std::uint64_t budget = engine_bytes + samples["installed_bytes"].get<std::uint64_t>();
  // If the engine takes 100 bytes and the packages 40, the budget here is 140 and passes, while
  // 100 was refused above. The profile is given as an array, id first and fingerprint second.
  auto [answer, records] =
      install(install_args(profiles(), shown, {"runtime"}, budget, json::array({"samples", fingerprint})));
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(records.front(), json({{"phase", "profile"}, {"target", "samples"}, {"received", 0}, {"total", 0}}));
  EXPECT_EQ(records.back()["phase"], "publish");
  EXPECT_TRUE(fs::exists(app_->paths().data / "package-store" / "objects"));
  EXPECT_FALSE(fs::is_empty(app_->paths().data / "package-store" / "objects"));
  // The store lease was released with the installation: an exclusive store operation runs.
  auto store = core::project_packages::package_store(app_->paths().data);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->operation_lease(true));

  // Approved again, with unknown keys beside: the installed packages are kept.
  auto [second, more] = install(install_args(profiles(), shown, {"runtime"}, 1u << 30,
                                             {{"id", "samples"}, {"fingerprint", fingerprint}, {"note", 1}}));
  ASSERT_TRUE(second.ok) << second.json;
  // Installing the same release again adds a second engine to the registry and does not replace
  // the first.
  EXPECT_EQ(result("engine_list").size(), 2u);
}

// An engines folder that is a link: an installation through it would land wherever it
// points and could never be uninstalled (removal refuses such a root), so it is
// refused before the profile stage and before any archive is fetched.
TEST_F(DistributionCommands, ALinkedEnginesFolderIsRefusedBeforeAnythingIsFetched) {
  const json shown = preview(profiles());
  const json samples = shown["profiles"][3];
  ASSERT_EQ(samples["profile"]["id"], "samples");
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path engines = app_->paths().data / "engines";
  // Nothing has been installed yet, so the engines folder is still absent. Creating the link would
  // throw if something already stood at that path.
  fs::create_directory_symlink(elsewhere, engines);
  const fs::path store = app_->paths().data / "package-store";
  // Both listings are taken after the preview, so that a difference at the end can only come from
  // the installation attempts.
  const auto cache_before = tree(cache_dir());
  const auto store_before = tree(store);

  const Answer refused =
      command_error("blocked", "installation blocked: not a normal directory: " + engines.string());
  // Runs once without a profile and once with an approved one. In the second pass a check made
  // after the profile stage would show itself by a profile record, so the empty list of records
  // fixes the order.
  for (const json& profile : {json(nullptr), json{{"id", "samples"}, {"fingerprint", samples["fingerprint"]}}}) {
    auto [answer, records] = install(install_args(profiles(), shown, {"runtime"}, 1u << 30, profile));
    EXPECT_EQ(answer, refused) << profile;
    EXPECT_EQ(records, std::vector<json>()) << profile;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(tree(cache_dir()), cache_before);
  EXPECT_EQ(tree(store), store_before);
  EXPECT_EQ(result("engine_list"), json::array());
  EXPECT_EQ(notifications(), std::vector<std::string>());
  EXPECT_EQ(status()["active"], json::array());
}

TEST_F(DistributionCommands, CancelWithoutAnInstallationAndAPoisonedSlot) {
  // Cancelling while nothing is being installed succeeds, so the page may send it without first
  // asking whether an installation is running.
  EXPECT_EQ(run("distribution_cancel"), ok("null"));
  ::qel::distribution::testing::poison_first_lock([&] { (void)shell_.state->install()->slot.lock(); });
  const Answer poisoned = command_error("distribution", "poisoned lock: another task failed inside");
  // Once the slot's lock is poisoned, cancel and install both answer this one error and do not
  // wait or go on. The last check of the test shows that the refused installation has also ended
  // its activity.
  EXPECT_EQ(run("distribution_cancel"), poisoned);
  const json shown = preview(releases());
  auto [answer, records] = install(install_args(releases(), shown, {"runtime"}));
  EXPECT_EQ(answer, poisoned);
  EXPECT_EQ(status()["active"], json::array());
}

TEST(DownloadThrottle, SendsStartsEndsAndEachMebibyteAcrossArchives) {
  distribution::download::ProgressThrottle throttle;
  constexpr std::uint64_t MiB = 1'048'576;
  struct Report {
    std::uint64_t received, total;
    bool sent;
  };
  // One throttle serves all rows, so each depends on the counts before it. After a report at 1
  // MiB, 2 MiB - 1 is one byte short of the next step. After the new start at 0, 1.5 MiB passes
  // and becomes the last count sent, which is why 1 MiB after it does not. 6 MiB passes because it
  // is a full mebibyte above the 5 MiB sent last.
  for (const Report& r : std::vector<Report>{{0, 3 * MiB, true},
                                             {MiB - 1, 3 * MiB, false},
                                             {MiB, 3 * MiB, true},
                                             {2 * MiB - 1, 3 * MiB, false},
                                             {3 * MiB, 3 * MiB, true},
                                             // The next archive: its start and its
                                             // end pass, counts below the last one
                                             // are nothing new.
                                             {0, 5 * MiB, true},
                                             {MiB / 2, 5 * MiB, false},
                                             {MiB + MiB / 2, 5 * MiB, true},
                                             {MiB, 5 * MiB, false},
                                             {5 * MiB, 5 * MiB, true},
                                             // A resumed archive starting above the last.
                                             {6 * MiB, 9 * MiB, true},
                                             {6 * MiB + 10, 9 * MiB, false}})
    EXPECT_EQ(throttle.admit(r.received, r.total), r.sent) << r.received << "/" << r.total;
}

// Over HTTPS: the server sends the first bytes of the runtime archive and then holds
// the connection, so the installation waits inside the transfer.
TEST_F(DistributionCommands, ACancelStopsATransferMidWayAndALaterInstallResumesIt) {
  distribution::testing::HttpsServer server(Environment::certificates.cert, Environment::certificates.key,
                                            Environment::dir, releases());
  const json over_https = named_https(server, releases());
  // The preview is fetched through the server before the fault is set up, so it is answered in the
  // ordinary way and only the installation meets the stalled archive.
  const json shown = result("distribution_release", with(over_https, {{"release", kRelease}}));
  const fs::path runtime = served(releases() / "repo-1", shown, "runtime");
  constexpr std::uint64_t kSent = 8000;
  // The fault is described by a file beside the archive, so the test can set it and take it away
  // while the server keeps running. Here the server sends 8000 bytes and then goes quiet.
  write_file(runtime.string() + ".fault", "stall " + std::to_string(kSent));
  const std::string sha = shown["manifest"]["components"][0]["archive"]["target"]["sha256"];
  // An unfinished download lies in the cache under the archive's digest with the ending .partial.
  // Its size tells the test how far the transfer has come.
  const fs::path partial = cache_dir() / (sha + ".partial");

  // over_https has the same three keys as the local arguments, so laying it on top exchanges the
  // local repository for the served one and keeps release, digest, components and budget.
  json args = with(install_args(releases(), shown, {"runtime"}), over_https);
  Running first;
  start(first, "distribution_install", args);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for a state and not for a fixed time. The existence test comes first because file_size
  // throws for a missing file, and the deadline turns a transfer that never gets this far into a
  // failure instead of a hang.
  while (!(fs::exists(partial) && fs::file_size(partial) == kSent) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fs::file_size(partial), kSent);

  // One installation at a time; the running one is not touched.
  auto [second, none] = install(args);
  EXPECT_EQ(second, command_error("distribution", "An installation is already active"));
  // The count is 1 and not 2: the second call was refused and has left no activity of its own
  // beside the running one.
  EXPECT_EQ(status()["active"], json({{{"label", "Install engine"}, {"count", 1}}}));

  // The cancel itself answers success. The error "Download cancelled" goes to the call that
  // started the installation.
  EXPECT_EQ(run("distribution_cancel"), ok("null"));
  EXPECT_EQ(first.pending.get(), command_error("distribution", "Download cancelled"));
  // The session keeps that the cancel was asked for, for a page loaded meanwhile.
  // Only the running one: the second, refused, had ended before.
  std::vector<json> asked;
  // More than one ended call may be listed here, so the marked ones are collected and compared as
  // a list with exactly one entry. A mark on the refused second call would make the list longer.
  const json recent = status()["recent"];
  for (const json& kept : recent)
    if (kept["cancel_requested"] == true) asked.push_back(kept["error"]);
  EXPECT_EQ(asked, std::vector<json>{json::parse(command_error("distribution", "Download cancelled").json)});
  // 8000 bytes have arrived, yet only the start was reported: that amount is neither the archive's
  // end nor a full mebibyte past the last report at 0.
  EXPECT_EQ(first.seen(), std::vector<json>({{{"phase", "download"},
                                              {"target", "archives/runtime.zip"},
                                              {"received", 0},
                                              {"total", shown["manifest"]["components"][0]["archive"]["target"]["size"]}}}));
  // The cancel keeps what was already received. The resumed installation further down depends on
  // these 8000 bytes.
  EXPECT_EQ(fs::file_size(partial), kSent);
  expect_nothing_installed();
  EXPECT_EQ(notifications(), std::vector<std::string>());

  // The fault gone, a new installation asks only for the rest.
  fs::remove(runtime.string() + ".fault");
  // The log is emptied so that the range request found below can only belong to the new
  // installation.
  server.clear_log();
  auto [resumed, records] = install(args);
  ASSERT_TRUE(resumed.ok) << resumed.json;
  // Header names are not case-sensitive, so both usual spellings are accepted. Byte ranges count
  // from 0: with 8000 bytes on disk, "bytes=8000-" asks for the first missing byte and everything
  // after it.
  bool ranged = false;
  for (const auto& request : server.requests())
    for (const auto& [k, v] : request.headers)
      if ((k == "range" || k == "Range") && v == "bytes=" + std::to_string(kSent) + "-") ranged = true;
  EXPECT_TRUE(ranged);
  // A resumed start below 1 MiB is thinned out: the archive's end is its first report.
  EXPECT_EQ(records.front()["received"], records.front()["total"]);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(notifications(), std::vector<std::string>{"Installation completed|A managed QEL engine has been registered."});
}

// Over HTTPS: the server takes the request for the repository's timestamp and never
// answers it, so the installation waits in the opening of the repository, before any
// archive; the repository named afresh and the saved one alike. Its cancel ends it
// there at once as the cancel, and the trust state keeps the metadata it had verified.
TEST_F(DistributionCommands, ACancelWhileTheRepositoryIsRefreshedEndsTheInstallation) {
  distribution::testing::HttpsServer server(Environment::certificates.cert, Environment::certificates.key,
                                            Environment::dir, releases());
  const json over_https = named_https(server, releases());
  const json shown = result("distribution_release", with(over_https, {{"release", kRelease}}));
  const json args = with(install_args(releases(), shown, {"runtime"}), over_https);
  // The one trust state, as the preview left it.
  const auto trusted_metadata = [&] {
    // The map is keyed by file name alone, which works while there is a single trust state. Files
    // of a second one would overwrite entries of the same name.
    std::map<std::string, std::string> out;
    for (const auto& state : fs::directory_iterator(app_->trust_base()))
      for (const auto& entry : fs::directory_iterator(state.path() / "metadata"))
        out[entry.path().filename().string()] = read_file(entry.path());
    return out;
  };
  const auto before = trusted_metadata();
  // Makes the later comparison worth something: with no stored timestamp, an unchanged state would
  // not show that verified metadata survives the cancel.
  ASSERT_TRUE(before.contains("timestamp.json"));
  const fs::path held = releases() / "repo-1" / "metadata" / "timestamp.json";

  // The order of the passes matters. The first needs a launcher with no saved repository, and what
  // the second saves stays saved for the rest of the test.
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saved" : "named");
    if (saved) {
      const json stored = result("set_repository_preferences",
                                 {{"preferences",
                                   {{"source", over_https["repository"]},
                                    {"trusted_root", over_https["trustedRoot"]},
                                    {"channel", "stable"}}}});
      // Had saving changed the spelling of the root's path, the arguments would no longer match
      // the saved repository and this pass would only repeat the first one.
      ASSERT_EQ(stored["trusted_root"], over_https["trustedRoot"]);  // the command names the saved one
    }
    write_file(held.string() + ".fault", "silent");
    // The preview, and in the second pass the saving, have already fetched this timestamp. With
    // those requests still in the log, asked() would be true before the installation had started.
    server.clear_log();
    auto asked = [&] {
      for (const auto& request : server.requests())
        if (request.url == "/repo/repo-1/metadata/timestamp.json") return true;
      return false;
    };
    Running running;
    start(running, "distribution_install", args);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!asked() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(asked()) << "the repository's timestamp was never asked for";

    EXPECT_EQ(run("distribution_cancel"), ok("null"));
    // The bounded wait comes before get(), which would block for as long as the server stays
    // silent if the cancel did not reach the waiting request.
    ASSERT_EQ(running.pending.future.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the cancel left the installation waiting for the timestamp";
    EXPECT_EQ(running.pending.get(), command_error("distribution", "Download cancelled"));
    EXPECT_EQ(running.seen(), std::vector<json>());
    // The timestamp is still the last request in the log, so the cancelled installation asked for
    // nothing after it.
    EXPECT_EQ(server.requests().back().url, "/repo/repo-1/metadata/timestamp.json");
    EXPECT_EQ(trusted_metadata(), before);
    expect_nothing_installed();
    EXPECT_EQ(notifications(), std::vector<std::string>());
    // The fault has to go before the next pass, which opens the repository to save it, and before
    // the final installation, which must succeed.
    fs::remove(held.string() + ".fault");
  }
  // The trust state is free again and the repository answers: the installation goes on.
  auto [installed, records] = install(args);
  EXPECT_TRUE(installed.ok) << installed.json;
}

// The same over the profile stage: the sample's payload is held mid-way.
TEST_F(DistributionCommands, ACancelDuringTheProfileStageEndsTheInstallation) {
  distribution::testing::HttpsServer server(Environment::certificates.cert, Environment::certificates.key,
                                            Environment::dir, profiles());
  const json over_https = named_https(server, profiles());
  const json shown = result("distribution_release", with(over_https, {{"release", kRelease}}));
  const json samples = shown["profiles"][3];
  ASSERT_EQ(samples["profile"]["id"], "samples");
  // The file is found by its ending, because its name begins with a digest the test does not know
  // in advance. An empty path after the loop means that none was found, and the assertion then
  // stops the test before a fault file is written in the wrong place.
  fs::path payload;
  for (const auto& entry :
       fs::directory_iterator(profiles() / "repo-1" / "targets" / "content" / "sample" / "com.example.store" / "1.0.0"))
    if (entry.path().filename().string().ends_with(".payload.zip")) payload = entry.path();
  ASSERT_FALSE(payload.empty());
  write_file(payload.string() + ".fault", "stall 100");
  // A SHA-256 digest written in hexadecimal has 64 characters, and the served name starts with it.
  // The unfinished download in the cache bears the same digest.
  const std::string sha = payload.filename().string().substr(0, 64);
  const fs::path partial = cache_dir() / (sha + ".partial");

  Running running;
  start(running, "distribution_install",
        with(install_args(profiles(), shown, {"runtime"}, 1u << 30,
                          {{"id", "samples"}, {"fingerprint", samples["fingerprint"]}}),
             over_https));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(fs::exists(partial) && fs::file_size(partial) == 100) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fs::file_size(partial), 100u);

  EXPECT_EQ(run("distribution_cancel"), ok("null"));
  EXPECT_EQ(running.pending.get(), command_error("distribution", "Download cancelled"));
  // Only the opening record of the profile stage is expected: the held payload has sent no report
  // of its own by the time of the cancel.
  EXPECT_EQ(running.seen(),
            std::vector<json>({{{"phase", "profile"}, {"target", "samples"}, {"received", 0}, {"total", 0}}}));
  expect_nothing_installed();
  EXPECT_EQ(notifications(), std::vector<std::string>());
  auto store = core::project_packages::package_store(app_->paths().data);
  ASSERT_TRUE(store);
  // An exclusive lease can be taken now, so the cancelled installation has given up the hold it
  // had on the store.
  EXPECT_TRUE(store->operation_lease(true));
}

// What the launcher keeps after a repository was verified and saved, an engine was
// installed with a profile's packages, and an engine's lease, a project's preparation
// lease, the download worker's and the store's operation lease were taken: with the
// usual umask every folder is 0700 and every file 0600 (but for what an engine
// installation and a package object hold, which keep their released modes), and
// another account, in a home of mode 0755 as a new account's is, can neither read
// the registry nor open any of the lock files, the registry's shared-memory index
// included, to lock it.
TEST_F(DistributionCommands, WhatTheLauncherKeepsIsItsUsersAlone) {
  // With this mask a file asked for as 0666 comes out as 0644 and a folder asked for as 0777 as
  // 0755. The modes 0600 and 0700 expected below can therefore not be a gift of the mask. It
  // applies to the whole process, so a destructor puts the old one back, also when an ASSERT
  // returns early.
  const mode_t mask = ::umask(022);
  struct RestoreMask {
    mode_t saved;
    ~RestoreMask() { ::umask(saved); }
  } restore{mask};

  const json saved = result("set_repository_preferences",
                            {{"preferences", {{"source", local(profiles() / "repo-1")},
                                              {"trusted_root", (profiles() / "root.json").string()},
                                              {"channel", "stable"}}}});
  ASSERT_TRUE(saved.is_object()) << saved;
  const json shown = preview(profiles());
  const json samples = shown["profiles"][3];
  ASSERT_EQ(samples["profile"]["id"], "samples");
  auto [answer, records] = install(install_args(profiles(), shown, {"runtime"}, 1u << 30,
                                                json::array({"samples", samples["fingerprint"]})));
  ASSERT_TRUE(answer.ok) << answer.json;
  const std::int64_t id = json::parse(answer.json)["registry"]["id"];
  const fs::path data = app_->paths().data;
  {
    // The leases are taken for the lock files they create. They all end with this block, before
    // the folders are walked, and the files must still be there afterwards, since the list of
    // names below asks for them.
    auto engine = core::removal::process_lease(data, id, false);
    ASSERT_TRUE(engine) << engine.error().display();
    auto worker = core::downloads::download_worker_lease(*app_);
    ASSERT_TRUE(worker) << worker.error().display();
    core::project::ProjectManifest manifest;
    manifest.id = uuid_for(7);
    auto project = core::project_packages::project_lease(data, manifest);
    ASSERT_TRUE(project) << project.error().display();
    auto store = core::project_packages::package_store(data);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->operation_lease(true));
  }

  // Every folder and file, but for the inside of an installation or an object.
  const std::set<fs::path> released{data / "engines", data / "package-store" / "objects"};
  std::vector<fs::path> files;
  // Findings are gathered in one string instead of stopping at the first, so a single failing run
  // names every entry with a wrong mode or kind.
  std::string wrong;
  auto expect_mode = [&](const fs::path& path, mode_t want) {
    struct stat st {};
    // lstat looks at the entry itself and does not follow a link. append returns a reference, and
    // the `void()` after the comma turns the whole into an expression that a lambda returning
    // nothing may return.
    if (::lstat(path.c_str(), &st) != 0) return wrong.append(path.string() + " is gone; "), void();
    char text[32];
    // The mask 07777 also keeps the set-user, set-group and sticky bits, so a folder of mode 02700
    // would be reported although its permission bits are right.
    std::snprintf(text, sizeof text, " is %04o; ", unsigned(st.st_mode & 07777));
    if ((st.st_mode & 07777) != want) wrong += path.lexically_relative(home_).string() + text;
  };
  for (const fs::path& top : {data, app_->paths().config, app_->paths().cache}) {
    expect_mode(top, 0700);
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& path = it->path();
      // The parent is what gets tested. The `engines` and `objects` folders themselves are thus
      // still held to 0700, while whatever lies directly inside them is skipped together with
      // everything below it.
      if (released.contains(path.parent_path())) {
        it.disable_recursion_pending();
        continue;
      }
      // The link test has to come first: is_directory and is_regular_file follow links and would
      // judge the target instead of the entry.
      if (it->is_symlink()) wrong += path.string() + " is a link; ";
      else if (it->is_directory()) expect_mode(path, 0700);
      else if (it->is_regular_file()) expect_mode(path, 0600), files.push_back(path);
      else wrong += path.string() + " is neither a folder nor a file; ";
    }
  }
  EXPECT_EQ(wrong, "");

  // The registry and every lock file the workflows made are among them.
  std::set<std::string> kept;
  for (const fs::path& file : files) {
    // Digests and identities in a path cannot be written into the expected list, so the lines
    // below put a fixed word in their place. A lock file in the inventory folder named by 64
    // characters becomes inventory/<sha256>.lock. Several files may end up with one name, which a
    // set absorbs.
    std::string name = file.lexically_relative(home_).string();
    // The names made of digests and identities, by their folder.
    if (file.extension() == ".lock" && file.stem().string().size() == 64) name = file.parent_path().lexically_relative(home_) / "<sha256>.lock";
    if (file.parent_path().parent_path() == data / "distribution-trust") name = "data/qellauncher/distribution-trust/<root>/" + file.filename().string();
    if (file.parent_path().parent_path() == data / "plugin-environments") name = "data/qellauncher/plugin-environments/<project>/" + file.filename().string();
    kept.insert(name);
  }
  // SQLite normally removes the -wal and -shm files when the last connection closes, so these two
  // are found only because the application still has its database open.
  for (const std::string& lock : std::vector<std::string>{"data/qellauncher/launcher.sqlite3", "data/qellauncher/launcher.sqlite3-wal",
        "data/qellauncher/launcher.sqlite3-shm", "data/qellauncher/installation-transactions.lock",
        "data/qellauncher/download-worker.lock", "data/qellauncher/engine-leases/" + std::to_string(id) + ".lock",
        "data/qellauncher/distribution-trust/<root>/provider.lock",
        "data/qellauncher/plugin-environments/<project>/prepare.lock", "data/qellauncher/package-store/maintenance.lock",
        "data/qellauncher/package-store/inventory/<sha256>.lock", "cache/qellauncher/distribution-archives/admission.lock",
        "cache/qellauncher/distribution-archives/maintenance.lock",
        "cache/qellauncher/distribution-archives/<sha256>.lock"})
    EXPECT_TRUE(kept.contains(lock)) << lock;
  std::size_t package_leases = 0;
  // The comparison yields true or false and is added as 1 or 0, which counts the files directly in
  // the leases folder. Their names are not fixed here, only that there is at least one.
  for (const fs::path& file : files) package_leases += file.parent_path() == data / "package-store" / "leases";
  EXPECT_GT(package_leases, 0u);

  // A home of 0755 and bases of 0755 above the launcher's folders, as another account
  // finds them: only the launcher's own modes stand in its way.
  for (fs::path dir = home_; dir != dir.parent_path() && dir != fs::temp_directory_path(); dir = dir.parent_path())
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  // The three bases are opened to others as well, while the launcher's folders one level below
  // keep their own modes. What is refused afterwards is refused by those.
  for (const char* base : {"data", "config", "cache"}) ASSERT_EQ(::chmod((home_ / base).c_str(), 0755), 0);
  distribution::testing::ChildOptions unprivileged;
  // This process owns the files and could open them all, so the attempts have to be made from a
  // child that runs without its privileges.
  unprivileged.unprivileged = true;
  const std::string refused = distribution::testing::in_child(
      [&]() -> std::string {
        // The child reports through the text it returns, since a failed expectation recorded
        // inside another process would not reach this test's result. An empty text means that
        // every attempt was refused.
        std::string opened;
        for (const fs::path& file : files) {
          // Read access is tried separately because flock needs no more than an open descriptor:
          // an account that could merely read a lock file could also hold its lock.
          for (const int flags : {O_RDONLY, O_RDWR}) {
            const int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
            // Kept at once, because any later call may overwrite errno before it is looked at.
            const int code = errno;
            if (fd >= 0) {
              opened += file.lexically_relative(home_).string() + (flags == O_RDONLY ? " read" : " written");
              // LOCK_NB keeps the child from waiting if a file did open and its lock was held
              // elsewhere.
              opened += ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? " and locked; " : "; ";
              ::close(fd);
            } else if (code != EACCES) {
              // Only EACCES counts as the expected refusal. Another code, such as ENOENT for a
              // file that has gone, would mean the permissions were never put to the test, so it
              // is reported like a success.
              opened += file.lexically_relative(home_).string() + ": " + std::strerror(code) + "; ";
            }
          }
        }
        return opened;
      },
      unprivileged);
  EXPECT_EQ(refused, "");
}

}  // namespace
}  // namespace qel::desktop::testing
