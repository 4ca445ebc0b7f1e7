// The project package commands through the dispatcher, over a registered project
// folder, a fake engine build of "qel-5.4.0-linux", a real package store and the
// generator's signed "package-store" repositories ("acme.store.core" 1.0.0 and
// "acme.store.render" 1.2.0, which needs core).
#include <future>
#include <map>

#include "commands_fixture.hpp"
#include "preparation_fixture.hpp"
#include "qel/core/app/dependency_changes.hpp"
#include "qel/core/app/package_preparation.hpp"
#include "qel/core/app/repository_choice.hpp"
#include "qel/core/project/lease.hpp"
#include "qel/core/project/manifest.hpp"

namespace qel::desktop::testing {
namespace {

namespace prefs = core::repository_preferences;

// Answered both for an approval that never matched and for one that was valid before an apply. The
// tests compare the whole answer, so this text and the command's must change together.
constexpr const char* kChanged = "The project or signed resolution changed. Review the dependency plan again.";

// Builds a "set" change with a half-open range. Both versions in the repository fit it: 1.0.0 lies
// on the inclusive lower bound and 1.2.0 lies inside, while 2.0.0 would be out.
json set_change(std::string_view plugin) {
  return {{"action", "set"}, {"plugin", plugin}, {"version", {{"min_inclusive", "1.0.0"}, {"max_exclusive", "2.0.0"}}}};
}

// Every file below a directory with its bytes.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  // A missing root gives an empty map, where the directory iterator would throw. That lets a tree
  // which does not exist yet be compared like any other.
  if (!fs::exists(root)) return files;
  // Only regular files are recorded, so a directory that is created but left empty does not count
  // as a difference between two snapshots.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  return files;
}

// Gives each test an imported project that requires the core package, and one registered build
// that suits it. No package repository is saved here, because some tests check the answers given
// without one; the others call save_repository() first.
class PackageCommands : public CommandsTest {
 protected:
  // The project files must be written before project_import can read them. A failed assertion here
  // ends the setup before the engine is registered, and the test body is then not run.
  void SetUp() override {
    CommandsTest::SetUp();
    project_dir_ = home_ / "Store";
    make_store_project(project_dir_, id_);
    ASSERT_EQ(run("project_import", {{"path", project_dir_.string()}}), ok("null"));
    engine_ = register_store_engine("engine");
  }

  // A project of engine version 5.4.0 requiring "acme.store.core" 1.x.
  void make_store_project(const fs::path& dir, const std::string& id) {
    // This also creates the project folder itself, so both writes below find their parent
    // directory.
    fs::create_directories(dir / "RuntimeConfigs");
    write_file(dir / "qelProject", core::testing::manifest_text(id, "5, 4, 0", true));
    write_file(dir / "RuntimeConfigs" / "requirements.json", core::testing::kCoreRequirements);
  }

  // A registered build of every tool, source version 5.4.0, with the build manifest
  // the signed artifacts are made for.
  std::int64_t register_store_engine(const std::string& name) {
    const fs::path bin = make_engine(name, "5.4.0");
    // Written before the registration, so the folder is already complete when it is registered.
    write_file(bin / "qelBuildManifest.json", base::record::pretty(core::testing::build_manifest()));
    return register_engine(bin);
  }

  // Holds both halves a repository needs in these tests: the repository folder "repo-1" and the
  // trust root "root.json".
  fs::path scenario() const { return distribution::testing::scenario("package-store"); }

  // Stores the preferences through the core function, not through a command. The assertion returns
  // only from this helper: after a failure the calling test goes on, with the failure recorded.
  void save_repository() {
    auto saved = core::repository_choice::set_repository_preferences(
        *app_, prefs::RepositoryPreferences{prefs::RepositorySource::local((scenario() / "repo-1").string()),
                                            (scenario() / "root.json").string(), distribution::model::Channel::Stable});
    ASSERT_TRUE(saved) << saved.error().display();
  }

  // Names the same folder that save_repository() stores, so a test that passes the repository
  // explicitly and one that relies on the saved one resolve from the same data.
  json local_repository() const { return {{"kind", "local"}, {"path", (scenario() / "repo-1").string()}}; }

  // A null approval makes the call a preview; a string makes it an apply. An installation of 0
  // stands for engine_, so 0 itself cannot be passed as an id through this helper.
  json change(const json& change, const json& approval = nullptr, std::int64_t at = 0) {
    return {{"project", id_}, {"installation", at ? at : engine_}, {"change", change}, {"approval", approval}};
  }
  json prepare(std::string_view operation, bool online) {
    return {{"project", id_}, {"installation", engine_}, {"operation", operation}, {"online", online}};
  }
  // With a null installation the command chooses for itself: the pin first, then the default
  // build.
  json readiness(const json& installation = nullptr) { return {{"project", id_}, {"installation", installation}}; }

  // What a failed call must leave as it was: the project's files and the plugin
  // environments.
  std::map<std::string, std::string> written() const {
    auto files = files_below(project_dir_);
    // The "env/" prefix marks the entries that come from the environments directory. Files whose
    // name ends in "prepare.lock" are left out, so one that appears or changes during a refused
    // call does not make the comparison fail.
    for (auto& [name, bytes] : files_below(app_->paths().data / "plugin-environments"))
      if (!name.ends_with("prepare.lock")) files["env/" + name] = bytes;
    return files;
  }

  // Initialised with the object, before SetUp() writes it into the manifest. The registry row and
  // the manifest therefore carry the same id until a test rewrites the file.
  std::string id_ = uuid_for(7);
  fs::path project_dir_;
  std::int64_t engine_ = 0;
};

// Adds one stronger source at a time (default, pin, argument) and then takes them all away. Both
// builds are made the same way and suit the project, so the id in each answer depends only on
// which source won.
TEST_F(PackageCommands, ReadinessJudgesTheArgumentElseThePinElseAChoice) {
  const std::int64_t other = register_store_engine("other");
  ASSERT_EQ(run("engine_default", {{"id", engine_}}), ok("null"));

  // The requirements have no lock yet: the default build is chosen and judged.
  json judged = result("project_dependencies", readiness());
  EXPECT_EQ(judged["installation_id"], engine_);
  EXPECT_EQ(judged["state"], "lock_required");
  ASSERT_EQ(judged["requirements"].size(), 1u);
  EXPECT_EQ(judged["requirements"][0]["plugin"], "acme.store.core");
  const Answer raw = run("project_dependencies", readiness());
  // Access by key says nothing about the order of the keys, so the raw text is checked: a find
  // result of 0 means the answer begins with installation_id.
  EXPECT_EQ(raw.json.find(R"({"installation_id":)"), 0u) << raw.json;

  // The pin wins over the default; the argument over the pin.
  ASSERT_EQ(run("project_pin", {{"id", id_}, {"installation", other}}), ok("null"));
  // The default is still the first build at this point, so getting the other one shows that the
  // pin decided.
  EXPECT_EQ(result("project_dependencies", readiness())["installation_id"], other);
  // The argument applies to this one call. The later call without an argument, after the build's
  // folder is deleted, still reports the pinned build.
  EXPECT_EQ(result("project_dependencies", readiness(engine_))["installation_id"], engine_);

  // An id that is not registered is judged as no engine, not refused.
  judged = result("project_dependencies", readiness(99));
  // Both the id and the detail are null here. A registered build that cannot be inspected, as
  // below, keeps its id and carries a diagnostic, which is how a caller can tell the two cases
  // apart.
  EXPECT_EQ(judged["installation_id"], nullptr);
  EXPECT_EQ(judged["state"], "engine_unavailable");
  EXPECT_EQ(judged["detail"], nullptr);

  // A chosen build that cannot be inspected gives the engine list's diagnostic.
  std::string diagnostic;
  // Only the files of the pinned build are deleted; its row stays registered. The engine list is
  // then asked a second time, because the diagnostic wanted here is the one for the missing
  // folder.
  for (const json& installation : result("engine_list"))
    if (installation["id"] == other) fs::remove_all(fs::path(installation["binary_dir"].get<std::string>()));
  for (const json& installation : result("engine_list"))
    if (installation["id"] == other && installation["diagnostic"].is_string())
      diagnostic = installation["diagnostic"].get<std::string>();
  // Stops the test here if the list gave no diagnostic, so the comparison below is made against a
  // real text and not an empty one.
  ASSERT_FALSE(diagnostic.empty());
  judged = result("project_dependencies", readiness());
  EXPECT_EQ(judged["installation_id"], other);
  EXPECT_EQ(judged["state"], "engine_unavailable");
  EXPECT_EQ(judged["detail"], diagnostic);

  // Nothing registered at all.
  ASSERT_EQ(run("project_pin", {{"id", id_}, {"installation", nullptr}}), ok("null"));
  // With the pin already cleared, removing both builds leaves the command neither a pin nor a
  // default to choose.
  ASSERT_EQ(run("engine_unregister", {{"id", engine_}}), ok("null"));
  ASSERT_EQ(run("engine_unregister", {{"id", other}}), ok("null"));
  judged = result("project_dependencies", readiness());
  EXPECT_EQ(judged["installation_id"], nullptr);
  EXPECT_EQ(judged["state"], "engine_unavailable");
  EXPECT_EQ(judged["detail"], nullptr);

  // Unlike an unknown installation, an unknown project is refused, since there are no requirements
  // to judge.
  EXPECT_EQ(run("project_dependencies", {{"project", uuid_for(99)}, {"installation", nullptr}}),
            command_error("storage", kRowNotFound));
}

// Follows the two-step protocol: a preview returns a digest as its approval, and an apply must
// repeat the same change together with that digest. Each part relies on the state the part before
// it left, so the order of the steps matters.
TEST_F(PackageCommands, PreviewApplyAndARepeatedApproval) {
  // Even a preview needs the saved repository.
  EXPECT_EQ(run("change_project_dependencies", change(set_change("acme.store.render"))),
            command_error("invalid_input", kNoRepository));
  save_repository();
  // The baseline for the preview and for each refused approval below. It is compared after every
  // one of them, so a write is traced to the call that made it.
  const auto untouched = written();

  const json preview = result("change_project_dependencies", change(set_change("acme.store.render")));
  const std::string approval = preview["approval"].get<std::string>();
  // The approval is 64 lowercase hexadecimal digits. The altered approvals below are built on this
  // form.
  EXPECT_EQ(approval.size(), 64u);
  EXPECT_EQ(approval.find_first_not_of("0123456789abcdef"), std::string::npos) << approval;
  EXPECT_EQ(preview["before"], json::array()) << "no lock yet";
  // The project already requires the core package, so setting the second one gives two
  // requirements, with the new one at position 1.
  ASSERT_EQ(preview["requirements"].size(), 2u);
  EXPECT_EQ(preview["requirements"][1]["plugin"], "acme.store.render");
  EXPECT_TRUE(preview["packages"].is_object());
  // The index is null in a preview and becomes the path of an existing file once the change is
  // applied.
  EXPECT_EQ(preview["index"], nullptr);
  EXPECT_EQ(written(), untouched) << "a preview writes nothing";

  // An approval that is not the digest byte for byte is refused and writes nothing.
  std::string upper = approval;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = approval;
  // Changes one digit and keeps the form valid: a leading '0' becomes '1' and any other digit
  // becomes '0'. Length and alphabet still fit, so only the value can be the reason for the
  // refusal.
  other[0] = other[0] == '0' ? '1' : '0';
  // The empty string is refused and not taken for a missing approval, which would have made the
  // call a preview. The trailing space shows that the text is not trimmed before it is compared.
  for (const std::string& wrong : {std::string(), upper, other, approval + " "}) {
    EXPECT_EQ(run("change_project_dependencies", change(set_change("acme.store.render"), wrong)),
              command_error("invalid_input", kChanged))
        << wrong;
    EXPECT_EQ(written(), untouched) << wrong;
  }

  // The change must be the one that was previewed, and nothing may have been written in between.
  // The answer repeats the approval and now also names the index.
  const json applied = result("change_project_dependencies", change(set_change("acme.store.render"), approval));
  EXPECT_EQ(applied["approval"], approval);
  ASSERT_TRUE(applied["index"].is_string()) << applied;
  EXPECT_TRUE(fs::is_regular_file(applied["index"].get<std::string>()));
  const json ready = result("project_dependencies", readiness());
  // Readiness is asked separately to show that the apply left a usable state behind, with the same
  // index and both packages resolved.
  EXPECT_EQ(ready["state"], "ready") << ready;
  EXPECT_EQ(ready["index"], applied["index"]);
  EXPECT_EQ(ready["resolved"].size(), 2u);

  // The digest now covers the new documents: the same approval is stale.
  const auto after = written();
  EXPECT_EQ(run("change_project_dependencies", change(set_change("acme.store.render"), approval)),
            command_error("invalid_input", kChanged));
  EXPECT_EQ(written(), after);

  // A removal is previewed against the lock just written.
  const json removal =
      result("change_project_dependencies", change({{"action", "remove"}, {"plugin", "acme.store.render"}}));
  // "before" lists the two packages of the current lock, while the requirements already show the
  // outcome of the removal: two minus one leaves the core package.
  EXPECT_EQ(removal["before"].size(), 2u);
  EXPECT_EQ(removal["requirements"].size(), 1u);
}

// The snapshot taken at the start is compared once, after all the well-formed calls. That suffices
// because none of the steps before it is meant to touch the project or its environments; the old
// build gets a folder of its own.
TEST_F(PackageCommands, RefusalsOfBothCommandsWriteNothing) {
  save_repository();
  const auto untouched = written();

  // A held project lease: the second package operation fails at once.
  {
    // The lease is taken for a manifest and the data directory, so the manifest is read first. It
    // is held until the end of this block; beyond it, the calls below would fail as busy and not
    // for their own reasons.
    auto manifest = core::project::read(project_dir_ / "qelProject");
    ASSERT_TRUE(manifest);
    auto lease = core::project_packages::project_lease(app_->paths().data, *manifest);
    ASSERT_TRUE(lease) << lease.error().display();
    for (const auto& [name, args] :
         std::vector<std::pair<std::string, json>>{{"change_project_dependencies", change(set_change("acme.store.render"))},
                                                   {"prepare_project_dependencies", prepare("resolve", true)}}) {
      // The lease is held by the test itself, so a command that waited for it would never return.
      const Answer busy = run(name, args);
      ASSERT_FALSE(busy.ok) << name;
      const json error = json::parse(busy.json);
      EXPECT_EQ(error["code"], "metadata") << name;
      // rfind with position 0 tests for a prefix. The text after the colon is not compared.
      EXPECT_EQ(error["message"].get<std::string>().rfind(
                    "invalid distribution metadata: project package operation is already running: ", 0),
                0u)
          << error;
    }
  }

  // A build whose version does not satisfy the project.
  const fs::path old_bin = make_engine("old", "4.0.0");
  auto old_build = core::testing::build_manifest();
  // The build manifest gets the same version as the engine itself, so the two agree and the
  // refusal can only concern the project's requirement of 5.4.0.
  old_build.version = "4.0.0";
  write_file(old_bin / "qelBuildManifest.json", base::record::pretty(old_build));
  const std::int64_t old_engine = register_engine(old_bin);
  // Both commands refuse this build, but they classify it differently: this one as invalid input,
  // the preparation below as a metadata error with its own wording.
  EXPECT_EQ(run("change_project_dependencies", change(set_change("acme.store.render"), nullptr, old_engine)),
            command_error("invalid_input", "Select an Engine installation compatible with the project."));
  json incompatible = prepare("resolve", true);
  incompatible["installation"] = old_engine;
  EXPECT_EQ(run("prepare_project_dependencies", incompatible),
            command_error("metadata", "invalid distribution metadata: select an Engine build compatible with the project"));

  // Rows that do not exist.
  EXPECT_EQ(run("change_project_dependencies", change(set_change("acme.store.render"), nullptr, 99)),
            command_error("storage", kRowNotFound));
  json unknown = change(set_change("acme.store.render"));
  unknown["project"] = uuid_for(99);
  EXPECT_EQ(run("change_project_dependencies", unknown), command_error("storage", kRowNotFound));
  EXPECT_EQ(written(), untouched);

  // Malformed changes and operations never reach the command.
  for (const json& bad : {json{{"action", "replace"}, {"plugin", "acme.store.core"}}, json{{"action", "set"}, {"plugin", "acme.store.core"}},
                          json{{"action", "remove"}, {"plugin", "Not An Id"}}, json("set")}) {
    // A refusal while the arguments are read answers with a plain JSON string, which is why the
    // expected prefix starts with a quotation mark. Refusals by the command itself are objects
    // with a code and a message.
    const Answer refused = run("change_project_dependencies", change(bad));
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_EQ(refused.json.rfind("\"invalid args `change` for command `change_project_dependencies`", 0), 0u)
        << refused.json;
  }
  const Answer operation = run("prepare_project_dependencies", prepare("fetch", false));
  EXPECT_EQ(operation.json.rfind("\"invalid args `operation` for command `prepare_project_dependencies`", 0), 0u)
      << operation.json;
  EXPECT_EQ(status()["active"], json::array());
}

// The operation and the change are read by their record descriptions: the operation's
// spelling or the object with its spelling as the one key; the change's object form,
// whose keys it does not define are ignored, and its array form.
TEST_F(PackageCommands, ArgumentsAreReadByTheirRecordDescriptions) {
  save_repository();
  const auto untouched = written();
  // Takes the operation as JSON, since prepare() accepts only a string and the cases below also
  // pass numbers, null, arrays and objects.
  const auto with_operation = [&](const json& operation) {
    return run("prepare_project_dependencies",
               {{"project", id_}, {"installation", engine_}, {"operation", operation}, {"online", false}});
  };
  // Reaching this error proves that the operation was accepted: it comes from the command, which
  // found no lock to restore from. Both spellings must end in the same answer.
  const Answer unresolved = command_error(
      "metadata", "invalid distribution metadata: resolve this project before restoring its packages");
  EXPECT_EQ(with_operation("restore"), unresolved);
  EXPECT_EQ(with_operation({{"restore", nullptr}}), unresolved);

  const std::string expected_operation = "expected one of `resolve`, `restore`, `update`, `repair`";
  // Spellings are case-sensitive, and an unknown name is reported in the same way as a string and
  // as a key. An object must have exactly one key, so none and two give the same message. With one
  // known key, the value must be null; even an empty object is refused.
  const std::vector<std::pair<json, std::string>> operations = {
      {"Restore", "unknown variant `Restore`, " + expected_operation},
      {"", "unknown variant ``, " + expected_operation},
      {{{"fetch", nullptr}}, "unknown variant `fetch`, " + expected_operation},
      {3, "invalid type: integer `3`, expected string or map"},
      {nullptr, "a required value is null"},
      {json::array({"restore"}), "invalid type: sequence, expected string or map"},
      {{{"restore", 1}}, "invalid type: integer `1`, expected unit"},
      {{{"restore", json::object()}}, "invalid type: map, expected unit"},
      {{{"restore", nullptr}, {"repair", nullptr}}, "invalid value: map, expected map with a single key"},
      {json::object(), "invalid value: map, expected map with a single key"},
  };
  for (const auto& [operation, detail] : operations)
    EXPECT_EQ(with_operation(operation),
              argument_error("invalid args `operation` for command `prepare_project_dependencies`: " + detail))
        << operation;

  const json core_change = set_change("acme.store.core");
  // A preview, so it writes nothing and can be repeated. The comparison below covers the whole
  // answer including its approval, which shows that the extra key does not enter the digest
  // either.
  const Answer set_core = run("change_project_dependencies", change(core_change));
  ASSERT_TRUE(set_core.ok) << set_core.json;
  json extended = core_change;
  extended["extra"] = 1;
  EXPECT_EQ(run("change_project_dependencies", change(extended)), set_core);
  const Answer remove_core =
      run("change_project_dependencies", change({{"action", "remove"}, {"plugin", "acme.store.core"}}));
  ASSERT_TRUE(remove_core.ok) << remove_core.json;
  // "version" belongs to the "set" form only. A removal ignores it, even with a value that would
  // be no valid range.
  EXPECT_EQ(run("change_project_dependencies",
                change({{"action", "remove"}, {"plugin", "acme.store.core"}, {"version", "ignored"}})),
            remove_core);
  // In the array form the action comes first and its fields follow in order.
  EXPECT_EQ(run("change_project_dependencies", change(json::array({"remove", "acme.store.core"}))), remove_core);

  // The lengths in these messages count the elements after the action. ["set", "acme.store.core"]
  // has length 1 where two fields are needed, and ["remove", "acme.store.core", 1] has length 2
  // where one is. The empty array has no action at all and is reported as length 0 of the whole
  // type.
  const std::vector<std::pair<json, std::string>> changes = {
      {{{"plugin", "acme.store.core"}}, "missing field `action`"},
      {{{"action", 1}, {"plugin", "acme.store.core"}}, "invalid type: integer `1`, expected variant identifier"},
      {{{"action", "add"}, {"plugin", "acme.store.core"}}, "unknown variant `add`, expected `set` or `remove`"},
      {{{"action", "remove"}, {"plugin", 7}}, "invalid type: integer `7`, expected a string"},
      {json::array(), "invalid length 0, expected internally tagged enum DependencyChange"},
      {json::array({"set", "acme.store.core"}),
       "invalid length 1, expected struct variant DependencyChange::Set with 2 elements"},
      {json::array({"remove", "acme.store.core", 1}), "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& [bad, detail] : changes)
    EXPECT_EQ(run("change_project_dependencies", change(bad)),
              argument_error("invalid args `change` for command `change_project_dependencies`: " + detail))
        << bad;
  EXPECT_EQ(written(), untouched);
  EXPECT_EQ(status()["active"], json::array());
}

TEST_F(PackageCommands, PreparationWithAnExplicitPairTheSavedRepositoryOrNone) {
  // Varies only the repository, the root and the operation. Unlike prepare(), this command takes
  // the repository and its trust root as arguments.
  const auto packages = [&](const json& repository, const json& root, std::string_view operation) {
    return run("project_packages", {{"project", id_},
                                    {"installation", engine_},
                                    {"operation", operation},
                                    {"repository", repository},
                                    {"trustedRoot", root}});
  };
  const json root = (scenario() / "root.json").string();
  // Either half alone gives the same answer, and it comes before anything is resolved.
  const Answer one_of_pair =
      command_error("distribution", "Provide both the package repository and its provisioned trust root");
  EXPECT_EQ(packages(local_repository(), nullptr, "resolve"), one_of_pair);
  EXPECT_EQ(packages(nullptr, root, "resolve"), one_of_pair);
  EXPECT_EQ(packages(nullptr, nullptr, "resolve"),
            command_error("metadata", "invalid distribution metadata: resolution requires an authenticated repository"));
  EXPECT_EQ(packages(nullptr, nullptr, "restore"),
            command_error("metadata", "invalid distribution metadata: resolve this project before restoring its packages"));
  // No repository is saved yet. An online call reports that first, although the project has no
  // lock to restore from either.
  EXPECT_EQ(run("prepare_project_dependencies", prepare("restore", true)), command_error("invalid_input", kNoRepository));

  // Resolved from the named repository, then restored from the store alone.
  const Answer resolved = packages(local_repository(), root, "resolve");
  ASSERT_TRUE(resolved.ok) << resolved.json;
  const json environment = json::parse(resolved.json);
  EXPECT_EQ(resolved.json.find(R"({"project":")" + id_ + R"(","engine_build":"qel-5.4.0-linux","artifacts":)"), 0u)
      << resolved.json;
  // Only the core package is prepared, because the requirements name nothing else; the
  // repository's second package stays out.
  EXPECT_EQ(environment["artifacts"], json::array({"core-1.0.0-linux"}));
  ASSERT_TRUE(environment["index"].is_string());
  EXPECT_EQ(result("project_dependencies", readiness())["state"], "ready");

  // Still no repository is saved and the call is offline, so the package can only come from what
  // the resolve above stored locally.
  const json restored = result("prepare_project_dependencies", prepare("restore", false));
  EXPECT_EQ(restored["artifacts"], environment["artifacts"]);
  EXPECT_EQ(restored["index"], environment["index"]);
  EXPECT_EQ(result("prepare_project_dependencies", prepare("repair", false))["artifacts"], environment["artifacts"]);

  // With the saved repository, "update" resolves again.
  save_repository();
  // An online update needs the repository saved just before. Its content has not changed since the
  // first resolve, so the same artifacts come out.
  EXPECT_EQ(result("prepare_project_dependencies", prepare("update", true))["artifacts"], environment["artifacts"]);
  EXPECT_EQ(status()["active"], json::array());
}

// The registry row keeps the old id while the file now carries another, so the lookup by id
// succeeds and the mismatch shows only when the manifest is read. The repository is saved so that
// the change command does not stop at a missing one.
TEST_F(PackageCommands, AnotherUuidInTheManifestIsReportedAsEachCommandClassifiesIt) {
  save_repository();
  write_file(project_dir_ / "qelProject", core::testing::manifest_text(uuid_for(8), "5, 4, 0", true));
  EXPECT_EQ(run("project_dependencies", readiness()), command_error("invalid_input", "Project UUID changed."));
  EXPECT_EQ(run("change_project_dependencies", change(set_change("acme.store.render"))),
            command_error("invalid_input", "Project UUID changed."));
  EXPECT_EQ(run("prepare_project_dependencies", prepare("restore", false)),
            command_error("metadata", "invalid distribution metadata: project UUID changed"));
  // The test never writes this index file; the identity of the project is judged before its
  // absence matters.
  EXPECT_EQ(run("prepare_explicit_environment",
                {{"project", id_}, {"installation", engine_}, {"environment", (home_ / "index.json").string()}}),
            command_error("invalid_input", "Manifest UUID changed"));
}

TEST_F(PackageCommands, ActivitiesAreHeldByAppliesAndPreparationsOnly) {
  save_repository();
  // Occupy the application's blocking pool so that every call waits inside its
  // activity (or, for a preview, inside no activity).
  std::promise<void> release = hold_blocking_pool();

  // Six calls, of which only four hold an activity: readiness and the preview hold none. The third
  // call counts as an apply because its approval is a string; the activity begins before that
  // approval is judged.
  const std::vector<std::pair<std::string, json>> calls{
      {"project_dependencies", readiness()},
      {"change_project_dependencies", change(set_change("acme.store.render"))},
      {"change_project_dependencies", change(set_change("acme.store.render"), std::string(64, '0'))},
      {"project_packages",
       {{"project", id_}, {"installation", engine_}, {"operation", "restore"}, {"repository", nullptr}, {"trustedRoot", nullptr}}},
      {"prepare_project_dependencies", prepare("restore", false)},
      {"prepare_explicit_environment",
       {{"project", id_}, {"installation", engine_}, {"environment", (home_ / "index.json").string()}}},
  };
  std::vector<Pending> pending = dispatch_all(calls);
  // The entries stand in the order of their labels, not in the order of the calls: the explicit
  // environment is dispatched last but listed second.
  const json expected = json::array({{{"label", "Apply project dependencies"}, {"count", 1}},
                                     {{"label", "Prepare explicit local plugin environment"}, {"count", 1}},
                                     {{"label", "Prepare project dependencies"}, {"count", 1}},
                                     {{"label", "Prepare project packages"}, {"count", 1}}});
  EXPECT_EQ(active_when(expected), expected);
  // Must come before the get() calls below, which would otherwise wait for work that the held pool
  // cannot start.
  release.set_value();
  // The outcomes do not matter here. Waiting for each call makes sure that its activity is over
  // before the status is read again.
  for (auto& p : pending) p.get();
  EXPECT_EQ(status()["active"], json::array());
}

}  // namespace
}  // namespace qel::desktop::testing
