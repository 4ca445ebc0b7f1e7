// Every way `engine_launch` refuses, as the page receives it: one table of situations,
// each with its own code and text, through the real dispatcher over a real build, a
// real project with plugin requirements and real locks.
#include <sys/file.h>

#include <functional>

#include "commands_fixture.hpp"
#include "fake_build.hpp"
#include "manager_fixture.hpp"
#include "plugin_project.hpp"
#include "qel/core/project/manifest.hpp"

namespace qel::desktop::testing {
namespace {

using core::engine::test::ForeignLock;
using core::engine::test::write_mode;
namespace plugins = core::project_plugins::test;

// Registers one build holding all five tools beside a project with plugin requirements. The tests
// then disturb one condition at a time, so a refusal can be traced to that condition.
class LaunchRefusals : public CommandsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because registering the engine goes through the application it
    // prepares; the build must exist on disk before it is registered.
    CommandsTest::SetUp();
    make_build(p_.bin, {Tool::Editor, Tool::Player, Tool::Inspector, Tool::Mcp, Tool::Fileserve});
    id_ = register_engine(fs::canonical(p_.bin));
  }

  // Only builds the arguments and starts nothing. An `id` of 0 stands for the fixture's own
  // engine, so the table passes 99 to reach an unknown row; without a project the key is left out
  // altogether.
  json launch(std::string_view tool, std::optional<fs::path> project = std::nullopt, std::int64_t id = 0) {
    json args{{"id", id ? id : id_}, {"tool", tool}};
    if (project) args["project"] = project->string();
    return args;
  }

  plugins::PluginProject p_;
  std::int64_t id_ = 0;
};

TEST_F(LaunchRefusals, EachRefusalReachesThePageWithItsOwnCodeAndText) {
  const fs::path project = p_.project;
  const fs::path plain = home_ / "Plain";
  // A valid project, so that the Inspector case is refused for having a project at all and not for
  // a fault in its manifest.
  make_project(plain, uuid_for(7));
  const fs::path broken = home_ / "Broken";
  fs::create_directories(broken);
  write_file(broken / "qelProject", "Project { this is not a manifest");
  // The expected text comes from the manifest reader itself, so the table checks that a launch
  // passes that error on unchanged, without fixing its wording here.
  const std::string broken_text = core::project::read(broken / "qelProject").error().display();
  const std::string trusted_lock =
      plugins::lock_for(p_.index, plugins::requirements_json(), distribution::Provenance::TrustedTuf);
  // Kept so that the row which swaps in `trusted_lock` can put the same content back; the later
  // rows rely on the original lock.
  const std::string local_lock = read_file(p_.lock);
  const fs::path gone = home_ / "gone-engine";
  const std::int64_t gone_id = register_engine(make_engine("gone", "5.4.0"));
  // Renamed only after registration, which leaves a row that points at a directory no longer
  // there.
  fs::rename(fs::canonical(home_ / "engines-src" / "gone"), gone);

  struct Case {
    const char* situation;
    json args;
    const char* code;
    // A `std::string`, because some of the expected texts are put together at run time, such as
    // the one naming the lock's path.
    std::string message;
    std::function<void()> arrange = [] {};
    std::function<void()> restore = [] {};
  };
  // Declared ahead of the table because its lambdas capture them by reference: `arrange` fills the
  // optional to take the activity or the lock, and `restore` resets it to let go.
  std::optional<lifecycle::Activity> update;
  std::optional<ForeignLock> removal;
  // Rows share one home, so each `restore` must undo its `arrange`. Two rows are finely tuned: a
  // single trailing space leaves the requirements equal as JSON but already makes the lock stale,
  // and the `qelMCP` text file keeps mode 0755 so that it passes the executable check and fails
  // only when the system tries to start it.
  const Case cases[] = {
      {"an application update runs", launch("editor"), "lifecycle",
       "Launcher is exiting or applying an application update",
       [&] { update.emplace(*shell_.state->lifecycle().begin_exclusive("Apply Launcher update")); },
       [&] { update.reset(); }},
      {"a removal holds the engine lease", launch("editor"), "busy",
       "Resource temporarily unavailable (held by the removal of this installation)",
       [&] { removal.emplace(app_->paths().data / "engine-leases" / (std::to_string(id_) + ".lock"), LOCK_EX); },
       [&] { removal.reset(); }},
      {"no registry row", launch("editor", std::nullopt, 99), "storage", kRowNotFound},
      {"the build directory has gone", launch("editor", std::nullopt, gone_id), "not_found",
       "No such file or directory"},
      {"the project path does not exist", launch("editor", home_ / "Nowhere"), "not_found",
       "No such file or directory"},
      {"the tool is missing", launch("fileserve"), "invalid_input",
       "Requested executable is missing or not executable",
       [&] { fs::rename(p_.bin / "qelFileserve", p_.root / "qelFileserve"); },
       [&] { fs::rename(p_.root / "qelFileserve", p_.bin / "qelFileserve"); }},
      {"the tool is not executable", launch("inspector"), "invalid_input",
       "Requested executable is missing or not executable",
       [&] { fs::permissions(p_.bin / "qelInspector", fs::perms::owner_read | fs::perms::owner_write); },
       [&] { fs::permissions(p_.bin / "qelInspector", static_cast<fs::perms>(0755)); }},
      {"the Player without a project", launch("player"), "invalid_input", "Player requires a project directory"},
      {"a project with the Inspector", launch("inspector", plain), "invalid_input",
       "Project arguments are supported only by Editor and Player"},
      {"a folder without a manifest", launch("editor", home_), "invalid_input",
       "Expected an existing qelProject manifest or its directory"},
      {"a manifest that does not parse", launch("editor", broken), "invalid_input", broken_text},
      {"the local environment was never prepared", launch("editor", project), "invalid_input",
       "prepare the exact local plugin environment before launch"},
      {"the locked packages were never restored", launch("player", project), "invalid_input",
       "restore the locked packages for this project before launch",
       [&] { write_file(p_.lock, trusted_lock); }, [&] { write_file(p_.lock, local_lock); }},
      {"the lock is older than the requirements", launch("editor", project), "invalid_input",
       "stale plugin lockfile",
       [&] { write_file(p_.requirements, plugins::requirements_json() + " "); },
       [&] { write_file(p_.requirements, plugins::requirements_json()); }},
      {"the lock is missing", launch("editor", project), "invalid_input",
       "the plugin lock " + p_.lock.string() +
           " does not exist; resolve this project's plugin packages before launch",
       [&] { fs::rename(p_.lock, p_.root / "lock"); }, [&] { fs::rename(p_.root / "lock", p_.lock); }},
      {"the executable cannot be started", launch("mcp"), "io", "Exec format error",
       [&] { write_mode(p_.bin / "qelMCP", "not a program\n", 0755); },
       [&] { write_mode(p_.bin / "qelMCP", core::engine::test::kToolScript, 0755); }},
  };
  for (const Case& c : cases) {
    c.arrange();
    // Not fatal on purpose of order: a mismatch still lets `restore` run, so one failing row does
    // not spoil those after it.
    EXPECT_EQ(run("engine_launch", c.args), command_error(c.code, c.message)) << c.situation;
    c.restore();
  }
  // None of them left a running process or an activity behind.
  for (const json& process : result("engine_processes")) EXPECT_NE(process["state"], "running") << process;
  // The update row has already released its own activity, so an entry found here would come from a
  // launch that was refused without ending its activity.
  EXPECT_EQ(status()["active"], json::array());
}

// The limit on running processes, the one refusal that needs the others running.
TEST_F(LaunchRefusals, ThirtyTwoRunningProcessesRefuseTheNext) {
  // The sleep is far longer than the launches should take, so the first processes are still
  // running when the last one is requested.
  write_file(p_.bin / "behaviour", "exec sleep 600\n");
  // Fatal at the first launch that is not running, since the limit is reached only with all 32
  // alive, `i` from 0 to 31.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(result("engine_launch", launch("mcp"))["state"], "running") << i;
  // The 33rd request has the same arguments as the 32 that succeeded, so only the number of
  // running processes can explain the refusal.
  EXPECT_EQ(run("engine_launch", launch("mcp")), command_error("invalid_input", "Process limit reached"));
}

}  // namespace
}  // namespace qel::desktop::testing
