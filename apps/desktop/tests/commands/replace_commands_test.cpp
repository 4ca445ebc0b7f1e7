// maintenance_replace, maintenance_updates, maintenance_migrate and
// maintenance_recover through the dispatcher, against the signed releases of
// "maintenance-releases".
#include "maintenance_fixture.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/record.hpp"

namespace qel::desktop::testing {
namespace {

// Fixture for replacing and updating the one installed release, on top of the installation that
// the base prepares. The helpers get facts in two ways: installed_bytes() opens the repository
// itself, while digests() asks the dispatcher. The two must not overlap, because a command answers
// "busy" while a test still holds a provider of the same repository.
class Replace : public Maintenance {
 protected:
  void SetUp() override {
    Maintenance::SetUp();
    ASSERT_TRUE(shell_.state->lifecycle().set_preferences(false, true));
  }

  // The installed bytes of the installed release with the installed selection.
  std::uint64_t installed_bytes() {
    // The provider is a local, so the trust state it holds is given back on return. A test can
    // therefore call this first and run commands on the same repository afterwards.
    auto provider = core::install_test::open_repository(*app_, scenario_);
    EXPECT_TRUE(provider);
    auto release = provider->verified_release(distribution::model::Channel::Stable, kInstalled);
    EXPECT_TRUE(release);
    // The plan is made for "editor" alone, and its installed_bytes is the smallest budget a repair
    // of this installation accepts: RepairPublishesASecondCopyWithinTheBudget is refused with one
    // byte less and accepted with exactly this number.
    auto plan = release->manifest.plan(std::vector<std::string>{"editor"});
    EXPECT_TRUE(plan);
    return plan->installed_bytes;
  }

  // The candidates' manifest digests by release id.
  std::map<std::string, std::string> digests() {
    // Holds just what maintenance_updates offers. Releases that are no candidates, such as
    // qel-2.0.0-linux, have no entry, so at() on them would throw; UpgradeAcceptanceTable reads
    // those digests from the catalog instead.
    std::map<std::string, std::string> found;
    const json listed = result("maintenance_updates", {{"id", id_}, {"source", source()}});
    for (const json& entry : listed["releases"]) found[entry["release_id"]] = entry["manifest"]["sha256"];
    return found;
  }

  // The digest is passed on unchecked, which lets tests send a wrong one, one of another release
  // or one in capitals.
  static json upgrade(std::string_view release, std::string_view digest) {
    return {{"kind", "upgrade"}, {"release_id", release}, {"expected_sha256", digest}};
  }

  // Refers to the host's own list, which grows over the whole test. Each entry is one string,
  // title and body joined by "|", so an expected list has to name everything raised since the test
  // began.
  std::vector<std::string>& notifications() { return shell_.host->notifications; }
};

// Tries both sides of the byte budget, then looks at what a repair leaves behind. The limit is
// inclusive: bytes - 1 is refused and bytes is accepted. The project is pinned beforehand so that
// the end of the test can show that the repair does not move pins.
TEST_F(Replace, RepairPublishesASecondCopyWithinTheBudget) {
  const std::uint64_t bytes = installed_bytes();
  const fs::path manifest = make_project(home_ / "projects" / "pinned", uuid_for(1), "Pinned");
  ASSERT_EQ(run("project_import", {{"path", manifest.string()}}), ok("null"));
  ASSERT_EQ(run("project_pin", {{"id", uuid_for(1)}, {"installation", id_}}), ok("null"));

  // One byte short: refused before anything is fetched, no notification.
  std::vector<json> messages;
  EXPECT_EQ(replace(id_, {{"kind", "repair"}}, bytes - 1, messages),
            command_error("blocked", "maintenance identity mismatch: replacement exceeds selected byte budget"));
  EXPECT_EQ(messages, std::vector<json>{});
  EXPECT_EQ(notifications(), std::vector<std::string>{});

  // Exactly the budget: a new installation; archives still cached report once each.
  const Answer repaired = replace(id_, {{"kind", "repair"}, {"ignored", 1}}, bytes, messages);
  ASSERT_TRUE(repaired.ok) << repaired.json;
  const json replacement = json::parse(repaired.json);
  // Two members and no more. The comparison of the whole text below also fixes their order and
  // that abi_changed is written as null for a repair rather than left out.
  EXPECT_EQ(replacement.size(), 2u);
  EXPECT_NE(replacement["registry_id"], id_);
  EXPECT_EQ(replacement["abi_changed"], nullptr);
  EXPECT_EQ(repaired.json, R"({"registry_id":)" + replacement["registry_id"].dump() + R"(,"abi_changed":null})");
  // The "editor" selection needs three archives. All are still cached from the installation, so
  // each sends a single message in which received already equals total.
  ASSERT_EQ(messages.size(), 3u);
  for (const json& message : messages) {
    EXPECT_EQ(message["received"], message["total"]) << message;
    EXPECT_TRUE(message["target"].get<std::string>().starts_with("archives/qel-1.4.2-linux/")) << message;
  }
  EXPECT_EQ(notifications(),
            std::vector<std::string>{"Repair completed|A verified replacement engine is registered."});
  EXPECT_EQ(result("engine_list").size(), 2u);
  EXPECT_EQ(result("project_list")[0]["installation_id"], id_) << "the pins stay on the repaired installation";
  EXPECT_EQ(result("engine_verify", {{"id", replacement["registry_id"]}})["clean"], true);
  EXPECT_EQ(status()["active"], json::array());
}

// The refusals of the arguments are the record mechanism's messages: the source a
// record whose object form skips unknown keys and whose array form stays, the
// replacement a variant tagged by "kind" without an array form.
TEST_F(Replace, ArgumentsAreReadByTheirRecordDescriptions) {
  // One malformed argument per row. The key is the argument the message must name, and detail is
  // the text that follows the command's name in it.
  struct Case {
    json source, replacement;
    std::string key, detail;
  };
  const json repair = {{"kind", "repair"}};
  // A copy of the valid source with one member of the wrong type, so the refusal can come from
  // trusted_root alone.
  json numeric_root = source();
  numeric_root["trusted_root"] = 5;
  // The array form is read by position and needs exactly three elements. With two, the third is
  // missing and the message counts what was expected; with four, three are taken and the one left
  // over is refused. The object form reports a missing member by its name instead. In each row the
  // other argument is valid, so the message can name just the broken one.
  const std::vector<Case> cases{
      {json::array({source()["repository"], source()["trusted_root"]}), repair, "source",
       "invalid length 2, expected struct Source with 3 elements"},
      {json::array({source()["repository"], source()["trusted_root"], "stable", 1}), repair, "source",
       "invalid length 4, expected fewer elements in array"},
      {{{"repository", source()["repository"]}, {"channel", "stable"}}, repair, "source",
       "missing field `trusted_root`"},
      {numeric_root, repair, "source", "invalid type: integer `5`, expected a string"},
      {source(), {{"kind", "upgrade"}, {"release_id", "x"}}, "replacement", "missing field `expected_sha256`"},
      {source(), {{"kind", "reinstall"}}, "replacement", "unknown variant `reinstall`, expected `repair` or `upgrade`"},
      {source(), json::array({"repair"}), "replacement",
       "invalid type: sequence, expected internally tagged enum Replacement"},
      {source(), {{"release_id", "x"}}, "replacement", "missing field `kind`"},
  };
  for (const Case& c : cases) {
    std::vector<json> messages;
    EXPECT_EQ(replace(id_, c.replacement, 1 << 30, messages, c.source),
              argument_error("invalid args `" + c.key + "` for command `maintenance_replace`: " + c.detail))
        << c.source << " " << c.replacement;
    // Arguments are read before the command starts its work, so a refusal here sends no progress.
    EXPECT_EQ(messages, std::vector<json>{});
  }
  EXPECT_EQ(status()["active"], json::array());
}

// Goes from the outermost check inwards: argument reading first, then the channel's catalog, the
// identity of the installed release, the journal and finally the lock on the trust state. One
// messages vector serves all the refusals, so the single check near the end covers every replace()
// call of the test.
TEST_F(Replace, RefusalsOfTheRepositoryAndTheJournal) {
  std::vector<json> messages;
  const auto repair = json{{"kind", "repair"}};
  // Argument readings: the array form of the source, its unknown keys, the strict
  // repository inside it, the replacement's tag.
  json array_source = json::array({source()["repository"], source()["trusted_root"], "stable"});
  // Three elements in the order repository, trusted_root, channel read the same as the object
  // form.
  const Answer from_array = run("maintenance_updates", {{"id", id_}, {"source", array_source}});
  EXPECT_TRUE(from_array.ok) << from_array.json;
  json extra = source();
  extra["mirror"] = "ignored";
  EXPECT_TRUE(run("maintenance_updates", {{"id", id_}, {"source", extra}}).ok);
  json strict = source();
  // The same kind of surplus key that is skipped in the source itself is refused one level further
  // in, inside repository.
  strict["repository"]["url"] = "https://example.invalid/";
  json bad_channel = source();
  bad_channel["channel"] = "beta";
  for (const json& refused : {strict, bad_channel, json::array({source()["repository"], "x"})})
    EXPECT_EQ(refusal(run("maintenance_updates", {{"id", id_}, {"source", refused}})).first, "(argument)") << refused;
  // The tag is compared with its case, an upgrade without a digest is incomplete, and a bare
  // string is not taken for the tag. The budget of 1 plays no part, since reading the arguments
  // fails first.
  for (const json& refused : {json{{"kind", "Repair"}}, json{{"kind", "upgrade"}, {"release_id", "x"}}, json("repair")})
    EXPECT_EQ(refusal(replace(id_, refused, 1, messages)).first, "(argument)") << refused;
  // Another channel does not list the installed release.
  EXPECT_EQ(replace(id_, repair, 1 << 30, messages, source("repo-1", "preview")),
            command_error("metadata", "invalid distribution metadata: release not present in verified catalog"));
  // The repository signs the installed release as another document now.
  EXPECT_EQ(replace(id_, repair, 1 << 30, messages, source("repo-2")),
            command_error("blocked",
                          "maintenance identity mismatch: repository no longer provides the exact original release target"));
  // The digest of zeros cannot match a release either, yet the answer speaks of the installed
  // release. Its identity in the repository is therefore checked before the selected release's
  // digest.
  EXPECT_EQ(replace(id_, upgrade("qel-1.4.3-linux", std::string(64, '0')), 1 << 30, messages, source("repo-2")),
            command_error("blocked",
                          "maintenance identity mismatch: repository does not provide the exact installed release"));
  // An id without a journal is refused for that reason even with repo-2, whose copy of the
  // installed release differs, so the journal is looked up before the releases are compared.
  EXPECT_EQ(replace(987, repair, 1 << 30, messages, source("repo-2")),
            command_error("blocked", "managed installation has no completed authenticated journal: 987"));
  // Another command holds the repository's trust state.
  {
    // The provider has to stay alive through both commands of this block, because its lifetime is
    // what keeps the trust state in use. Both commands answer at once instead of waiting for it.
    auto provider = core::install_test::open_repository(*app_, scenario_, "repo-2");
    ASSERT_TRUE(provider);
    const std::string in_use = "trusted provider state is in use: ";
    const auto replaced = refusal(replace(id_, repair, 1 << 30, messages, source("repo-2")));
    EXPECT_NE(replaced.second.find(in_use), std::string::npos);
    EXPECT_EQ(replaced.first, "busy");
    const auto updates = refusal(run("maintenance_updates", {{"id", id_}, {"source", source("repo-2")}}));
    EXPECT_NE(updates.second.find(in_use), std::string::npos);
    EXPECT_EQ(updates.first, "busy");
  }
  EXPECT_EQ(messages, std::vector<json>{});
  EXPECT_EQ(notifications(), std::vector<std::string>{}) << "a failed replacement raises no notification";
  EXPECT_EQ(result("engine_list").size(), 1u);

  EXPECT_EQ(status()["active"], json::array());
}

// No lock covers the installation while the archives are fetched; an uninstall in
// that time makes the second reading of the journal fail and nothing is installed.
TEST_F(Replace, UninstallDuringTheFetchStopsTheRepair) {
  std::vector<json> messages;
  // Empty until the first progress message. That makes the uninstall run once, at the first
  // archive, although two more messages follow.
  std::optional<Answer> uninstalled;
  json args = {{"id", id_}, {"source", source()}, {"replacement", {{"kind", "repair"}}},
               {"maximumInstalledBytes", 1 << 30}, {"progress", {{"__qelChannel", 1}}}};
  // The invocation is built by hand because the channel itself has to act in the middle of the
  // command. The callbacks capture locals of the test by reference, so pending.get() must have
  // returned before those go out of scope.
  Pending pending;
  Invoke invoke = make_invoke("maintenance_replace", args, pending);
  invoke.open_channel = [&](std::uint64_t) -> ProgressSink {
    // Runs a second command while the repair is still under way. Had the repair held the
    // transaction lock or the installation's lease here, uninstall() would have answered "busy"
    // instead of null.
    return [&](std::string text) {
      messages.push_back(json::parse(text));
      if (!uninstalled) uninstalled = uninstall(id_);
    };
  };
  ASSERT_TRUE(dispatcher_->dispatch(invoke));
  // The same refusal as for an id that was never installed: after the uninstall the id no longer
  // leads to a completed journal.
  EXPECT_EQ(pending.get(), command_error("blocked", "managed installation has no completed authenticated journal: " +
                                                        std::to_string(id_)));
  ASSERT_TRUE(uninstalled);
  EXPECT_EQ(*uninstalled, ok("null"));
  EXPECT_EQ(messages.size(), 3u) << "the fetch went on to its end";
  EXPECT_EQ(result("engine_list"), json::array());
  std::vector<std::string> trees;
  for (const auto& entry : fs::directory_iterator(app_->paths().data / "engines"))
    trees.push_back(entry.path().filename().string());
  EXPECT_EQ(trees, std::vector<std::string>{".qel-removed-" + uuid_}) << "nothing was published";
  EXPECT_EQ(notifications(), std::vector<std::string>{});
}

// The list filters on version, configuration and architecture, not on whether an upgrade would
// succeed. The lean release is offered here, although UpgradeAcceptanceTable shows that this
// installation is refused it for lacking the Editor, and the release with another ABI is offered
// too.
TEST_F(Replace, UpdateCandidatesAreTheNewerReleasesOfTheSameLine) {
  const json listed = result("maintenance_updates", {{"id", id_}, {"source", source()}});
  EXPECT_EQ(listed["registry_id"], id_);
  EXPECT_EQ(listed["channel"], "stable");
  EXPECT_EQ(listed["installed"]["version"], "1.4.2");
  // Newest first, with the parts of a version compared as numbers: 10 is above 5, so 1.10.0 leads
  // 1.5.0. Compared as text, "1.5.0" would come out as the newer one.
  std::vector<std::string> releases;
  for (const json& entry : listed["releases"]) releases.push_back(entry["release_id"]);
  // Numeric version order, equal versions by release id; other majors, older and
  // equal versions, other configurations and architectures are left out.
  EXPECT_EQ(releases, (std::vector<std::string>{"qel-1.10.0-linux", "qel-1.5.0-linux", "qel-1.5.0-linux-b",
                                                "qel-1.4.5-linux-lean", "qel-1.4.4-linux-abi", "qel-1.4.3-linux"}));
  // A channel that does not list the installed release is an error and not an empty list, because
  // there is no verified entry to compare the others with.
  EXPECT_EQ(run("maintenance_updates", {{"id", id_}, {"source", source("repo-1", "preview")}}),
            command_error("metadata", "invalid distribution metadata: release not present in verified catalog"));
}

// Which releases an upgrade of 1.4.2 accepts, and with which ABI flag.
TEST_F(Replace, UpgradeAcceptanceTable) {
  // Has to come before the provider is opened below, since digests() runs a command on the same
  // repository and would find the trust state in use.
  const auto digest = digests();
  auto provider = core::install_test::open_repository(*app_, scenario_);
  ASSERT_TRUE(provider);
  auto catalog = provider->catalog(distribution::model::Channel::Stable);
  ASSERT_TRUE(catalog);
  // Digests of the whole stable catalog, including the releases that are no candidates. With their
  // true digests the rows below are refused for what the release is and not for a wrong digest.
  std::map<std::string, std::string> every;
  for (const auto& entry : catalog->releases) every[entry.release_id] = entry.manifest.sha256;
  // Assigning an error destroys the provider held until now and frees the trust state. Without
  // this line each replace() in the table would be refused as "busy".
  provider = std::unexpected(distribution::invalid("closed"));

  const std::string prefix = "maintenance identity mismatch: ";
  const std::string changed = prefix + "selected release digest or upgrade compatibility changed";
  // The right digest in capitals. It is refused below, so digests are compared character by
  // character and not as hexadecimal values.
  std::string upper = every["qel-1.4.3-linux"];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string release, sha256;
    json outcome;  // the "abi_changed" of an accepted upgrade, else the refusal's message
  };
  // The first five rows carry correct digests and differ from the installed release in one respect
  // each: another major version, the same version, an older one, another configuration, another
  // architecture. Two rows then spoil the digest of an acceptable release, one names a release the
  // catalog lacks, and one loses the Editor. The last three are accepted, and only the ABI release
  // sets the flag.
  const std::vector<Row> table{
      {"qel-2.0.0-linux", every["qel-2.0.0-linux"], changed},
      {kInstalled, every[kInstalled], changed},
      {"qel-1.3.9-linux", every["qel-1.3.9-linux"], changed},
      {"qel-1.6.0-linux-debug", every["qel-1.6.0-linux-debug"], changed},
      {"qel-1.7.0-linux-arm", every["qel-1.7.0-linux-arm"], changed},
      {"qel-1.4.3-linux", upper, changed},
      {"qel-1.4.3-linux", digest.at("qel-1.5.0-linux"), changed},
      {"qel-9.9.9-linux", every["qel-1.4.3-linux"], prefix + "selected release is absent from catalog"},
      {"qel-1.4.5-linux-lean", digest.at("qel-1.4.5-linux-lean"),
       prefix + "upgrade does not preserve selected entry point: editor"},
      {"qel-1.4.3-linux", digest.at("qel-1.4.3-linux"), false},
      {"qel-1.5.0-linux", digest.at("qel-1.5.0-linux"), false},
      {"qel-1.4.4-linux-abi", digest.at("qel-1.4.4-linux-abi"), true},
  };
  // Counts the accepted rows so that the totals after the loop follow the table. With three
  // accepted rows there must be three notifications and 1 + 3 = 4 registered engines.
  std::size_t accepted = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.release + " " + row.sha256);
    std::vector<json> messages;
    // Each row starts again from id_. An accepted upgrade registers a further installation and
    // leaves this one as it was, so the rows do not depend on their order.
    const Answer answer = replace(id_, upgrade(row.release, row.sha256), 1 << 30, messages);
    if (row.outcome.is_boolean()) {
      ASSERT_TRUE(answer.ok) << answer.json;
      const json replaced = json::parse(answer.json);
      EXPECT_EQ(replaced["abi_changed"], row.outcome);
      EXPECT_EQ(answer.json,
                R"({"registry_id":)" + replaced["registry_id"].dump() + R"(,"abi_changed":)" + row.outcome.dump() + "}");
      EXPECT_EQ(result("engine_verify", {{"id", replaced["registry_id"]}})["manifest"]["release_id"], row.release);
      EXPECT_FALSE(messages.empty());
      ++accepted;
    } else {
      EXPECT_EQ(answer, command_error("blocked", row.outcome.get<std::string>()));
      EXPECT_EQ(messages, std::vector<json>{}) << "nothing fetched";
    }
  }
  EXPECT_EQ(notifications(),
            std::vector<std::string>(accepted, "Upgrade completed|A new QEL engine version is registered."));
  EXPECT_EQ(result("engine_list").size(), 1 + accepted) << "the upgraded installation stays registered";
  EXPECT_EQ(status()["active"], json::array());
}

TEST_F(Replace, UpgradeBudgetAndTheNewestHasNoCandidates) {
  const auto digest = digests();
  std::vector<json> messages;
  // Ten bytes are too few for the release. The wording differs from a repair's refusal, which
  // speaks of a replacement instead of an upgrade.
  EXPECT_EQ(replace(id_, upgrade("qel-1.10.0-linux", digest.at("qel-1.10.0-linux")), 10, messages),
            command_error("blocked", "maintenance identity mismatch: upgrade exceeds selected byte budget"));
  const Answer upgraded = replace(id_, upgrade("qel-1.10.0-linux", digest.at("qel-1.10.0-linux")), 1 << 30, messages);
  ASSERT_TRUE(upgraded.ok) << upgraded.json;
  // Fresh archives report from 0 to their total; the tools archive, the same bytes in
  // both releases, is still cached and reports once, at its total.
  std::map<std::string, std::vector<std::uint64_t>> reports;
  // Grouping by target keeps the order of the counts within one archive but loses the order
  // between archives. That is why the very last message is checked separately below.
  for (const json& message : messages) reports[message["target"]].push_back(message["received"]);
  ASSERT_EQ(reports.size(), 3u) << json(messages);
  for (const auto& [target, received] : reports) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(target.starts_with("archives/qel-1.10.0-linux/"));
    if (target.ends_with("tools.zip")) {
      EXPECT_EQ(received.size(), 1u);
    } else {
      EXPECT_EQ(received.front(), 0u);
    }
  }
  EXPECT_EQ(messages.back()["received"], messages.back()["total"]);
  // Asks for updates again from the upgraded installation. 1.10.0 is the highest version of its
  // line, so the list is empty while the rest of the answer keeps its form.
  const std::int64_t newest = json::parse(upgraded.json)["registry_id"];
  const Answer none = run("maintenance_updates", {{"id", newest}, {"source", source()}});
  EXPECT_EQ(json::parse(none.json)["releases"], json::array());
  EXPECT_TRUE(none.json.starts_with(R"({"registry_id":)" + std::to_string(newest) + R"(,"installed":{)")) << none.json;
  EXPECT_TRUE(none.json.ends_with(R"(},"channel":"stable","releases":[]})")) << none.json;
  EXPECT_TRUE(written_once(none));
}

// An engines folder that is a link: a copy published through it would land wherever
// it points and removal could never take it back, so repair and upgrade refuse it,
// in removal's words, before any archive is fetched.
TEST_F(Replace, ALinkedEnginesFolderRefusesRepairAndUpgradeBeforeAnyTransfer) {
  // Fetched while the folder is still a normal one, and before the cache is recorded, so the
  // comparison at the end sees just what the two replacements do.
  const auto digest = digests();
  const fs::path engines = root_.parent_path();
  const fs::path elsewhere = home_ / "elsewhere";
  // The content is moved and the link put in its place, so every old path still leads to the same
  // files. What the refusals react to can then only be the link and not a missing tree.
  fs::rename(engines, elsewhere);
  fs::create_directory_symlink(elsewhere, engines);
  const fs::path cache = app_->paths().cache / "distribution-archives";
  // Recorded before the commands and compared after them: the cache shows whether anything was
  // fetched, the link's target whether anything was published through it.
  const auto cached = tree(cache);
  const auto there = tree(elsewhere);

  const std::string blocked = "not a normal directory: " + engines.string();
  std::vector<json> messages;
  EXPECT_EQ(replace(id_, {{"kind", "repair"}}, 1 << 30, messages),
            command_error("blocked", "installation blocked: " + blocked));
  EXPECT_EQ(replace(id_, upgrade("qel-1.4.3-linux", digest.at("qel-1.4.3-linux")), 1 << 30, messages),
            command_error("blocked", "installation blocked: " + blocked));
  EXPECT_EQ(messages, std::vector<json>{}) << "nothing fetched";
  EXPECT_EQ(tree(cache), cached);
  EXPECT_EQ(tree(elsewhere), there) << "nothing written where the link points";
  EXPECT_EQ(result("engine_list").size(), 1u);
  EXPECT_EQ(notifications(), std::vector<std::string>{});
  EXPECT_EQ(uninstall(id_), command_error("blocked", "removal blocked: " + blocked)) << "removal's own refusal";
  EXPECT_EQ(status()["active"], json::array());
}

// Only the entry points of the installed selection have to survive an upgrade: the
// lean release drops the Editor, which an installation of the runtime alone never had,
// while the installation with the Editor is refused the same upgrade.
TEST_F(Replace, AnEntryPointOfAnUnselectedComponentMayDisappear) {
  // A second installation beside the one of the fixture, of the same release but with another
  // selection. Both later ask for the same upgrade.
  const auto runtime_only = install({"runtime"});
  const std::int64_t id = runtime_only.registry.id;
  std::string lean;
  const Answer listed = run("maintenance_updates", {{"id", id}, {"source", source()}});
  EXPECT_TRUE(written_once(listed));
  EXPECT_TRUE(listed.json.starts_with(R"({"registry_id":)" + std::to_string(id) + R"(,"installed":{)")) << listed.json;
  EXPECT_NE(listed.json.find(R"(},"channel":"stable","releases":[{)"), std::string::npos) << listed.json;
  const json candidates = json::parse(listed.json);
  // The digest is taken from the candidates, so the test also shows that the lean release is
  // offered. If it were not, lean would stay empty and the assertion below would stop the test.
  for (const json& entry : candidates["releases"])
    if (entry["release_id"] == "qel-1.4.5-linux-lean") lean = entry["manifest"]["sha256"];
  ASSERT_FALSE(lean.empty()) << "the lean release is offered to the runtime-only installation";

  std::vector<json> messages;
  const Answer upgraded = replace(id, upgrade("qel-1.4.5-linux-lean", lean), 1 << 30, messages);
  ASSERT_TRUE(upgraded.ok) << upgraded.json;
  const json replaced = json::parse(upgraded.json);
  EXPECT_EQ(replaced["abi_changed"], false);
  const json verified = result("engine_verify", {{"id", replaced["registry_id"]}});
  EXPECT_EQ(verified["clean"], true);
  EXPECT_EQ(verified["manifest"]["release_id"], "qel-1.4.5-linux-lean");
  // The upgrade keeps the selection it started from: the new installation still consists of the
  // runtime alone.
  EXPECT_EQ(verified["manifest"]["components"], json::array({"runtime"}));
  EXPECT_FALSE(verified["manifest"]["build"]["entry_points"].contains("editor"));

  // The accepted upgrade has filled the vector. It must be empty again for the check below to show
  // that the refused one fetched nothing.
  messages.clear();
  // Release and digest are the same as before and only the installation differs, so it is the
  // installed selection that decides.
  EXPECT_EQ(replace(id_, upgrade("qel-1.4.5-linux-lean", lean), 1 << 30, messages),
            command_error("blocked", "maintenance identity mismatch: upgrade does not preserve selected entry point: editor"));
  EXPECT_EQ(messages, std::vector<json>{});
  EXPECT_EQ(notifications(), std::vector<std::string>{"Upgrade completed|A new QEL engine version is registered."});
}

// A repair whose two archives, of exactly 3 MiB and 512 KiB, are not cached: the
// progress the page receives, message by message. The throttle's last count belongs to
// the whole command, so the second archive's start (0, below the last count) is sent
// as a start and its end as an end.
class SizedRepair : public CommandsTest {
 protected:
  static constexpr std::uint64_t kMiB = 1'048'576;

  // Builds on CommandsTest and not on Maintenance, so it makes its own dispatcher from the three
  // command groups it needs and installs its own release later.
  void SetUp() override {
    CommandsTest::SetUp();
    dispatcher_ = std::make_unique<Dispatcher>(
        shell_.state, std::initializer_list<std::vector<Command>>{shell_commands(), engine_commands(),
                                                                  maintenance_commands()});
  }

  // Bytes that no compressor shrinks, the same on every run.
  static std::string noise(std::size_t size, std::uint64_t seed) {
    // A xorshift generator: each round mixes the state and writes its top eight bits. The seed
    // must not be 0, because shifting and xoring 0 gives 0 again and the text would be all zero
    // bytes. From seed 1 the first state is 1,082,269,761, whose top byte is still 0; later rounds
    // fill the upper bits.
    std::string out(size, '\0');
    for (char& c : out) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      c = static_cast<char>(seed >> 56);
    }
    return out;
  }

  // A release of the components "runtime" (an archive of exactly 3 MiB) and "tools"
  // (exactly 512 KiB), its archives stored by Python's zipfile and padded to their
  // sizes with an archive comment, signed with the stable catalog naming it.
  void make_repository() {
    namespace model = distribution::model;
    model::BuildManifest build = distribution::testing::build_manifest("qel-5.4.0-linux");
    build.revision = std::string(40, 'b');
    build.compiler = {model::CompilerId::Gcc, "12.2"};
    build.abi = {"linux-x86_64", 23, model::StandardLibrary::Libstdcxx, "glibc"};
    build.entry_points = {{"player", {"qelPlayer", "runtime"}}};
    // One file of a component. The mode is applied to the file on disk and also recorded in the
    // manifest, so the two agree.
    struct File {
      std::string path, bytes;
      std::uint32_t mode;
    };
    // The noise is a little smaller than the archive is to be: 3,145,728 - 8,192 = 3,137,536 bytes
    // for the runtime and 524,288 - 4,096 = 520,192 for the tools. The gap leaves room for the zip
    // headers, the small files and the padding.
    const std::vector<std::pair<std::string, std::vector<File>>> contents{
        {"runtime",
         {{"bin/qelBuildManifest.json", base::record::pretty(build), 0644},
          {"bin/qelPlayer", "#!/bin/sh\necho player \"$@\"\n", 0755},
          {"version.txt", "5.4.0\n", 0644},
          {"Data/Base/base.pak", noise(3 * kMiB - 8192, 1), 0644}}},
        {"tools", {{"Tools/pack.bin", noise(kMiB / 2 - 4096, 2), 0644}}},
    };
    const std::map<std::string, std::uint64_t> sizes{{"runtime", 3 * kMiB}, {"tools", kMiB / 2}};

    model::ReleaseManifest release;
    release.schema_version = 1;
    release.release_id = "qel-5.4.0-linux";
    release.build = build;
    release.binary_directory = "bin";
    release.requirements = {"glibc 2.36", {}};
    release.default_components = {"runtime"};
    const fs::path files = home_ / "release-files";
    // The script takes groups of arguments, each made of the output path, the wanted size, the
    // root folder and the file names, and closed by "--". Files are stored uncompressed, so the
    // size grows predictably; the missing bytes are then added as the archive comment. That
    // comment's length field has 16 bits, which is why the padding must stay below 65,536.
    std::vector<std::string> argv{"python3", "-c",
                                  "import os, sys, zipfile\n"
                                  "args = sys.argv[1:]\n"
                                  "while args:\n"
                                  "    end = args.index('--')\n"
                                  "    out, size, root, *names = args[:end]\n"
                                  "    args = args[end + 1:]\n"
                                  "    with zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED) as z:\n"
                                  "        for n in names: z.write(os.path.join(root, n), n)\n"
                                  "    pad = int(size) - os.path.getsize(out)\n"
                                  "    assert 0 <= pad < 65536, pad\n"
                                  "    with zipfile.ZipFile(out, 'a') as z: z.comment = b'p' * pad\n"};
    // Writes each component's files, describes them in the manifest and adds a group to the
    // script's arguments. The size and digest of the archive itself stay open here, since the
    // archive does not exist until the script has run.
    for (const auto& [id, list] : contents) {
      model::Component component;
      component.id = id;
      component.archive.target.path = "archives/" + id + ".zip";
      const fs::path tree = home_ / ("tree-" + id);
      argv.insert(argv.end(), {(files / component.archive.target.path).string(), std::to_string(sizes.at(id)),
                               tree.string()});
      for (const File& f : list) {
        fs::create_directories((tree / f.path).parent_path());
        write_file(tree / f.path, f.bytes);
        fs::permissions(tree / f.path, static_cast<fs::perms>(f.mode));
        component.files.push_back({f.path, f.bytes.size(), base::sha256_hex(f.bytes), f.mode});
        argv.push_back(f.path);
      }
      // The last group needs its end mark as well, because the script looks for "--" in every
      // round and fails when there is none.
      argv.push_back("--");
      release.components.push_back(std::move(component));
    }
    // Needed before the script runs, since zipfile creates the archive but not its folder.
    fs::create_directories(files / "archives");
    const auto zipped = distribution::testing::run(argv);
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    // Second pass over the components, now that the archives exist. An archive of any other size
    // stops the test here, before it could show up as puzzling progress counts.
    for (model::Component& component : release.components) {
      const std::string bytes = read_file(files / component.archive.target.path);
      ASSERT_EQ(bytes.size(), sizes.at(component.id));
      component.archive.target.size = bytes.size();
      component.archive.target.sha256 = base::sha256_hex(bytes);
    }
    // Size and digest in the target below are taken from this very string, final newline included,
    // and the same string is written to disk. A change made to one alone would break verification
    // of the manifest.
    const std::string document = base::record::pretty(release) + "\n";
    const model::Target manifest{"releases/qel-5.4.0-linux.json", document.size(), base::sha256_hex(document)};
    fs::create_directories(files / "releases");
    fs::create_directories(files / "catalog");
    write_file(files / manifest.path, document);
    model::Catalog catalog;
    catalog.schema_version = 1;
    catalog.releases.push_back({"qel-5.4.0-linux", "5.4.0", model::Platform::Linux, model::Architecture::X86_64,
                                model::Configuration::Shipping, manifest});
    write_file(files / "catalog" / "stable.json", base::record::compact(catalog));
    // Comes last, because the manifest, the archives and the catalog must have their final bytes
    // before they are signed. The tests read the result as repo-1 and root.json below
    // signed_dir().
    distribution::testing::sign_repository(files, signed_dir());
  }

  // Installs the release's two components the way a signed install does, then empties
  // the archive cache.
  std::int64_t install_uncached() {
    // Both components are named, although only "runtime" is a default, so that the repair has two
    // archives to fetch.
    const std::vector<std::string> selection{"runtime", "tools"};
    std::int64_t id = 0;
    {
      // The inner block ends the provider's life before the function returns, so the repair that
      // follows finds the trust state free. Failures are reported with EXPECT and answered with 0,
      // as ASSERT cannot be used in a function that returns a value.
      auto provider = core::install_test::open_repository(*app_, signed_dir());
      EXPECT_TRUE(provider) << provider.error().display();
      if (!provider) return 0;
      auto fetched = core::install_test::fetch_release(*app_, *provider, selection, "qel-5.4.0-linux");
      EXPECT_TRUE(fetched) << fetched.error().display();
      if (!fetched) return 0;
      auto installed = core::install::install_verified(*app_, fetched->release, selection, fetched->archives, 1 << 30);
      EXPECT_TRUE(installed) << installed.error().display();
      if (installed) id = installed->registry.id;
    }
    // With the archives still cached, the repair would report each one once at its total, and
    // there would be no course of progress to compare.
    fs::remove_all(app_->paths().archive_cache());
    return id;
  }

  fs::path signed_dir() const { return home_ / "signed"; }
};

TEST_F(SizedRepair, ProgressOfThreeMebibytesAndAHalf) {
  // An ASSERT inside make_repository() leaves that function alone. This wrapper carries the
  // failure over, so the test does not go on with half a repository.
  ASSERT_NO_FATAL_FAILURE(make_repository());
  const std::int64_t id = install_uncached();
  ASSERT_NE(id, 0);

  // The sink shares ownership of the list and the mutex, so both live as long as any copy of it,
  // even past the end of this test. The mutex allows for the sink being called on another thread
  // than the test's.
  auto messages = std::make_shared<std::vector<json>>();
  auto guard = std::make_shared<std::mutex>();
  Pending pending;
  Invoke invoke = make_invoke("maintenance_replace",
                              {{"id", id},
                               {"source",
                                {{"repository", {{"kind", "local"}, {"path", (signed_dir() / "repo-1").string()}}},
                                 {"trusted_root", (signed_dir() / "root.json").string()},
                                 {"channel", "stable"}}},
                               {"replacement", {{"kind", "repair"}}},
                               {"maximumInstalledBytes", 1 << 30},
                               {"progress", {{"__qelChannel", 1}}}},
                              pending);
  invoke.open_channel = [guard, messages](std::uint64_t) -> ProgressSink {
    return [guard, messages](std::string text) {
      std::lock_guard lock(*guard);
      messages->push_back(json::parse(text));
    };
  };
  ASSERT_TRUE(dispatcher_->dispatch(invoke));
  const Answer repaired = pending.get();
  ASSERT_TRUE(repaired.ok) << repaired.json;
  EXPECT_NE(json::parse(repaired.json)["registry_id"], id);

  const auto transfer = [](std::string_view target, std::uint64_t received, std::uint64_t total) {
    return json{{"target", target}, {"received", received}, {"total", total}};
  };
  // A transfer reports its start, then each full MiB, then its end: 0, 1, 2 and 3 MiB for the
  // runtime. The tools archive, with 524,288 bytes, never completes a MiB and so reports only 0
  // and its total.
  const std::vector<json> expected{
      transfer("archives/runtime.zip", 0, 3 * kMiB),       transfer("archives/runtime.zip", kMiB, 3 * kMiB),
      transfer("archives/runtime.zip", 2 * kMiB, 3 * kMiB), transfer("archives/runtime.zip", 3 * kMiB, 3 * kMiB),
      transfer("archives/tools.zip", 0, kMiB / 2),          transfer("archives/tools.zip", kMiB / 2, kMiB / 2),
  };
  std::lock_guard lock(*guard);
  EXPECT_EQ(*messages, expected) << json(*messages).dump();
}

// Adds projects and a second installation to move their pins to. The projects are real manifests
// on disk, imported and pinned through the commands, because a migration reads the manifest again.
class Migrate : public Replace {
 protected:
  // A second managed installation of 1.4.3 beside the installed 1.4.2.
  std::int64_t upgraded() {
    const auto digest = digests();
    std::vector<json> messages;
    const Answer answer = replace(id_, upgrade("qel-1.4.3-linux", digest.at("qel-1.4.3-linux")), 1 << 30, messages);
    EXPECT_TRUE(answer.ok) << answer.json;
    // 0 stands for a failed upgrade, which the EXPECT above has already reported.
    return answer.ok ? json::parse(answer.json)["registry_id"].get<std::int64_t>() : 0;
  }

  // A project of `version` pinned to `installation`.
  void pinned_project(int n, std::string_view version, std::int64_t installation) {
    // The number n gives the folder its name and the project its id through uuid_for(n), so a test
    // can find either from the other.
    const fs::path folder = home_ / "projects" / std::to_string(n);
    fs::create_directories(folder);
    std::string words(version);
    // Turns the version into the manifest's list form: "1.4.0" becomes "1, 4, 0". The loop ends
    // because the replacement text contains no dot.
    for (std::size_t dot; (dot = words.find('.')) != std::string::npos;) words.replace(dot, 1, ", ");
    write_file(folder / "qelProject", "Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{\"" + uuid_for(n) +
                                          "\"}\n  unsigned_int32 %EngineVersion{" + words +
                                          "}\n  string %Name{\"P\"}\n}\n");
    // Imported under its canonical path and before the pin, which refers to the project by the id
    // that the import reads from the manifest.
    ASSERT_EQ(run("project_import", {{"path", fs::canonical(folder / "qelProject").string()}}), ok("null"));
    ASSERT_EQ(run("project_pin", {{"id", uuid_for(n)}, {"installation", installation}}), ok("null"));
  }

  Answer migrate(std::int64_t from, std::int64_t to, const std::vector<std::string>& projects) {
    return run("maintenance_migrate", {{"source", from}, {"destination", to}, {"projects", projects}});
  }

  json pins() {
    json found = json::object();
    for (const json& project : result("project_list")) found[project["id"].get<std::string>()] = project["installation_id"];
    return found;
  }
};

TEST_F(Migrate, MovesAllPinsOrNone) {
  const std::int64_t destination = upgraded();
  // One project for each case: 1 is older than the destination and 2 equals its version, so both
  // may move; 3 is pinned to the destination already; 4 is too new for it.
  pinned_project(1, "1.4.0", id_);
  pinned_project(2, "1.4.3", id_);
  pinned_project(3, "1.4.0", destination);
  pinned_project(4, "1.5.0", id_);  // newer than the destination
  const std::string prefix = "maintenance identity mismatch: ";
  EXPECT_EQ(migrate(id_, id_, {uuid_for(1)}), command_error("blocked", prefix + "source and destination must be different"));
  const std::string select = "Select 1 to 1024 distinct project IDs";
  std::vector<std::string> many;
  // 1,025 ids, one above the limit. None of them was imported, so the refusal also shows that the
  // number is checked before any project is looked up.
  for (int i = 0; i < 1025; ++i) many.push_back(uuid_for(100 + i));
  for (const auto& projects : {std::vector<std::string>{}, std::vector<std::string>{uuid_for(1), uuid_for(1)}, many})
    EXPECT_EQ(migrate(id_, destination, projects), command_error("invalid_input", select));
  // Each mixed list puts the movable project 1 first. The check of its pin after these refusals
  // shows that it was not moved on its own before the second project failed.
  EXPECT_EQ(migrate(id_, destination, {uuid_for(1), uuid_for(3)}),
            command_error("invalid_input", "Project " + uuid_for(3) + " is not pinned to the source installation"));
  EXPECT_EQ(migrate(id_, destination, {uuid_for(1), uuid_for(4)}),
            command_error("invalid_input", "Project " + uuid_for(4) + " changed or is incompatible with the destination"));
  // The project exists under the lower-case id. In capitals it is not found, since ids are not
  // normalised before the lookup.
  std::string upper = uuid_for(1);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(migrate(id_, destination, {upper}), command_error("storage", kRowNotFound));
  // An unknown source and an unknown destination fail differently: the source is just a registered
  // row, while the destination must have a completed journal of a managed installation.
  EXPECT_EQ(migrate(987, destination, {uuid_for(1)}), command_error("storage", kRowNotFound));
  EXPECT_EQ(migrate(id_, 987, {uuid_for(1)}),
            command_error("blocked", "managed installation has no completed authenticated journal: 987"));
  // A project folder that has gone is named by the manifest that was to be read.
  const fs::path second = home_ / "projects" / "2";
  fs::rename(second, home_ / "projects" / "2-aside");
  EXPECT_EQ(migrate(id_, destination, {uuid_for(1), uuid_for(2)}),
            command_error("not_found", "No such file or directory: " + (second / "qelProject").string()));
  fs::rename(home_ / "projects" / "2-aside", second);
  EXPECT_EQ(pins()[uuid_for(1)], id_) << "a refused move moves nothing";

  // The answer is the number of projects moved. These two were part of the refused lists too, so
  // nothing about the projects themselves had stood in the way.
  EXPECT_EQ(migrate(id_, destination, {uuid_for(1), uuid_for(2)}), ok("2"));
  const json now = pins();
  EXPECT_EQ(now[uuid_for(1)], destination);
  EXPECT_EQ(now[uuid_for(2)], destination);
  EXPECT_EQ(now[uuid_for(4)], id_);

  // An unmanaged source works.
  const std::int64_t external = register_engine(make_engine("external", "1.4.0"));
  // An installation registered from outside may give up its pins, because only the destination has
  // to be managed.
  pinned_project(5, "1.4.0", external);
  EXPECT_EQ(migrate(external, destination, {uuid_for(5)}), ok("1"));
  EXPECT_EQ(status()["active"], json::array());
}

TEST_F(Migrate, TheDestinationMustVerifyAndProvideTheEditor) {
  const std::int64_t destination = upgraded();
  pinned_project(1, "1.4.0", id_);
  const std::string prefix = "maintenance identity mismatch: ";
  // The folder of a managed tree is named by the installation's UUID and not by its registry id,
  // so the name is taken from the verified manifest while the tree is still intact.
  const fs::path version = fs::path(result("engine_verify", {{"id", destination}})["manifest"]["installation_id"]
                                        .get<std::string>());
  const fs::path tree = app_->paths().data / "engines" / version;
  const std::string original = read_file(tree / "version.txt");
  // Changes the content of one listed file. The installation stays registered and its journal
  // complete, so it takes the inventory check to notice it.
  write_file(tree / "version.txt", "corrupt\n");
  EXPECT_EQ(migrate(id_, destination, {uuid_for(1)}),
            command_error("blocked", prefix + "destination must pass inventory verification"));
  write_file(tree / "version.txt", original);

  // An installation without the editor's component.
  const auto runtime_only = install({"runtime"});
  // This destination is undamaged and of the installed release. It is refused for its selection
  // alone, as the runtime component does not bring the Editor.
  EXPECT_EQ(migrate(id_, runtime_only.registry.id, {uuid_for(1)}),
            command_error("blocked", prefix + "destination does not contain the Editor"));
  EXPECT_EQ(pins()[uuid_for(1)], id_);
}

TEST_F(Replace, RecoverSettlesPendingPublications) {
  EXPECT_EQ(run("maintenance_recover"), ok("[]"));
  // A publication whose registration never happened: the tree is there, the journal
  // pending. Copying the installed tree under a new id and journaling it as pending
  // is what a crash between publishing and registering leaves.
  const std::string fresh = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
  // Takes over the valid columns of the real job, so the new row differs only in its id, its
  // pending state, the missing registry id and the time. The added 10 makes it newer than the next
  // row with its 5, and the answer below lists the newest first.
  sql("INSERT INTO installation_jobs (id, release_id, target_json, components_json, state, registry_id, created_at, "
      "updated_at) SELECT '" + fresh + "', release_id, target_json, components_json, 'pending', NULL, created_at + 10, "
      "updated_at FROM installation_jobs WHERE id = '" + uuid_ + "'");
  sql("INSERT INTO installation_jobs (id, release_id, target_json, components_json, state, registry_id, created_at, "
      "updated_at) SELECT 'NOT-A-UUID', release_id, target_json, components_json, 'pending', NULL, created_at + 5, "
      "updated_at FROM installation_jobs WHERE id = '" + uuid_ + "'");
  // No folder below the engines belongs to the first id, so its job ends as interrupted. The
  // second id is refused as a name before any tree matters, and it does not keep the other job
  // from being settled.
  const Answer answered = run("maintenance_recover");
  EXPECT_EQ(answered, ok(R"([{"id":")" + fresh +
                         R"(","state":"interrupted","detail":"No published tree; retry installation. Staging files )"
                         R"(are preserved."},{"id":"NOT-A-UUID","state":"blocked","detail":"Invalid journal UUID"}])"));
  const json recovered = json::parse(answered.json);
  ASSERT_EQ(recovered.size(), 2u) << recovered;
  EXPECT_EQ(recovered[0], (json{{"id", fresh},
                                {"state", "interrupted"},
                                {"detail", "No published tree; retry installation. Staging files are preserved."}}));
  EXPECT_EQ(recovered[1], (json{{"id", "NOT-A-UUID"}, {"state", "blocked"}, {"detail", "Invalid journal UUID"}}));
  // The second run shows which outcomes are stored: the interrupted job is no longer pending,
  // while the blocked one stays so and is reported again each time.
  const json again = result("maintenance_recover");
  ASSERT_EQ(again.size(), 1u) << "an interrupted job is final";
  EXPECT_EQ(again[0]["id"], "NOT-A-UUID");

  {
    // Recovery needs the transaction lock for itself and does not wait for it, so it answers
    // "busy" while somebody else holds it.
    core::engine::test::ForeignLock held(app_->paths().data / "installation-transactions.lock", LOCK_EX);
    ASSERT_TRUE(held.acquired());
    EXPECT_EQ(refusal(run("maintenance_recover")).first, "busy");
  }
  EXPECT_EQ(status()["active"], json::array());
}

// A pending row whose journal does not decode stops the whole recovery, as the
// journal's own failure: nothing is settled, the row and its tree stay as they are,
// and every later run stops there again until the row is mended.
TEST_F(Replace, RecoverStopsAtAJournalThatDoesNotDecode) {
  const std::string broken = "4e3d2c1b-0a9f-4e8d-9c7b-6a5f4e3d2c1b";
  fs::create_directory(app_->paths().data / "engines" / broken);
  // The id is a valid UUID and has its folder, so the lone "{" in target_json, which is no
  // complete JSON text, is the only thing wrong with the row.
  sql("INSERT INTO installation_jobs (id, release_id, target_json, components_json, state, registry_id, created_at, "
      "updated_at) SELECT '" + broken + "', release_id, '{', components_json, 'pending', NULL, created_at + 10, "
      "updated_at FROM installation_jobs WHERE id = '" + uuid_ + "'");
  // The second round must fail just like the first. Had the first run settled the row or changed
  // its state, the second would find nothing pending and succeed.
  for (int run_number = 0; run_number < 2; ++run_number) {
    const auto [code, message] = refusal(run("maintenance_recover"));
    EXPECT_EQ(code, "metadata") << message;
  }
  EXPECT_TRUE(fs::is_directory(app_->paths().data / "engines" / broken));
  EXPECT_EQ(result("engine_list").size(), 1u);
  EXPECT_EQ(status()["active"], json::array());
}

}  // namespace
}  // namespace qel::desktop::testing
