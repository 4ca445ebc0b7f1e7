// The engine registry and launch commands over fake builds made at test time.
#include "commands_fixture.hpp"

namespace qel::desktop::testing {
namespace {

using Engines = CommandsTest;

// The stages run in one test because each one starts from the rows the previous one left:
// discover, register two builds, move the default, delete a build from disk, then unregister both.
TEST_F(Engines, RegistryJourney) {
  const fs::path first = make_engine("first", "1.4.0");
  const fs::path second = make_engine("second", "2.0.1");
  // The reported `sdk_root` is compared as text with this string, so symlinks in the path of the
  // temporary home have to be resolved first.
  const std::string root = fs::canonical(home_ / "engines-src" / "first").string();

  // Discovery of a source root finds its "Output/Bin" builds.
  const json candidate = {{"binary_dir", first.string()},    {"sdk_root", root},
                          {"source_version", "1.4.0"},       {"configuration", "Dev"},
                          {"tools", {"editor", "player", "inspector", "mcp", "fileserve"}}};
  // Comparing the whole array also catches an extra or repeated candidate, and the empty list that
  // follows shows that discovery registers nothing.
  EXPECT_EQ(result("engine_discover", {{"path", root}}), json::array({candidate}));
  EXPECT_EQ(result("engine_list"), json::array());

  const std::int64_t a = register_engine(first);
  EXPECT_EQ(register_engine(first), a) << "registering again keeps the row";
  const std::int64_t b = register_engine(second);

  json listed = result("engine_list");
  // Fatal on a mismatch, because the checks below index both rows; `a` comes first and `b` second.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (json{{"id", a}, {"binary_dir", first.string()}, {"sdk_root", root}, {"is_default", true},
                             {"managed", false}, {"build", candidate}, {"diagnostic", nullptr}}));
  EXPECT_EQ(listed[1]["is_default"], false) << "the first registration stays the default";
  // The key order of an installation as the page receives it.
  const Answer raw = run("engine_list");
  // Comparing parsed objects says nothing about key order, so the raw text is searched instead; a
  // match at position 0 ties `id` to the very start of the array.
  EXPECT_EQ(raw.json.find(R"([{"id":)"), 0u) << raw.json;
  EXPECT_NE(raw.json.find(R"("is_default":true,"managed":false,"build":{"binary_dir":)"), std::string::npos);

  EXPECT_EQ(run("engine_default", {{"id", b}}), ok("null"));
  // No row has id 99. The refusal must leave the default on `b`, set one line earlier, rather than
  // clear it first and then fail.
  EXPECT_EQ(run("engine_default", {{"id", 99}}), command_error("storage", kRowNotFound));
  listed = result("engine_list");
  EXPECT_EQ(listed[0]["is_default"], false);
  EXPECT_EQ(listed[1]["is_default"], true) << "a failed change keeps the default";

  // A build removed from disk is still listed, with its inspection's error.
  fs::remove_all(first);
  listed = result("engine_list");
  // The row outlives its directory: `build` turns null and `diagnostic` holds a string, whose
  // wording is left open here.
  EXPECT_EQ(listed[0]["build"], nullptr);
  EXPECT_TRUE(listed[0]["diagnostic"].is_string());

  // Row `b` is the default at this point, so removing it forces a new choice. The only row left is
  // `a`, whose directory is already gone, which shows that a missing build does not keep a row
  // from becoming the default.
  EXPECT_EQ(run("engine_unregister", {{"id", b}}), ok("null"));
  listed = result("engine_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], a);
  EXPECT_EQ(listed[0]["is_default"], true) << "the lowest remaining id became the default";
  EXPECT_EQ(run("engine_unregister", {{"id", a}}), ok("null"));
  // Repeating an unregister is an error, unlike repeating a registration, which returns the
  // existing id.
  EXPECT_EQ(run("engine_unregister", {{"id", a}}), command_error("storage", kRowNotFound));
  EXPECT_EQ(result("engine_list"), json::array());
}

TEST_F(Engines, RegistryRefusals) {
  const fs::path empty = home_ / "empty";
  fs::create_directories(empty);
  write_file(home_ / "file", "x");
  const fs::path managed = app_->paths().data / "engines" / "0b1f6e2c-4c56-4d2d-9a7c-2f7f4c3a9e11";
  // The directory holds an Editor, so it cannot be refused for lacking an executable; its place
  // under the data directory's `engines` is what the last case tests.
  make_build(managed, {Tool::Editor});

  struct Case {
    const char* command;
    fs::path path;
    const char* code;
    const char* message;  // null: the operating system's text
  };
  const Case cases[] = {
      {"engine_discover", home_ / "file", "invalid_input", "Select a QEL source root or binary directory"},
      {"engine_discover", empty, "invalid_input",
       "No QEL builds found. Select the actual binary output directory for custom CMake builds."},
      {"engine_discover", home_ / "missing", "not_found", nullptr},
      {"engine_register", empty, "invalid_input", "Directory has no QEL Editor or Player executable"},
      {"engine_register", home_ / "missing", "not_found", nullptr},
      {"engine_register", managed, "invalid_input", "Managed engine directories cannot be registered as external builds"},
  };
  for (const Case& c : cases) {
    const Answer answer = run(c.command, {{"path", c.path.string()}});
    // Fatal, since the lines below read the answer as an error object with `code` and `message`.
    ASSERT_FALSE(answer.ok) << c.command << " " << c.path;
    const json error = json::parse(answer.json);
    EXPECT_EQ(error["code"], c.code) << c.command << " " << c.path << ": " << answer.json;
    if (c.message) {
      EXPECT_EQ(error["message"], c.message) << c.command << " " << c.path;
    }
  }
  // Covers the three refused `engine_register` cases together: none of them left a row behind.
  EXPECT_EQ(result("engine_list"), json::array());

  // An id sent as text fails while the arguments are read. Only the start of the answer is
  // compared, and its first character is the quote of a JSON string, not the brace of an error
  // object.
  EXPECT_EQ(run("engine_default", {{"id", "1"}}).json.find("\"invalid args `id` for command `engine_default`: "), 0u);
  EXPECT_EQ(run("engine_unregister", json::object()),
            argument_error("invalid args `id` for command `engine_unregister`: command engine_unregister missing "
                           "required key id"));
}

TEST_F(Engines, TransactionLockHeldElsewhereIsBusyAtOnce) {
  const fs::path bin = make_engine("held", "1.4.0");
  // Registration has to come before the lock is taken, because `engine_register` is itself one of
  // the commands that answer `busy` below.
  const std::int64_t id = register_engine(bin);
  core::engine::test::ForeignLock held(app_->paths().data / "installation-transactions.lock", LOCK_EX);
  // Without the lock in place the commands below could succeed, and the test would say nothing
  // about contention.
  ASSERT_TRUE(held.acquired());

  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"engine_register", {{"path", make_engine("other", "1.4.0").string()}}},
           {"engine_unregister", {{"id", id}}},
           {"engine_launch", {{"id", id}, {"tool", "editor"}, {"project", nullptr}}},
           {"project_create", {{"installation", id}}}}) {
    const Answer answer = run(name, args);
    ASSERT_FALSE(answer.ok) << name;
    EXPECT_EQ(json::parse(answer.json)["code"], "busy") << name << ": " << answer.json;
  }
  // The one row is the engine registered before the lock, so neither the attempt to add `other`
  // nor the attempt to remove `id` took effect.
  EXPECT_EQ(result("engine_list").size(), 1u) << "nothing was registered or removed";
  EXPECT_EQ(result("engine_processes"), json::array()) << "nothing was started";
}

TEST_F(Engines, LaunchesAreListedAndTheirEndRecorded) {
  const fs::path bin = make_engine("tools", "1.4.0");
  const std::int64_t id = register_engine(bin);
  const fs::path manifest = make_project(home_ / "Project", uuid_for(1));

  // The project is given as a directory here, yet the arguments checked below hold the path of the
  // manifest inside it.
  const json editor = result("engine_launch", {{"id", id}, {"tool", "editor"}, {"project", (home_ / "Project").string()}});
  EXPECT_EQ(editor["installation_id"], id);
  EXPECT_EQ(editor["tool"], "editor");
  EXPECT_EQ(editor["state"], "running");
  EXPECT_TRUE(editor["pid"].is_number_integer());
  EXPECT_EQ(editor["exit_code"], nullptr);
  EXPECT_EQ(editor["error"], nullptr);
  EXPECT_EQ(editor["log"], (app_->paths().logs / ("process-" + editor["id"].get<std::string>() + ".log")).string());

  // The log is filled by the started tool, so its arguments can be read reliably only after the
  // process has ended.
  json ended = wait_for_end(editor["id"]);
  EXPECT_EQ(ended["state"], "exited");
  EXPECT_EQ(ended["exit_code"], 0);
  EXPECT_EQ(arguments_in_log(editor["log"]), (std::vector<std::string>{"-project", manifest.string()}));

  // The Player takes the project's directory; the MCP gateway gets "-gui"; creation
  // starts the Editor with "-createProject".
  const json player = result("engine_launch", {{"id", id}, {"tool", "player"}, {"project", manifest.string()}});
  const json mcp = result("engine_launch", {{"id", id}, {"tool", "mcp"}});
  const json created = result("project_create", {{"installation", id}});
  EXPECT_EQ(created["tool"], "editor");
  for (const json* p : {&player, &mcp, &created}) EXPECT_EQ(wait_for_end((*p)["id"])["state"], "exited");
  // The reverse of the Editor's case: the launch was given the manifest path, and the tool
  // received its parent directory.
  EXPECT_EQ(arguments_in_log(player["log"]), (std::vector<std::string>{"-project", manifest.parent_path().string()}));
  EXPECT_EQ(arguments_in_log(mcp["log"]), (std::vector<std::string>{"-gui"}));
  EXPECT_EQ(arguments_in_log(created["log"]), (std::vector<std::string>{"-createProject"}));

  // A failing tool ends "failed" with its exit code; a killed one without a code.
  write_file(bin / "behaviour", "exit 3\n");
  const json three = result("engine_launch", {{"id", id}, {"tool", "inspector"}});
  ended = wait_for_end(three["id"]);
  EXPECT_EQ(ended["state"], "failed");
  EXPECT_EQ(ended["exit_code"], 3);
  // `exec` replaces the shell with `sleep` under the same pid, so the signal sent to the reported
  // pid ends the sleeper itself and leaves no child behind.
  write_file(bin / "behaviour", "exec sleep 60\n");
  const json sleeper = result("engine_launch", {{"id", id}, {"tool", "fileserve"}});
  ::kill(static_cast<pid_t>(sleeper["pid"].get<std::int64_t>()), SIGKILL);
  ended = wait_for_end(sleeper["id"]);
  EXPECT_EQ(ended["state"], "failed");
  // A process ended by a signal has no exit status, so null is expected here, not a number made
  // from the signal.
  EXPECT_EQ(ended["exit_code"], nullptr);

  // Every start of this run stays listed, ordered by id text.
  const json listed = result("engine_processes");
  // The six are the Editor, the Player, the MCP gateway, the project creation, the Inspector that
  // exits with 3 and the killed file server.
  ASSERT_EQ(listed.size(), 6u);
  for (std::size_t i = 1; i < listed.size(); ++i)
    EXPECT_LT(listed[i - 1]["id"].get<std::string>(), listed[i]["id"].get<std::string>());
}

TEST_F(Engines, LaunchRefusals) {
  const fs::path bin = make_engine("refusals", "1.4.0");
  const std::int64_t id = register_engine(bin);
  make_project(home_ / "Project", uuid_for(2));
  // Removed after registration, so the engine was registered with a full build and only the
  // `fileserve` case meets the missing executable.
  fs::remove(bin / "qelFileserve");
  const std::string project = (home_ / "Project").string();

  struct Case {
    json args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {{{"id", id}, {"tool", "player"}}, "invalid_input", "Player requires a project directory"},
      {{{"id", id}, {"tool", "inspector"}, {"project", project}}, "invalid_input",
       "Project arguments are supported only by Editor and Player"},
      {{{"id", id}, {"tool", "editor"}, {"project", home_.string()}}, "invalid_input",
       "Expected an existing qelProject manifest or its directory"},
      {{{"id", id}, {"tool", "fileserve"}}, "invalid_input", "Requested executable is missing or not executable"},
      {{{"id", 99}, {"tool", "editor"}}, "storage", kRowNotFound},
  };
  // Each row is compared on both code and message, and the arguments are printed to identify the
  // row that fails.
  for (const Case& c : cases) EXPECT_EQ(run("engine_launch", c.args), command_error(c.code, c.message)) << c.args;
  EXPECT_EQ(run("project_create", {{"installation", 99}}), command_error("storage", kRowNotFound));

  // Tool names are case sensitive. A wrong or absent name is refused as an argument error, before
  // any of the launch checks in the table above can answer.
  EXPECT_EQ(run("engine_launch", {{"id", id}, {"tool", "Editor"}}),
            argument_error("invalid args `tool` for command `engine_launch`: unknown variant `Editor`, expected one "
                           "of `editor`, `player`, `inspector`, `mcp`, `fileserve`"));
  EXPECT_EQ(run("engine_launch", {{"id", id}}),
            argument_error("invalid args `tool` for command `engine_launch`: command engine_launch missing required "
                           "key tool"));
  EXPECT_EQ(result("engine_processes"), json::array());
  // A launch that starts logs to `process-<id>.log`. `rfind` with position 0 matches only at the
  // start of the name, so other logs in the directory are allowed.
  for (const auto& entry : fs::directory_iterator(app_->paths().logs))
    EXPECT_NE(entry.path().filename().string().rfind("process-", 0), 0u) << "a refused launch left " << entry.path();
}

}  // namespace
}  // namespace qel::desktop::testing
