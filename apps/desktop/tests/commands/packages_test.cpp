// The plugin, content and package-store commands through the dispatcher, over a
// real application: the generator's signed "package-commands" repositories (a mirror
// copy saved as the repository, so that a test can republish it), a real package
// store and archive cache, and an engine build whose archive tool is a script.
#include <sys/stat.h>

#include <functional>
#include <future>

#include "commands_fixture.hpp"
#include "content_fixture.hpp"
#include "qel/core/app/package_catalog.hpp"
#include "qel/core/app/package_operations.hpp"
#include "qel/core/app/repository_choice.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/base/record.hpp"
#include "qel/storage/installations.hpp"
#include "tuf_fixtures.hpp"

namespace qel::desktop::testing {
namespace {

namespace prefs = core::repository_preferences;

// Compares the JSON answers of the package commands with what they leave in the package store on
// disk. The fixture registers an engine build under the test home; a test then usually saves a
// mirror of a scenario repository and acquires content, whose digest the pin, verify and project
// commands take. Plugins go through two steps: a call without confirmation returns a plan, and a
// second call with that plan's fingerprint installs it. Republishing replaces the mirror's files
// while the saved preferences keep pointing at the same path. One test stands outside the fixture
// and sorts hand-made offers without an application.
fs::path scenario() { return distribution::testing::scenario("package-commands"); }

// Gives each test a registered engine but no saved repository. A test that needs one calls
// save_repository itself, which leaves room for checking the refusals that come without it.
class Packages : public CommandsTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first: the lines below use its home directory, shell state and
    // application store.
    CommandsTest::SetUp();
    dispatcher_ = std::make_unique<Dispatcher>(
        shell_.state, std::initializer_list<std::vector<Command>>{shell_commands(), package_commands()});
    binary_dir_ = home_ / "engine" / "bin";
    fs::create_directories(binary_dir_ / "tools");
    // The manifest sits at the top of the binary directory. A test below deletes it and expects
    // not_found, then writes the same content back.
    write_file(binary_dir_ / "qelBuildManifest.json", base::record::pretty(core::testing::build_manifest()));
    // The tool is a script, so it also needs the execute permission that the next line gives it.
    write_file(binary_dir_ / "tools" / "qelArchiveTool", core::testing::kArchiveTool);
    ::chmod((binary_dir_ / "tools" / "qelArchiveTool").c_str(), 0755);
    // Commands name the engine by the id of this row, not by its path, so the id is kept in
    // engine_.
    auto row = storage::installations::register_installation(app_->store(), binary_dir_.string(), std::nullopt);
    ASSERT_TRUE(row);
    engine_ = row->id;
  }

  // Publishes `repository` of the scenario as the mirror (replacing what it held).
  void publish(std::string_view repository) {
    // Without clearing the directory, files found only in the previous repository would stay, and
    // the copy would fail on files that already exist.
    fs::remove_all(mirror());
    fs::copy(scenario() / repository, mirror(), fs::copy_options::recursive);
  }
  // The path is fixed, so preferences saved once stay valid when a test publishes another
  // repository over it.
  fs::path mirror() const { return home_ / "mirror"; }

  // Saves the mirror of `repository` as the repository.
  void save_repository(std::string_view repository = "repo-1") {
    publish(repository);
    // The trust root comes from the scenario directory, outside the mirror, so publish does not
    // replace it. A republished repository is therefore checked against the same root.
    prefs::RepositoryPreferences preferences{prefs::RepositorySource::local(mirror().string()),
                                             (scenario() / "root.json").string(), prefs::Channel::Stable};
    auto saved = core::repository_choice::set_repository_preferences(*app_, preferences);
    ASSERT_TRUE(saved) << saved.error().display();
  }

  fs::path store_root() const { return app_->paths().data / "package-store"; }
  std::size_t entries(const fs::path& dir) const {
    // A directory that does not exist yet counts as 0, so tests can ask before the first install
    // has created the store.
    if (!fs::exists(dir)) return 0;
    // Counts direct children, files and directories alike, without descending; the
    // default-constructed iterator is the end.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }
  // Tests read this as the number of installed packages: installing render together with its
  // dependency core gives 2.
  std::size_t objects() const { return entries(store_root() / "objects"); }

  json plan(const std::string& id, const std::string& version, json confirmed = nullptr, bool repair = false) {
    json args{{"installation", engine_}, {"id", id}, {"version", version}, {"repair", repair}};
    // The confirmation has three forms. The marker "<missing>" leaves the key out, null is sent as
    // JSON null, and other strings are sent as they are, the empty one included.
    if (!confirmed.is_string() || confirmed != "<missing>") args["confirmed"] = confirmed;
    return args;
  }

  // The digest of an installed sample.
  std::string install_sample(const std::string& id, const std::string& kind = "sample") {
    // The version is fixed at 1.0.0. Samples with another version, such as a.b.d at 0.1.0, have to
    // be acquired directly.
    const json installed = result("acquire_content", {{"kind", kind}, {"id", id}, {"version", "1.0.0"}});
    // An answer without a digest gives an empty string, which the callers' size checks then catch.
    return installed.value("digest", std::string());
  }

  std::vector<std::string> listed(const json& offers, const char* version_key) const {
    std::vector<std::string> out;
    for (const json& o : offers) {
      // Plugin offers keep id and version inside a manifest object, content offers at the top
      // level. Both come out as "id@version".
      const json& m = o.contains("manifest") ? o["manifest"] : o;
      out.push_back(m["id"].get<std::string>() + "@" + m[version_key].get<std::string>());
    }
    return out;
  }

  // The keys of element `index` of an answer's array, in the order the answer
  // wrote them.
  static std::vector<std::string> keys_of(const Answer& answer, std::size_t index) {
    std::vector<std::string> keys;
    // The plain json type sorts its keys, which would hide the order in the text; ordered_json
    // keeps it.
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(answer.json);
    for (const auto& [key, value] : parsed.at(index).items()) keys.push_back(key);
    return keys;
  }

  fs::path binary_dir_;
  // Stays 0 until set-up has registered the build.
  std::int64_t engine_ = 0;
};

// Holds code and message together, so the five calls compared with it must agree in both.
const Answer kRefusedWithoutRepository = command_error("invalid_input", kNoRepository);

TEST_F(Packages, WithoutASavedRepositoryTheRepositoryCommandsAreRefused) {
  EXPECT_EQ(run("plugin_catalog", {{"installation", engine_}, {"includeOtherBuilds", false}}), kRefusedWithoutRepository);
  EXPECT_EQ(run("acquire_plugin", plan("acme.store.core", "1.0.0")), kRefusedWithoutRepository);
  EXPECT_EQ(run("content_catalog", {{"installation", engine_}, {"kind", "sample"}}), kRefusedWithoutRepository);
  EXPECT_EQ(run("acquire_content", {{"kind", "sample"}, {"id", "com.example.plain"}, {"version", "1.0.0"}}),
            kRefusedWithoutRepository);
  // The digest is well formed but names nothing installed. The repository refusal is expected all
  // the same, so the missing repository is reported ahead of the missing package.
  EXPECT_EQ(run("create_reference_project", {{"digest", std::string(64, 'a')},
                                             {"installation", engine_},
                                             {"destination", (home_ / "New").string()},
                                             {"online", true}}),
            kRefusedWithoutRepository);
  // The store commands need none.
  EXPECT_EQ(run("maintain_packages", {{"digest", nullptr}, {"apply", false}, {"limit", 32}}),
            ok(R"({"objects":[],"removed":[],"reclaimable_bytes":0})"));
}

TEST_F(Packages, PluginOffersAreSortedByIdCompatibilityAndTheFullVersionOrder) {
  save_repository();
  // Asks for this build's offers alone; the same call with other builds included comes further
  // down, and the two lists are compared.
  const json own = result("plugin_catalog", {{"installation", engine_}, {"includeOtherBuilds", false}});
  // Build metadata orders versions of equal precedence: none first, then identifier
  // by identifier; offers list the highest first.
  EXPECT_EQ(listed(own, "version"),
            (std::vector<std::string>{"acme.store.core@1.0.0", "acme.store.meta@1.0.0+b", "acme.store.meta@1.0.0+a",
                                      "acme.store.meta@1.0.0", "acme.store.render@1.2.0",
                                      "acme.store.render@1.2.0-beta"}));
  const json all = result("plugin_catalog", {{"installation", engine_}, {"includeOtherBuilds", true}});
  // The six offers of this build plus one from another build. This is an ASSERT because the lines
  // below index into the list.
  ASSERT_EQ(all.size(), 7u);
  // Another build's newer render comes after the compatible ones of its id.
  EXPECT_EQ(listed(all, "version").back(), "acme.store.render@1.3.0");
  // An offer that does not fit stays in the list and carries its reason as a string; one that fits
  // has null there.
  EXPECT_TRUE(all.back()["incompatibility"].is_string());
  // Stops before the last element, so indexes 0 to 5 are checked. Writing i + 1 < size avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i]["incompatibility"], nullptr) << i;

  const json& core = own[0];
  // The command runs again because own has already been parsed into sorted keys. The order can be
  // read only from the raw answer text.
  EXPECT_EQ(keys_of(run("plugin_catalog", {{"installation", engine_}, {"includeOtherBuilds", false}}), 0),
            (std::vector<std::string>{"manifest", "native", "digest", "incompatibility", "installed", "archive_bytes",
                                      "installed_bytes"}));
  EXPECT_EQ(core["installed"], false);
  EXPECT_EQ(core["digest"].get<std::string>().size(), 64u);
  EXPECT_GT(core["archive_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(core["installed_bytes"].get<std::uint64_t>(), 0u);
}

// The catalogs and plans answer the module writer's text itself: byte for byte what
// reading that text into a JSON value and writing it again gave, key order included.
TEST_F(Packages, OffersAndPlansAnswerTheWritersTextUnchanged) {
  save_repository();
  // With one sample installed, the sample catalog holds both installed and not installed offers,
  // so both values of that field pass through the comparison.
  ASSERT_TRUE(result("acquire_content", {{"kind", "sample"}, {"id", "com.example.plain"}, {"version", "1.0.0"}})
                  .is_object());
  // Reading and dumping gives compact text in the original key order, so any spacing in the input
  // would show up as a difference.
  const auto rewritten = [](const std::string& text) { return nlohmann::ordered_json::parse(text).dump(); };
  for (const bool other_builds : {false, true}) {
    auto offers = core::package_operations::plugin_catalog(*app_, engine_, other_builds);
    ASSERT_TRUE(offers) << offers.error().display();
    // The operation is called directly and its offers are written here, which gives a reference
    // text that did not pass through the dispatcher.
    const std::string text = core::package_catalog::to_json(std::span<const core::package_catalog::PluginOffer>(*offers));
    EXPECT_EQ(run("plugin_catalog", {{"installation", engine_}, {"includeOtherBuilds", other_builds}}),
              ok(rewritten(text)));
    // The check above ties the answer to the rewritten text and this one ties the rewritten text
    // to the original. Together they show that the answer is the writer's text.
    EXPECT_EQ(rewritten(text), text);
  }
  // The same comparison for content offers, which have a writer overload of their own, once for
  // each kind.
  for (const auto kind : {distribution::content::ContentKind::Sample, distribution::content::ContentKind::Template}) {
    auto offers = core::package_operations::content_catalog(*app_, engine_, kind);
    ASSERT_TRUE(offers) << offers.error().display();
    const std::string text =
        core::package_catalog::to_json(std::span<const core::package_catalog::ContentOffer>(*offers));
    EXPECT_EQ(run("content_catalog",
                  {{"installation", engine_},
                   {"kind", kind == distribution::content::ContentKind::Sample ? "sample" : "template"}}),
              ok(rewritten(text)));
  }
  // No confirmation and no repair make this a plan, so nothing is installed. An install here would
  // bring the byte counts of the command's plan below down to 0 and the two texts would differ.
  auto planned = core::package_operations::acquire_plugin(*app_, engine_, "acme.store.render", "1.2.0",
                                                          std::nullopt, false);
  ASSERT_TRUE(planned) << planned.error().display();
  EXPECT_EQ(run("acquire_plugin", plan("acme.store.render", "1.2.0")),
            ok(rewritten(core::package_catalog::to_json(*planned))));
}

// Follows one package through plan, confirmed install, second plan and repair. The fingerprint has
// to stay the same throughout, while the byte counts fall to 0 once the packages are there.
TEST_F(Packages, APlanIsConfirmedByItsFingerprintAndInstallsTheDependencies) {
  save_repository();
  // A missing and a null confirmation both only plan.
  const json first = result("acquire_plugin", plan("acme.store.render", "1.2.0", "<missing>"));
  const json second = result("acquire_plugin", plan("acme.store.render", "1.2.0"));
  EXPECT_EQ(first, second);
  // Two plans have been answered by now and the store still holds no object.
  EXPECT_EQ(objects(), 0u);
  const std::string fingerprint = first["fingerprint"];
  ASSERT_EQ(fingerprint.size(), 64u);
  std::vector<std::string> plugins;
  // Only render was asked for; the plan lists core as well because render depends on it.
  for (const json& p : first["plugins"]) plugins.push_back(p["id"].get<std::string>() + "@" + p["version"].get<std::string>());
  EXPECT_EQ(plugins, (std::vector<std::string>{"acme.store.core@1.0.0", "acme.store.render@1.2.0"}));
  EXPECT_GT(first["download_bytes"].get<std::uint64_t>(), 0u);

  // Sending the fingerprint back turns the same call into an install.
  const json installed = result("acquire_plugin", plan("acme.store.render", "1.2.0", fingerprint));
  // The install answers with the plan as it stood before, so its byte counts are still those of
  // the first plan and not 0.
  EXPECT_EQ(installed, first);
  EXPECT_EQ(objects(), 2u);

  // Installed packages cost nothing more; the fingerprint does not move.
  const json again = result("acquire_plugin", plan("acme.store.render", "1.2.0"));
  EXPECT_EQ(again["fingerprint"], fingerprint);
  EXPECT_EQ(again["download_bytes"], 0);
  EXPECT_EQ(again["installed_bytes"], 0);
  const json offers = result("plugin_catalog", {{"installation", engine_}, {"includeOtherBuilds", false}});
  // Installed is judged by version, not by id alone: render 1.2.0 is marked while render
  // 1.2.0-beta, listed beside it, is not. The meta versions stay unmarked too.
  for (const json& o : offers)
    EXPECT_EQ(o["installed"], o["manifest"]["id"] == "acme.store.core" ||
                                  (o["manifest"]["id"] == "acme.store.render" && o["manifest"]["version"] == "1.2.0"))
        << o["manifest"]["id"];
  // A repair of the same plan verifies what is there.
  EXPECT_EQ(result("acquire_plugin", plan("acme.store.render", "1.2.0", fingerprint, true)), again);
  // The repair goes over the two existing objects and adds none.
  EXPECT_EQ(objects(), 2u);
}

TEST_F(Packages, AConfirmationThatNoLongerMatchesInstallsNothing) {
  save_repository();
  const std::string fingerprint = result("acquire_plugin", plan("acme.store.render", "1.2.0"))["fingerprint"];
  // One answer serves three cases: a fingerprint in the wrong letter case, an empty one, and one
  // that was right until the repository changed.
  const Answer changed =
      command_error("invalid_input", "The signed resolution changed. Review the package plan again.");
  std::string upper = fingerprint;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run("acquire_plugin", plan("acme.store.render", "1.2.0", upper)), changed);
  // An empty string counts as a confirmation that does not match. It is not treated like null,
  // which would only plan.
  EXPECT_EQ(run("acquire_plugin", plan("acme.store.render", "1.2.0", "")), changed);
  // The publisher signs render again as another build: the lock, and so the
  // fingerprint, changes.
  publish("repo-changed");
  EXPECT_EQ(run("acquire_plugin", plan("acme.store.render", "1.2.0", fingerprint)), changed);
  EXPECT_EQ(objects(), 0u);
  // A new plan is still answered, with another fingerprint. The refusal above therefore came from
  // the changed plan and not from a repository that could not be read.
  EXPECT_NE(result("acquire_plugin", plan("acme.store.render", "1.2.0"))["fingerprint"], fingerprint);
}

// Works through the stages at which a plugin call can fail: an unknown installation row, a known
// row whose build has no manifest, a malformed id or version, and a version that does not resolve
// for this build.
TEST_F(Packages, PluginCommandsRefuseBadInstallationsAndIdentities) {
  save_repository();
  // Set-up registers a single engine, and 99 is not its id.
  const json bad_engine{{"installation", 99}, {"includeOtherBuilds", false}};
  EXPECT_EQ(run("plugin_catalog", bad_engine), command_error("storage", kRowNotFound));
  json acquire = plan("acme.store.core", "1.0.0");
  acquire["installation"] = 99;
  EXPECT_EQ(run("acquire_plugin", acquire), command_error("storage", kRowNotFound));

  // The row stays registered, so the lookup succeeds and the failure moves on to reading the
  // build: the code becomes not_found instead of storage.
  fs::remove(binary_dir_ / "qelBuildManifest.json");
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"plugin_catalog", {{"installation", engine_}, {"includeOtherBuilds", true}}},
           {"acquire_plugin", plan("acme.store.core", "1.0.0")},
           {"content_catalog", {{"installation", engine_}, {"kind", "sample"}}}}) {
    const Answer answer = run(name, args);
    // An ASSERT, because the next line reads an error code, which a successful answer does not
    // have.
    ASSERT_FALSE(answer.ok) << name;
    EXPECT_EQ(json::parse(answer.json)["code"], "not_found") << name << ": " << answer.json;
  }
  // The manifest goes back so that the refusals below come from the requested package and not from
  // the build.
  write_file(binary_dir_ / "qelBuildManifest.json", base::record::pretty(core::testing::build_manifest()));

  // Each pair has one bad half: "Acme" comes with a valid version, and "v1" with a valid id.
  for (const auto& [id, version] : std::vector<std::pair<std::string, std::string>>{
           {"Acme", "1.0.0"}, {"acme.store.core", "v1"}}) {
    const Answer answer = run("acquire_plugin", plan(id, version));
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(json::parse(answer.json)["code"], "metadata") << answer.json;
  }
  // Another build's version is no candidate of this build: nothing resolves.
  const Answer other = run("acquire_plugin", plan("acme.store.render", "1.3.0"));
  ASSERT_FALSE(other.ok);
  EXPECT_EQ(json::parse(other.json)["code"], "metadata") << other.json;
  // None of the refused calls in this test has left an object in the store.
  EXPECT_EQ(objects(), 0u);
}

TEST_F(Packages, ContentOffersAreSortedAndJudgedAgainstTheInstallation) {
  save_repository();
  const json samples = result("content_catalog", {{"installation", engine_}, {"kind", "sample"}});
  // Versions compare by number, not as text, so 1.10.0 stands above 1.9.0; a release stands above
  // its own release candidate, so 2.0.0 comes before 2.0.0-rc.1.
  EXPECT_EQ(listed(samples, "version"),
            (std::vector<std::string>{"a.b.c@2.0.0", "a.b.c@2.0.0-rc.1", "a.b.c@1.10.0", "a.b.c@1.9.0",
                                      "a.b.c@1.2.0", "a.b.d@0.1.0", "com.example.plain@1.0.0",
                                      "com.example.plugged@1.0.0"}));
  // Content offers have their own layout: the identity is at the top level, and installed comes
  // last.
  EXPECT_EQ(keys_of(run("content_catalog", {{"installation", engine_}, {"kind", "sample"}}), 0),
            (std::vector<std::string>{"id", "version", "name", "digest", "required_components", "archive_bytes",
                                      "incompatibility", "installed"}));
  // The build has no editor entry point on disk, so the template does not fit it,
  // and stays offered.
  const json templates = result("content_catalog", {{"installation", engine_}, {"kind", "template"}});
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(templates[0]["incompatibility"],
            "invalid distribution metadata: content package needs Engine component editor");

  // The bad name makes the whole sample listing fail; the entry is not quietly left out.
  publish("repo-bad-name");
  EXPECT_EQ(run("content_catalog", {{"installation", engine_}, {"kind", "sample"}}),
            command_error("metadata", "invalid distribution metadata: signed content descriptor has an invalid identity"));
  // No other kind is affected by that name.
  EXPECT_EQ(result("content_catalog", {{"installation", engine_}, {"kind", "template"}}).size(), 1u);
}

// Read at once (here backwards, on threads of their own), the content descriptors give
// the catalog read in turn, and the same first failure.
TEST_F(Packages, ContentDescriptorsReadAtOnceGiveTheCatalogReadInTurn) {
  // Fits the test helper to the callable the catalog takes, which receives a count and a function
  // to run for each index.
  const auto backwards_at_once = [](std::size_t count, const std::function<void(std::size_t)>& item) {
    distribution::testing::backwards_on_threads(count, item, 3);
  };
  // Turns either outcome into text, the error message or one line of path and hash for each
  // package. A single comparison then covers contents, order and failure.
  const auto listing = [](const auto& catalog) {
    if (!catalog) return catalog.error().display();
    std::string out;
    for (const auto& package : *catalog) out += package.target.path + " " + package.target.sha256 + "\n";
    return out;
  };
  // The first repository lists both kinds. The second fails for samples and still lists templates,
  // so errors and results are both compared.
  for (const char* repository : {"repo-1", "repo-bad-name"}) {
    save_repository(repository);
    for (const auto kind : {distribution::content::ContentKind::Sample, distribution::content::ContentKind::Template}) {
      // Opened inside the loop so that it is released before the next round: a repository still
      // held open would make the next opening fail as busy.
      auto opened = app_->configured_repository();
      ASSERT_TRUE(opened) << opened.error().display();
      const std::string in_turn = listing(opened->first.verified_content_catalog(kind));
      EXPECT_EQ(listing(opened->first.verified_content_catalog(kind, backwards_at_once)), in_turn) << repository;
      // Guards against a comparison that would hold merely because both listings were empty.
      EXPECT_FALSE(in_turn.empty()) << repository;
    }
  }
}

// The catalog's two caps, on repositories of their own: 2,048 descriptors of a kind
// list and one more is refused on the listing; the 64 MiB budget, charged with each
// descriptor's signed size before it is read, admits a descriptor that uses up the
// rest exactly (whose own size cap then refuses it) and refuses one byte more.
TEST_F(Packages, ContentCatalogHoldsAtItsCapsAndRefusesBeyondThem) {
  const fs::path caps = distribution::testing::scenario("content-catalog-caps");
  // Points the preferences straight at a scenario repository instead of the mirror. Each
  // repository has its own root file, so "2048" uses repo-2048 with root-2048.json.
  const auto save = [&](const std::string& name) {
    auto saved = core::repository_choice::set_repository_preferences(
        *app_, prefs::RepositoryPreferences{prefs::RepositorySource::local((caps / ("repo-" + name)).string()),
                                            (caps / ("root-" + name + ".json")).string(), prefs::Channel::Stable});
    ASSERT_TRUE(saved) << saved.error().display();
  };
  const json samples{{"installation", engine_}, {"kind", "sample"}};

  // The full listing through the command's own operation: 2,048 verified reads take
  // longer under the sanitizers than a dispatched call is waited for.
  save("2048");
  auto offers = core::package_operations::content_catalog(*app_, engine_, distribution::content::ContentKind::Sample);
  ASSERT_TRUE(offers) << offers.error().display();
  // The ids run from s0000 to s1023, which is 1,024; at two versions each, 1.1.0 listed before
  // 1.0.0, that makes 2,048 offers. The first and last entries below fit this count.
  ASSERT_EQ(offers->size(), 2048u);
  EXPECT_EQ(offers->front().id + "@" + offers->front().version, "acme.sample.s0000@1.1.0");
  EXPECT_EQ(offers->back().id + "@" + offers->back().version, "acme.sample.s1023@1.0.0");

  // One descriptor more is an error for the whole listing, which is not cut down to the first
  // 2,048.
  save("2049");
  EXPECT_EQ(run("content_catalog", samples),
            command_error("metadata", "invalid distribution metadata: signed target selection exceeds its count limit"));
  // The cap counts the descriptors of the kind asked for.
  EXPECT_EQ(run("content_catalog", {{"installation", engine_}, {"kind", "template"}}), ok("[]"));

  // The message tells which check fired. Here it names the size limit of a single target, so the
  // budget check before it has let the descriptor through.
  save("budget");
  EXPECT_EQ(run("content_catalog", samples),
            command_error("metadata", "invalid distribution metadata: signed target exceeds metadata size limit"));
  // One byte more and the message names the catalog's budget instead: the descriptor is refused
  // before its own size limit matters.
  save("budget-over");
  EXPECT_EQ(run("content_catalog", samples),
            command_error("metadata", "invalid distribution metadata: content catalog exceeds its metadata budget"));
}

// The one version order of every offer list: precedence, then build metadata (none
// first, then identifier by identifier), highest first within one id.
TEST(ContentOfferOrder, IdThenTheFullVersionOrderDescending) {
  // Each case pairs a given order with the expected one. Numeric identifiers compare as numbers,
  // so rc.10 stands above rc.2 and +10 above +9. A word ranks above a number, so +x beats +10, and
  // a longer list beats its own prefix, so +a.1 beats +a.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
      {{"a.b.c@1.2.0", "a.b.c@1.10.0"}, {"a.b.c@1.10.0", "a.b.c@1.2.0"}},
      {{"a.b.c@1.9.0", "a.b.c@2.0.0-rc.1", "a.b.c@2.0.0"}, {"a.b.c@2.0.0", "a.b.c@2.0.0-rc.1", "a.b.c@1.9.0"}},
      {{"a.b.d@9.0.0", "a.b.c@0.1.0"}, {"a.b.c@0.1.0", "a.b.d@9.0.0"}},
      {{"a.b.c@2.0.0-rc.2", "a.b.c@2.0.0-rc.10", "a.b.c@2.0.0-beta"},
       {"a.b.c@2.0.0-rc.10", "a.b.c@2.0.0-rc.2", "a.b.c@2.0.0-beta"}},
      {{"a.b.c@1.0.0", "a.b.c@1.0.0+b", "a.b.c@1.0.0+a", "a.b.c@1.0.0+a.1"},
       {"a.b.c@1.0.0+b", "a.b.c@1.0.0+a.1", "a.b.c@1.0.0+a", "a.b.c@1.0.0"}},
      {{"a.b.c@1.0.0+10", "a.b.c@1.0.0+9", "a.b.c@1.0.0+x"}, {"a.b.c@1.0.0+x", "a.b.c@1.0.0+10", "a.b.c@1.0.0+9"}},
  };
  for (const auto& [given, expected] : cases) {
    std::vector<core::package_catalog::ContentOffer> offers;
    for (const std::string& text : given) {
      core::package_catalog::ContentOffer offer;
      offer.id = text.substr(0, text.find('@'));
      offer.version = text.substr(text.find('@') + 1);
      offers.push_back(std::move(offer));
    }
    core::package_operations::sort_content_offers(offers);
    std::vector<std::string> sorted;
    for (const auto& offer : offers) sorted.push_back(offer.id + "@" + offer.version);
    // The first given entry labels a failure, which tells which case it was.
    EXPECT_EQ(sorted, expected) << given.front();
  }
}

TEST_F(Packages, InstallingAReferenceIsIdempotentAndMarksItsOffer) {
  save_repository();
  const std::string digest = install_sample("com.example.plain");
  ASSERT_EQ(digest.size(), 64u);
  // Counted after the first install, so the comparison below shows whether the second one added an
  // archive to the cache.
  const std::size_t archives = entries(app_->paths().cache / "distribution-archives");
  EXPECT_EQ(install_sample("com.example.plain"), digest);
  EXPECT_EQ(entries(app_->paths().cache / "distribution-archives"), archives);
  // Two acquisitions of the same package leave one object.
  EXPECT_EQ(objects(), 1u);
  for (const json& offer : result("content_catalog", {{"installation", engine_}, {"kind", "sample"}}))
    EXPECT_EQ(offer["installed"], offer["id"] == "com.example.plain") << offer["id"];
  // Through the named repository, the same package.
  const json named = result("install_content", {{"repository", {{"kind", "local"}, {"path", mirror().string()}}},
                                                {"trustedRoot", (scenario() / "root.json").string()},
                                                {"kind", "sample"},
                                                {"id", "com.example.plain"},
                                                {"version", "1.0.0"}});
  // install_content is given its repository and trust root in the call and does not rely on the
  // saved preferences. An equal digest shows that both ways lead to the same package.
  EXPECT_EQ(named["digest"], digest);
  EXPECT_EQ(named["package"]["name"], "Plain sample");
}

// Creates projects from a sample without plugins and from one that needs them, first with no
// repository, then with a named one, then with the saved one. The order matters, since the last
// step depends on the project registered before it.
TEST_F(Packages, ProjectsAreCreatedFromInstalledReferences) {
  save_repository();
  const std::string plain = install_sample("com.example.plain");
  const std::string plugged = install_sample("com.example.plugged");
  const auto create = [&](const std::string& digest, const fs::path& destination, bool online) {
    return run("create_reference_project",
               {{"digest", digest}, {"installation", engine_}, {"destination", destination.string()}, {"online", online}});
  };

  // Works with online false because this sample needs no plugins.
  const Answer created = create(plain, home_ / "Plain", false);
  ASSERT_TRUE(created.ok) << created.json;
  const json record = json::parse(created.json);
  // The project id is a fixed value that comes with the sample, not one made up at creation. Two
  // projects from the same package therefore share an id.
  EXPECT_EQ(record["id"], "6f1c0c52-4d0e-4a55-9b4c-3f6f3d7e9a01");
  EXPECT_EQ(record["manifest_path"], (home_ / "Plain" / "qelProject").string());
  EXPECT_TRUE(fs::is_regular_file(home_ / "Plain" / "Content" / "readme.txt"));

  // The sample is installed, but its plugins would have to come from a repository, and online
  // false gives none.
  EXPECT_EQ(create(plugged, home_ / "Plugged", false),
            command_error("invalid_input", "The reference project requires a trusted repository for its plugins."));
  // The refusal comes before the destination folder is created.
  EXPECT_FALSE(fs::exists(home_ / "Plugged"));
  EXPECT_EQ(create(std::string(64, 'e'), home_ / "Missing", true),
            command_error("invalid_input", "install this sample or template before creating a project"));
  // A destination inside the store is refused even though the sample itself could be used.
  EXPECT_EQ(create(plain, store_root() / "objects" / "Inside", false),
            command_error("invalid_input", "Choose a project folder outside the managed package store."));

  // The named pair: both or neither.
  const json repository{{"kind", "local"}, {"path", mirror().string()}};
  // Expected twice below, with a different half of the pair missing each time.
  const Answer both_or_neither =
      command_error("distribution", "Provide both the package repository and its provisioned trust root");
  // A null trust root counts as not given.
  EXPECT_EQ(run("create_from_content", {{"digest", plugged},
                                        {"installation", engine_},
                                        {"destination", (home_ / "Plugged").string()},
                                        {"repository", repository},
                                        {"trustedRoot", nullptr}}),
            both_or_neither);
  // Here the repository key is left out altogether, which is treated like null.
  EXPECT_EQ(run("create_from_content", {{"digest", plugged},
                                        {"installation", engine_},
                                        {"destination", (home_ / "Plugged").string()},
                                        {"trustedRoot", (scenario() / "root.json").string()}}),
            both_or_neither);
  // With both halves given, the sample refused earlier can be created at the same destination.
  const Answer named = run("create_from_content", {{"digest", plugged},
                                                   {"installation", engine_},
                                                   {"destination", (home_ / "Plugged").string()},
                                                   {"repository", repository},
                                                   {"trustedRoot", (scenario() / "root.json").string()}});
  ASSERT_TRUE(named.ok) << named.json;
  EXPECT_EQ(json::parse(named.json)["id"], "0b7e5d2a-8c3f-4e61-a2d4-5c9b1e7f3a22");
  // Checked on the raw text because parsing into json would lose the key order; id must be written
  // first.
  EXPECT_TRUE(named.json.starts_with(R"({"id":"0b7e5d2a-8c3f-4e61-a2d4-5c9b1e7f3a22",)")) << named.json;
  EXPECT_TRUE(written_once(named));
  // The saved repository serves the plugins as well.
  const Answer online = create(plugged, home_ / "PluggedAgain", true);
  // The package carries the same project id as the project just registered at Plugged, so a second
  // creation under another path has to fail.
  EXPECT_FALSE(online.ok) << "the project UUID is registered at another path";
  EXPECT_EQ(json::parse(online.json)["message"],
            "Project UUID already registered at another path; use Relocate if it was moved");
}

TEST_F(Packages, PinsAreIdempotentAndOnlyForInstalledPackages) {
  save_repository();
  const std::string digest = install_sample("com.example.plain");
  const fs::path pin = store_root() / "pins" / digest;
  // Releasing a pin that was never set answers null like a successful call and creates no file.
  EXPECT_EQ(run("pin_package", {{"digest", digest}, {"retain", false}}), ok("null"));
  EXPECT_FALSE(fs::exists(pin));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run("pin_package", {{"digest", digest}, {"retain", true}}), ok("null"));
  EXPECT_TRUE(fs::is_regular_file(pin));
  // The pin file is empty: its name is the digest, and its existence is what marks the package as
  // retained.
  EXPECT_EQ(fs::file_size(pin), 0u);
  EXPECT_EQ(entries(store_root() / "pins"), 1u);

  const json report = result("maintain_packages", {{"digest", nullptr}, {"apply", false}, {"limit", 32}});
  ASSERT_EQ(report["objects"].size(), 1u);
  EXPECT_EQ(report["objects"][0]["retained_by"], json::array({"pin"}));
  EXPECT_EQ(report["objects"][0]["kind"], "sample");
  // The pinned package is the single object in the store, so nothing is left to reclaim.
  EXPECT_EQ(report["reclaimable_bytes"], 0);
  // Naming a retained package for removal is an error, not a call that succeeds and removes
  // nothing.
  EXPECT_EQ(run("maintain_packages", {{"digest", digest}, {"apply", true}, {"limit", 32}}),
            command_error("metadata",
                          "invalid distribution metadata: package is missing or retained; inspect the removal plan for details"));
  EXPECT_EQ(objects(), 1u);

  EXPECT_EQ(run("pin_package", {{"digest", digest}, {"retain", false}}), ok("null"));
  EXPECT_FALSE(fs::exists(pin));

  // The upper-case digest fails as malformed, while the well-formed but unknown one further down
  // fails as not installed. The form of a digest is therefore judged apart from its presence.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run("pin_package", {{"digest", upper}, {"retain", true}}),
            command_error("metadata", "invalid distribution metadata: invalid package digest"));
  EXPECT_EQ(run("pin_package", {{"digest", std::string(64, 'b')}, {"retain", true}}),
            command_error("metadata", "invalid distribution metadata: only installed packages can be pinned."));
  // Neither refused call has left a pin file behind.
  EXPECT_EQ(entries(store_root() / "pins"), 0u);
}

TEST_F(Packages, MaintenanceReportsThenRemovesUpToItsLimit) {
  save_repository();
  std::vector<std::string> digests;
  for (const char* id : {"com.example.plain", "a.b.d", "com.example.plugged"}) {
    // The comparison goes through std::string so that the text is compared and not the pointers.
    // Of the three samples, a.b.d is at 0.1.0 and the others are at 1.0.0.
    const json installed = result("acquire_content", {{"kind", "sample"}, {"id", id}, {"version", id == std::string("a.b.d") ? "0.1.0" : "1.0.0"}});
    digests.push_back(installed["digest"]);
  }
  const Answer bad_limit =
      command_error("metadata", "invalid distribution metadata: expected a package digest and maintenance limit from 1 to 256");
  // The values lie just outside the range of 1 to 256, and far beyond it. 4294967297 is 2^32 + 1,
  // which would turn into a valid 1 if it were cut to 32 bits.
  for (std::uint64_t limit : {0ull, 257ull, 4294967297ull})
    EXPECT_EQ(run("maintain_packages", {{"digest", nullptr}, {"apply", true}, {"limit", limit}}), bad_limit) << limit;
  // The limit is valid here, so the refusal comes from the digest; both faults share one message.
  EXPECT_EQ(run("maintain_packages", {{"digest", "ABC"}, {"apply", false}, {"limit", 1}}), bad_limit);
  // Only the failure is checked for a negative limit, not its wording.
  EXPECT_FALSE(run("maintain_packages", {{"digest", nullptr}, {"apply", false}, {"limit", -1}}).ok);

  // 256 is the highest limit accepted. With apply false the call reports and removes nothing.
  const json plan = result("maintain_packages", {{"digest", nullptr}, {"apply", false}, {"limit", 256}});
  ASSERT_EQ(plan["objects"].size(), 3u);
  EXPECT_EQ(plan["removed"], json::array());
  std::uint64_t total = 0;
  for (const json& o : plan["objects"]) total += o["bytes"].get<std::uint64_t>();
  // No package is pinned, so the reclaimable size is the sum over all three objects.
  EXPECT_EQ(plan["reclaimable_bytes"], total);
  EXPECT_EQ(objects(), 3u);

  // The limit caps what is removed, not what is reported: with a limit of 1 the reclaimable size
  // still covers all three packages.
  const json applied = result("maintain_packages", {{"digest", nullptr}, {"apply", true}, {"limit", 1}});
  EXPECT_EQ(applied["reclaimable_bytes"], total);
  // Removal starts with the first object of the earlier plan, so the plan's order tells what goes
  // first.
  EXPECT_EQ(applied["removed"], json::array({plan["objects"][0]["object"]}));
  EXPECT_EQ(objects(), 2u);
  // The package's inventory record goes together with its object.
  EXPECT_FALSE(fs::exists(store_root() / "inventory" / (plan["objects"][0]["digest"].get<std::string>() + ".json")));
}

TEST_F(Packages, VerificationChecksFilesAndEveryStoreCommandYieldsToAHeldLease) {
  save_repository();
  const std::string digest = install_sample("com.example.plain");
  EXPECT_EQ(run("verify_package", {{"digest", digest}}), ok("null"));
  EXPECT_EQ(run("verify_package", {{"digest", std::string(64, 'c')}}),
            command_error("metadata", "invalid distribution metadata: Package has no current authenticated installation receipt."));

  {
    // The block limits how long the lease is held; it is released at the closing brace, and the
    // checks after it need the store free.
    auto store = core::project_packages::package_store(app_->paths().data);
    ASSERT_TRUE(store);
    auto held = store->operation_lease(true);
    ASSERT_TRUE(held);
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"verify_package", {{"digest", digest}}},
             {"pin_package", {{"digest", digest}, {"retain", true}}},
             {"maintain_packages", {{"digest", nullptr}, {"apply", false}, {"limit", 32}}}}) {
      const Answer answer = run(name, args);
      ASSERT_FALSE(answer.ok) << name;
      EXPECT_EQ(json::parse(answer.json)["code"], "busy") << name << ": " << answer.json;
    }
  }

  fs::path edited;
  // The file is searched for by name, so the test does not depend on how object directories are
  // laid out inside.
  for (const auto& entry : fs::recursive_directory_iterator(store_root() / "objects"))
    if (entry.path().filename() == "readme.txt") edited = entry.path();
  ASSERT_FALSE(edited.empty());
  // A file beside the package's project is not part of the package either.
  fs::path object = edited.parent_path();
  while (object.parent_path() != store_root() / "objects") object = object.parent_path();
  // Placed directly in the object's own directory, so the message names it by the relative path
  // beside.txt.
  write_file(object / "beside.txt", "extra\n");
  EXPECT_EQ(run("verify_package", {{"digest", digest}}),
            command_error("metadata", "invalid distribution metadata: unlisted path in installed package: beside.txt"));
  // With the extra file gone the package must verify again, so the failure further down comes from
  // the edited file alone.
  fs::remove(object / "beside.txt");
  EXPECT_EQ(run("verify_package", {{"digest", digest}}), ok("null"));
  ::chmod(edited.c_str(), 0644);
  write_file(edited, "changed\n");
  // Changed content is reported as integrity, whereas the unlisted file above was reported as
  // metadata.
  const Answer failed = run("verify_package", {{"digest", digest}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(json::parse(failed.json)["code"], "integrity") << failed.json;
  // Verification reports the change and leaves the file as it found it.
  EXPECT_EQ(read_file(edited), "changed\n");
}

TEST_F(Packages, ARepositoryHeldOpenElsewhereIsContentionNotMetadata) {
  save_repository();
  const std::string digest = install_sample("com.example.plain");
  // Held until the test ends, so each call below finds the provider state in use. The sample had
  // to be installed earlier because acquiring it needs the repository too.
  auto held = app_->configured_repository();
  ASSERT_TRUE(held) << held.error().display();
  const Answer busy = command_error(
      "busy", "invalid distribution metadata: trusted provider state is in use: Resource temporarily unavailable "
              "(held by another operation on this repository)");
  EXPECT_EQ(run("plugin_catalog", {{"installation", engine_}, {"includeOtherBuilds", false}}), busy);
  EXPECT_EQ(run("content_catalog", {{"installation", engine_}, {"kind", "sample"}}), busy);
  EXPECT_EQ(run("acquire_plugin", plan("acme.store.core", "1.0.0")), busy);
  // The sample is installed and needs no plugins, as an earlier test shows, yet online true makes
  // the command open the repository and meet the lock.
  EXPECT_EQ(run("create_reference_project", {{"digest", digest},
                                             {"installation", engine_},
                                             {"destination", (home_ / "Online").string()},
                                             {"online", true}}),
            busy);
}

TEST_F(Packages, OnlyTheApplyingCallsAreActivities) {
  save_repository();
  // The digest and the fingerprint are fetched before the pool is held, since these calls need its
  // threads to finish.
  const std::string digest = install_sample("com.example.plain");
  const std::string fingerprint = result("acquire_plugin", plan("acme.store.core", "1.0.0"))["fingerprint"];

  // Hold every thread of the blocking pool, so that each call waits inside its
  // activity, if it has one, for its work.
  std::promise<void> release = hold_blocking_pool();
  // acquire_plugin appears twice, with and without a fingerprint; only the confirmed call should
  // show up as an activity.
  const std::vector<std::pair<std::string, json>> calls{
      {"acquire_plugin", plan("acme.store.core", "1.0.0", fingerprint)},
      {"acquire_plugin", plan("acme.store.core", "1.0.0")},
      {"plugin_catalog", {{"installation", engine_}, {"includeOtherBuilds", false}}},
      {"content_catalog", {{"installation", engine_}, {"kind", "sample"}}},
      {"acquire_content", {{"kind", "sample"}, {"id", "a.b.d"}, {"version", "0.1.0"}}},
      {"create_reference_project",
       {{"digest", digest}, {"installation", engine_}, {"destination", (home_ / "P").string()}, {"online", false}}},
      {"verify_package", {{"digest", digest}}},
      {"pin_package", {{"digest", digest}, {"retain", true}}},
      {"maintain_packages", {{"digest", nullptr}, {"apply", false}, {"limit", 32}}},
  };
  // The pending answers are in the order of calls, so the loop below can match them by index.
  std::vector<Pending> pending = dispatch_all(calls);
  // Four of the nine calls count as activities: the confirmed plugin install, the content install,
  // the project creation and the verification. The plan, both catalogs, the pin and the
  // maintenance report do not. The labels are listed alphabetically, not in call order.
  const json expected = json::array({{{"label", "Create project"}, {"count", 1}},
                                     {{"label", "Install plugin packages"}, {"count", 1}},
                                     {{"label", "Install reference project"}, {"count", 1}},
                                     {{"label", "Verify installed package"}, {"count", 1}}});
  EXPECT_EQ(active_when(expected), expected);
  // Must come before the answers are collected, because the calls cannot finish while the pool's
  // threads are held.
  release.set_value();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Answer answer = pending[i].get();
    // Calls released together may find the store's lease or the repository's trust
    // state held by one another.
    if (!answer.ok) {
      const json error = json::parse(answer.json);
      // A call may succeed or be turned away as busy, depending on timing; any other error fails
      // the test.
      EXPECT_EQ(error["code"], "busy") << calls[i].first << ": " << answer.json;
    }
  }
  // Once each call has answered, no activity may remain listed, whether its call succeeded or not.
  EXPECT_EQ(status()["active"], json::array());

  // Once exiting, the applying calls are refused and the plans still answer.
  EXPECT_EQ(run("lifecycle_quit"), ok("null"));
  const Answer exiting = command_error("lifecycle", "Launcher is exiting or applying an application update");
  EXPECT_EQ(run("acquire_plugin", plan("acme.store.core", "1.0.0", fingerprint)), exiting);
  EXPECT_EQ(run("verify_package", {{"digest", digest}}), exiting);
  // The fingerprint is the same whether the confirmed install above went through or was busy,
  // since it does not depend on what is already installed.
  EXPECT_EQ(result("acquire_plugin", plan("acme.store.core", "1.0.0"))["fingerprint"], fingerprint);
}

}  // namespace
}  // namespace qel::desktop::testing
