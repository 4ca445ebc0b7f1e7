// The project registry commands and project_open over real manifests and fake builds.
#include "commands_fixture.hpp"
#include "qel/core/project/packages.hpp"

namespace qel::desktop::testing {
namespace {

using Projects = CommandsTest;

// EXPECT does not stop the test, so an empty list gives a null value here where indexing it would
// be undefined. The caller's own checks then go on, with the wrong size already recorded as a
// failure.
json only_entry(const json& list) {
  EXPECT_EQ(list.size(), 1u) << list;
  return list.empty() ? json() : list[0];
}

// Takes one project through its whole registered life. Each step starts from the row and the files
// the previous one left, so steps cannot be moved or removed on their own.
TEST_F(Projects, RegistryJourney) {
  const std::string id = uuid_for(1);
  const fs::path manifest = make_project(home_ / "Game", id, "Game");
  const std::int64_t engine = register_engine(make_engine("engine", "1.4.0"));

  EXPECT_EQ(result("project_list"), json::array());
  EXPECT_EQ(run("project_import", {{"path", (home_ / "Game").string()}}), ok("null"));
  json entry = only_entry(result("project_list"));
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["manifest_path"], manifest.string());
  EXPECT_EQ(entry["name"], "Game");
  EXPECT_EQ(entry["engine_version"], "1.4.0");
  // A suitable engine is already registered, but importing a project does not pin it to one.
  EXPECT_EQ(entry["installation_id"], nullptr);
  EXPECT_EQ(entry["favorite"], false);
  EXPECT_EQ(entry["last_launched"], nullptr);
  EXPECT_EQ(entry["manifest"]["id"], id);
  EXPECT_EQ(entry["diagnostic"], nullptr);
  const Answer raw = run("project_list");
  // Checked on the raw text because access by key does not show the order of the keys.
  EXPECT_EQ(raw.json.find(R"([{"id":")" + id + R"(","manifest_path":)"), 0u) << raw.json;

  // Pin and favourite survive a re-import, which refreshes the name from the file.
  EXPECT_EQ(run("project_pin", {{"id", id}, {"installation", engine}}), ok("null"));
  EXPECT_EQ(run("project_favorite", {{"id", id}, {"favorite", true}}), ok("null"));
  // Rewrites the manifest in place under the same id. The import then names the file itself where
  // the first one named the folder; both forms are accepted and lead to the same row.
  make_project(home_ / "Game", id, "Renamed");
  EXPECT_EQ(run("project_import", {{"path", manifest.string()}}), ok("null"));
  entry = only_entry(result("project_list"));
  EXPECT_EQ(entry["name"], "Renamed");
  EXPECT_EQ(entry["installation_id"], engine);
  EXPECT_EQ(entry["favorite"], true);

  // A copy elsewhere is refused; once the original is gone it is a relocation.
  fs::copy(home_ / "Game", home_ / "Moved", fs::copy_options::recursive);
  // The copy carries the same UUID as the registered project. While both exist, neither import nor
  // relocation may decide which of them is the real one.
  EXPECT_EQ(run("project_import", {{"path", (home_ / "Moved").string()}}),
            command_error("invalid_input",
                          "Project UUID already registered at another path; use Relocate if it was moved"));
  EXPECT_EQ(run("project_relocate", {{"id", id}, {"path", (home_ / "Moved").string()}}),
            command_error("invalid_input", "Original manifest still exists; refusing to replace it with a duplicate"));
  fs::remove_all(home_ / "Game");
  // The row outlives its file. The entry is still listed, with a null manifest and a diagnostic in
  // its place.
  entry = only_entry(result("project_list"));
  EXPECT_EQ(entry["manifest"], nullptr);
  EXPECT_TRUE(entry["diagnostic"].is_string()) << "a vanished manifest is listed with the reader's text";
  make_project(home_ / "Other", uuid_for(2));
  // The original is gone by now, so only the differing UUID can be the reason for this refusal.
  EXPECT_EQ(run("project_relocate", {{"id", id}, {"path", (home_ / "Other").string()}}),
            command_error("invalid_input", "Relocated project UUID does not match"));
  EXPECT_EQ(run("project_relocate", {{"id", id}, {"path", (home_ / "Moved").string()}}), ok("null"));
  entry = only_entry(result("project_list"));
  // The registry stores the resolved path, so the expected value is resolved as well; a symbolic
  // link in the home directory's path would otherwise make the two differ.
  EXPECT_EQ(entry["manifest_path"], fs::canonical(home_ / "Moved" / "qelProject").string());
  EXPECT_EQ(entry["installation_id"], engine);
  EXPECT_EQ(entry["favorite"], true);
  EXPECT_EQ(entry["diagnostic"], nullptr);

  // An absent and a null installation both unpin; an unknown one is the database's refusal.
  EXPECT_EQ(run("project_pin", {{"id", id}, {"installation", nullptr}}), ok("null"));
  EXPECT_EQ(only_entry(result("project_list"))["installation_id"], nullptr);
  EXPECT_EQ(run("project_pin", {{"id", id}, {"installation", engine}}), ok("null"));
  EXPECT_EQ(run("project_pin", {{"id", id}}), ok("null"));
  EXPECT_EQ(only_entry(result("project_list"))["installation_id"], nullptr);
  // Only the code is compared, since the message is the database's own text.
  const Answer unknown_engine = run("project_pin", {{"id", id}, {"installation", 99}});
  ASSERT_FALSE(unknown_engine.ok);
  EXPECT_EQ(json::parse(unknown_engine.json)["code"], "storage");

  // Unregistering the engine clears a pin.
  EXPECT_EQ(run("project_pin", {{"id", id}, {"installation", engine}}), ok("null"));
  // The pin is set again just before this, so the null afterwards is the work of the
  // unregistration and not left over from the earlier unpinning.
  EXPECT_EQ(run("engine_unregister", {{"id", engine}}), ok("null"));
  EXPECT_EQ(only_entry(result("project_list"))["installation_id"], nullptr);

  EXPECT_EQ(run("project_forget", {{"id", id}}), ok("null"));
  EXPECT_EQ(result("project_list"), json::array());
  EXPECT_TRUE(fs::exists(home_ / "Moved" / "qelProject")) << "forgetting leaves the files";
  // The moved folder still exists with the right UUID, so even the relocation has valid input; the
  // missing row alone decides each answer.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"project_forget", {{"id", id}}},
           {"project_favorite", {{"id", id}, {"favorite", false}}},
           {"project_pin", {{"id", id}, {"installation", nullptr}}},
           {"project_relocate", {{"id", id}, {"path", (home_ / "Moved").string()}}}})
    EXPECT_EQ(run(name, args), command_error("storage", kRowNotFound)) << name;
}

// Covers what is refused before a row is written: paths that hold no project, and arguments of the
// wrong type or absent.
TEST_F(Projects, ImportRefusalsAndArguments) {
  write_file(home_ / "notes.txt", "x");
  fs::create_directories(home_ / "Empty");
  // The file exists but is not named qelProject, so it is refused by what was selected and not as
  // missing.
  EXPECT_EQ(run("project_import", {{"path", (home_ / "notes.txt").string()}}),
            command_error("invalid_input", "Select a qelProject file or its directory"));
  const Answer missing = run("project_import", {{"path", (home_ / "Nowhere").string()}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(json::parse(missing.json)["code"], "not_found");
  // The system's text names the path it failed on.
  EXPECT_EQ(missing, command_error("not_found", "No such file or directory: " + (home_ / "Nowhere").string()));
  EXPECT_EQ(result("project_list"), json::array());

  // No project with this id is registered, yet the answer is about the argument: the types are
  // read before any row is looked up. Only the prefix is compared, not the explanation that
  // follows it.
  EXPECT_EQ(run("project_favorite", {{"id", uuid_for(1)}, {"favorite", "yes"}}).json.find(
                "\"invalid args `favorite` for command `project_favorite`: "),
            0u);
  EXPECT_EQ(run("project_pin", {{"id", uuid_for(1)}, {"installation", "1"}}).json.find(
                "\"invalid args `installation` for command `project_pin`: "),
            0u);
  EXPECT_EQ(run("project_relocate", {{"path", "x"}}),
            argument_error("invalid args `id` for command `project_relocate`: command project_relocate missing "
                           "required key id"));
}

// Prepares one import and one relocation that would both succeed, so the lease is the only
// possible reason for their refusal. The same two calls go through at the end, which confirms it.
TEST_F(Projects, RegistrationNeverOverlapsStoreMaintenance) {
  const std::string id = uuid_for(1);
  make_project(home_ / "Game", id);
  ASSERT_EQ(run("project_import", {{"path", (home_ / "Game").string()}}), ok("null"));
  make_project(home_ / "Second", uuid_for(2));
  // The copy must be made before the original is deleted. The relocation is then valid, as the
  // registered manifest is gone and the UUID matches.
  fs::copy(home_ / "Game", home_ / "Moved", fs::copy_options::recursive);
  fs::remove_all(home_ / "Game");

  // A maintenance of the package store holds its operation lease exclusively.
  auto store = core::project_packages::package_store(app_->paths().data);
  ASSERT_TRUE(store) << store.error().display();
  {
    // The lease lasts until the end of this block. The commands must answer "busy" at once, since
    // the test holds the lease and would never release it while waiting for them.
    auto maintenance = store->operation_lease(true);
    ASSERT_TRUE(maintenance) << maintenance.error().display();
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"project_import", {{"path", (home_ / "Second").string()}}},
             {"project_relocate", {{"id", id}, {"path", (home_ / "Moved").string()}}}}) {
      const Answer answer = run(name, args);
      ASSERT_FALSE(answer.ok) << name;
      const json error = json::parse(answer.json);
      EXPECT_EQ(error["code"], "busy") << name << ": " << answer.json;
      EXPECT_EQ(error["message"].get<std::string>().rfind("distribution I/O: ", 0), 0u) << answer.json;
    }
    const json listed = result("project_list");
    ASSERT_EQ(listed.size(), 1u) << "nothing was registered";
    // Only the home directory is resolved, because the "Game" folder has been deleted and
    // fs::canonical throws for a path that does not exist.
    EXPECT_EQ(listed[0]["manifest_path"], (fs::canonical(home_) / "Game" / "qelProject").string());
  }
  // Once it ended, both go through.
  EXPECT_EQ(run("project_import", {{"path", (home_ / "Second").string()}}), ok("null"));
  EXPECT_EQ(run("project_relocate", {{"id", id}, {"path", (home_ / "Moved").string()}}), ok("null"));
  EXPECT_EQ(result("project_list").size(), 2u);
}

// The tree holds two good projects at different depths, one below node_modules that must be passed
// over, and one unreadable manifest.
TEST_F(Projects, DiscoverListsWithoutRegistering) {
  make_project(home_ / "Work" / "b", uuid_for(2));
  make_project(home_ / "Work" / "a" / "deeper", uuid_for(1));
  make_project(home_ / "Work" / "node_modules" / "hidden", uuid_for(3));
  fs::create_directories(home_ / "Work" / "broken");
  write_file(home_ / "Work" / "broken" / "qelProject", "not a manifest");

  const json found = result("project_discover", {{"path", (home_ / "Work").string()}});
  ASSERT_EQ(found["projects"].size(), 2u) << found;
  // "b" was created first but is listed second, so the order of the answer does not follow
  // creation.
  EXPECT_EQ(found["projects"][0]["id"], uuid_for(1));
  EXPECT_EQ(found["projects"][1]["id"], uuid_for(2));
  // A broken manifest costs only its own entry: it becomes a diagnostic that starts with its
  // folder, and the other projects are still found.
  ASSERT_EQ(found["diagnostics"].size(), 1u) << found;
  EXPECT_EQ(found["diagnostics"][0].get<std::string>().rfind((home_ / "Work" / "broken").string() + ": ", 0), 0u);
  EXPECT_EQ(result("project_list"), json::array());

  // A starting folder that does not exist is an error of the whole call, unlike a bad project
  // found below it.
  const Answer missing = run("project_discover", {{"path", (home_ / "Nowhere").string()}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(json::parse(missing.json)["code"], "not_found");
  EXPECT_EQ(missing, command_error("not_found", "No such file or directory: " + (home_ / "Nowhere").string()));
}

// A project below a folder whose name is not UTF-8 cannot be registered, and must not
// hide the others: discovery answers, naming that folder in its diagnostics with the
// invalid bytes replaced.
TEST_F(Projects, AFolderNameThatIsNotUtf8IsADiagnosticNotARefusalOfTheWholeAnswer) {
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but the name ends right after it, so the
  // name is invalid. The answer shows one U+FFFD in its place.
  make_project(home_ / "Odd" / "caf\xe9", uuid_for(4));
  make_project(home_ / "Odd" / "plain", uuid_for(5));

  const json found = result("project_discover", {{"path", (home_ / "Odd").string()}});
  ASSERT_EQ(found["projects"].size(), 1u) << found;
  EXPECT_EQ(found["projects"][0]["id"], uuid_for(5));
  ASSERT_EQ(found["diagnostics"].size(), 1u) << found;
  EXPECT_EQ(found["diagnostics"][0].get<std::string>(),
            (home_ / "Odd").string() + "/caf\uFFFD: Project path is not Unicode");
  // Nothing was registered on the way.
  EXPECT_EQ(result("project_list"), json::array());
}

// Starts with one imported project and no engine at all. Each test registers the builds it needs,
// because their versions and their order decide what is chosen.
class ProjectOpen : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    id_ = uuid_for(7);
    manifest_ = make_project(home_ / "Game", id_);  // engine version 1.4.0
    ASSERT_EQ(run("project_import", {{"path", manifest_.string()}}), ok("null"));
  }

  // A null installation leaves the choice to the command: the pin if there is one, otherwise a
  // compatible build of known version.
  json open(json installation, std::string tool, bool allow_unknown) {
    return {{"id", id_}, {"installation", installation}, {"tool", tool}, {"allowUnknown", allow_unknown}};
  }

  std::string id_;
  fs::path manifest_;
};

// The project is of version 1.4.0. Of the builds here 1.5.0 is accepted and 1.3.9 is refused as
// too old, while the one without a version needs an acknowledgement. The 2.0.0 build in the next
// test is refused too, so newer is not enough.
TEST_F(ProjectOpen, ChoosesTheInstallationAndRecordsTheLaunch) {
  const std::int64_t unknown = register_engine(make_engine("unknown", ""));  // the default
  const std::int64_t newer = register_engine(make_engine("newer", "1.5.0"));
  const std::int64_t older = register_engine(make_engine("older", "1.3.9"));
  // A second project that is never launched, needed to show below that a launch changes the order
  // of the list.
  make_project(home_ / "Recent", uuid_for(8));
  ASSERT_EQ(run("project_import", {{"path", (home_ / "Recent").string()}}), ok("null"));

  // The automatic choice passes over the default of unknown version.
  const json process = result("project_open", open(nullptr, "editor", false));
  EXPECT_EQ(process["installation_id"], newer);
  EXPECT_EQ(process["tool"], "editor");
  EXPECT_EQ(process["state"], "running");
  // Waits for the process to end before its log is read, so that the arguments are already
  // written.
  EXPECT_EQ(wait_for_end(process["id"])["state"], "exited");
  // The editor is given the manifest file itself; the player, further down, is given the folder
  // that contains it.
  EXPECT_EQ(arguments_in_log(process["log"]), (std::vector<std::string>{"-project", manifest_.string()}));

  // The opened project now lists before the one never launched.
  const json listed = result("project_list");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], id_);
  EXPECT_TRUE(listed[0]["last_launched"].is_number_integer());
  EXPECT_EQ(listed[1]["last_launched"], nullptr);

  // An explicit choice, checked for its version; an unknown version needs the acknowledgement.
  EXPECT_EQ(run("project_open", open(older, "player", false)),
            command_error("invalid_input", "Selected engine source version is incompatible with this project"));
  EXPECT_EQ(run("project_open", open(unknown, "editor", false)),
            command_error("invalid_input", "Engine version is unknown; explicitly acknowledge before launching"));
  // The acknowledgement lets the unknown version pass. It does not help a build whose version is
  // known to be incompatible, as the refusals below show.
  const json acknowledged = result("project_open", open(unknown, "player", true));
  EXPECT_EQ(acknowledged["installation_id"], unknown);
  EXPECT_EQ(arguments_in_log(wait_for_end(acknowledged["id"])["log"]),
            (std::vector<std::string>{"-project", manifest_.parent_path().string()}));

  // The pin is used without an argument, and an argument does not move the pin.
  EXPECT_EQ(run("project_pin", {{"id", id_}, {"installation", unknown}}), ok("null"));
  // The pin is binding: the command asks for the acknowledgement and does not fall back to the
  // compatible 1.5.0 build.
  EXPECT_EQ(run("project_open", open(nullptr, "editor", false)),
            command_error("invalid_input", "Engine version is unknown; explicitly acknowledge before launching"));
  EXPECT_EQ(result("project_open", open(newer, "editor", false))["installation_id"], newer);
  EXPECT_EQ(result("project_list")[0]["installation_id"], unknown);
}

// Each case is built to fail for one reason, with a single build of 2.0.0 registered against a
// project of 1.4.0. The checks at the end show that none of them started a process or recorded a
// launch.
TEST_F(ProjectOpen, Refusals) {
  const std::int64_t engine = register_engine(make_engine("engine", "2.0.0"));

  struct Case {
    json args;
    const char* code;
    const char* message;
  };
  // The first case also has no compatible build, yet the answer names the tool, so the tool is
  // checked before an installation is chosen. engine + 1 is an unregistered id, because only one
  // build exists. The last case sets allowUnknown, which does not override a known mismatch.
  const Case cases[] = {
      {open(nullptr, "mcp", false), "invalid_input", "Project launch supports Editor or Player"},
      {{{"id", uuid_for(99)}, {"installation", nullptr}, {"tool", "editor"}, {"allowUnknown", false}}, "storage",
       kRowNotFound},
      {open(nullptr, "editor", false), "invalid_input",
       "No compatible build with known source version; explicitly select an installation to use an unknown version"},
      {open(engine + 1, "editor", false), "invalid_input", "Selected installation is not registered"},
      {open(engine, "editor", true), "invalid_input",
       "Selected engine source version is incompatible with this project"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("project_open", c.args), command_error(c.code, c.message)) << c.args;

  // Leaving out allowUnknown is an error and is not read as false, so a caller has to state it
  // each time.
  EXPECT_EQ(run("project_open", {{"id", id_}, {"tool", "editor"}}),
            argument_error("invalid args `allowUnknown` for command `project_open`: command project_open missing "
                           "required key allowUnknown"));
  EXPECT_EQ(result("engine_processes"), json::array());
  EXPECT_EQ(result("project_list")[0]["last_launched"], nullptr) << "a refused open records nothing";
}

}  // namespace
}  // namespace qel::desktop::testing
