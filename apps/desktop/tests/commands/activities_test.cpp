// The lifecycle activities of the commands: held while the work runs, ended on
// success and on failure, refused once the launcher is exiting.
#include <future>

#include "commands_fixture.hpp"

namespace qel::desktop::testing {
namespace {

using Activities = CommandsTest;

TEST_F(Activities, LabelsAreListedWhileTheWorkRunsAndBlockQuitting) {
  const fs::path bin = make_engine("engine", "1.4.0");
  const std::int64_t first = register_engine(bin);
  const std::int64_t second = register_engine(make_engine("second", "1.4.0"));
  const std::string id = uuid_for(1);
  make_project(home_ / "Game", id);
  ASSERT_EQ(run("project_import", {{"path", (home_ / "Game").string()}}), ok("null"));
  write_file(bin / "behaviour", "exit 0\n");

  // Occupy every thread of the application's blocking pool, so that each command
  // below waits inside its activity for its file-system work.
  std::promise<void> release = hold_blocking_pool();

  const std::vector<std::pair<std::string, json>> calls{
      {"engine_register", {{"path", make_engine("third", "1.4.0").string()}}},
      {"engine_unregister", {{"id", second}}},
      {"engine_launch", {{"id", first}, {"tool", "mcp"}, {"project", nullptr}}},
      {"project_import", {{"path", (home_ / "Game").string()}}},
      {"project_relocate", {{"id", id}, {"path", (home_ / "Game").string()}}},
      {"project_create", {{"installation", first}}},
      {"project_open", {{"id", id}, {"installation", nullptr}, {"tool", "editor"}, {"allowUnknown", false}}},
  };
  std::vector<Pending> pending = dispatch_all(calls);

  const json expected = json::array({{{"label", "Import project"}, {"count", 1}},
                                     {{"label", "Register engine"}, {"count", 1}},
                                     {{"label", "Relocate project"}, {"count", 1}},
                                     {{"label", "Start engine process"}, {"count", 1}},
                                     {{"label", "Start project"}, {"count", 1}},
                                     {{"label", "Start project creation"}, {"count", 1}},
                                     {{"label", "Unregister engine"}, {"count", 1}}});
  EXPECT_EQ(active_when(expected), expected);
  EXPECT_EQ(run("lifecycle_quit"), command_error("lifecycle", "Quit blocked while Launcher operations are active"));
  // Commands without an activity are answered meanwhile.
  EXPECT_EQ(run("get_settings"), ok(R"({"theme":"system"})"));

  release.set_value();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Answer answer = pending[i].get();
    // Relocating onto the registered manifest itself is refused. The engine commands
    // take the installation transaction lock without waiting, so those released
    // together may find it held by one another.
    const std::string& name = calls[i].first;
    if (name == "project_relocate")
      EXPECT_EQ(answer,
                command_error("invalid_input", "Original manifest still exists; refusing to replace it with a duplicate"));
    else if (name == "project_import")
      EXPECT_EQ(answer, ok("null"));
    else
      EXPECT_TRUE(answer.ok || json::parse(answer.json)["code"] == "busy") << name << ": " << answer.json;
  }
  EXPECT_EQ(status()["active"], json::array());
  EXPECT_EQ(status()["notice"], nullptr) << "the last activity's end cleared the notice";
}

TEST_F(Activities, FailuresEndTheirActivityAndExitingRefusesEveryOne) {
  const std::int64_t engine = register_engine(make_engine("engine", "1.4.0"));
  const std::string id = uuid_for(1);
  make_project(home_ / "Game", id);
  ASSERT_EQ(run("project_import", {{"path", (home_ / "Game").string()}}), ok("null"));

  // Failing calls leave no activity behind: the quit below is granted.
  EXPECT_FALSE(run("engine_default", {{"id", 99}}).ok);
  EXPECT_FALSE(run("project_forget", {{"id", uuid_for(99)}}).ok);
  EXPECT_FALSE(run("engine_launch", {{"id", engine}, {"tool", "player"}}).ok);
  EXPECT_FALSE(run("project_open", {{"id", id}, {"tool", "mcp"}, {"allowUnknown", true}}).ok);
  EXPECT_EQ(run("lifecycle_quit"), ok("null"));

  const Answer exiting = command_error("lifecycle", "Launcher is exiting or applying an application update");
  const std::vector<std::pair<std::string, json>> calls{
      {"engine_register", {{"path", make_engine("late", "1.4.0").string()}}},
      {"engine_default", {{"id", engine}}},
      {"engine_verify", {{"id", engine}}},
      {"engine_unregister", {{"id", engine}}},
      {"engine_launch", {{"id", engine}, {"tool", "editor"}}},
      {"project_create", {{"installation", engine}}},
      {"project_import", {{"path", make_project(home_ / "Late", uuid_for(2)).string()}}},
      {"project_relocate", {{"id", id}, {"path", (home_ / "Game").string()}}},
      {"project_pin", {{"id", id}, {"installation", engine}}},
      {"project_favorite", {{"id", id}, {"favorite", true}}},
      {"project_forget", {{"id", id}}},
      {"project_open", {{"id", id}, {"tool", "editor"}, {"allowUnknown", false}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), exiting) << name;

  // Nothing changed, and the commands without an activity still answer.
  const json engines = result("engine_list");
  ASSERT_EQ(engines.size(), 1u);
  const json projects = result("project_list");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["favorite"], false);
  EXPECT_EQ(projects[0]["installation_id"], nullptr);
  EXPECT_EQ(result("engine_processes"), json::array());
  EXPECT_TRUE(run("startup_snapshot").ok);
  EXPECT_EQ(run("set_theme", {{"theme", "light"}}), ok(R"({"theme":"light"})"));
}

}  // namespace
}  // namespace qel::desktop::testing
