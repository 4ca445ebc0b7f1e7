// Crash safety of the installation journal, for real: a child process installs a
// release and is killed with SIGKILL at each step between writing its journal row
// and returning; recovery then runs in another fresh process, and the tree and the
// database must agree.
#include <gtest/gtest.h>

#include "../support/crash_harness.hpp"
#include "install_fixture.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "tuf_fixtures.hpp"

namespace qel::core::install_test {
namespace {

using distribution::testing::TempDir;
namespace crash = qel::core::testing::crash;

std::vector<std::string> result_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1)
    if (output.compare(at, 7, R"({"id":")") == 0) lines.push_back(output.substr(at, end - at));
  return lines;
}

// Every row settled, a tree exactly for each completed row, each of them registered
// and verifying clean, and the lock free again.
void expect_consistent(const fs::path& home) {
  auto app = open_home(home);
  ASSERT_TRUE(app) << app.error();
  const auto registered = *storage::installations::list(app->store());
  std::size_t completed = 0;
  const auto rows = *storage::installation_jobs::list(app->store());
  for (const storage::InstallationJob& job : rows) {
    const fs::path tree = app->paths().data / "engines" / job.id;
    EXPECT_NE(job.state, storage::InstallationState::Pending) << job.id;
    if (job.state == storage::InstallationState::Completed) {
      ++completed;
      ASSERT_TRUE(job.registry_id);
      auto verified = maintenance::verify_managed(*app, *job.registry_id);
      ASSERT_TRUE(verified) << verified.error().display();
      EXPECT_TRUE(verified->clean) << base::record::compact(*verified);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(tree))) << job.id;
    }
  }
  EXPECT_EQ(registered.size(), completed);
  EXPECT_TRUE(install::installation_lock(app->paths().data));
}

TEST(InstallCrash, RecoveryAfterAKillAtEveryStepLeavesTreeAndDatabaseConsistent) {
  const fs::path scenario = distribution::testing::scenario("engine-releases");
  const auto install_argv = [&](const fs::path& home) {
    return std::vector<std::string>{QEL_INSTALL_DRIVER, "install", home.string(), scenario.string(), "editor"};
  };

  TempDir listing;
  const crash::Outcome full = crash::run(install_argv(listing.path()), "");
  ASSERT_TRUE(full.exited_with(0)) << full.output;
  std::vector<std::string> steps;
  for (const std::string& step : full.steps)
    if (std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(step);
  ASSERT_EQ(steps, (std::vector<std::string>{"journaled", "file extracted", "published", "registered"})) << full.output;
  ASSERT_GE(std::count(full.steps.begin(), full.steps.end(), "file extracted"), 2) << full.output;

  // What recovery must make of the state each kill leaves. The kill during extraction
  // lands after the second file, with the staging directory half full.
  const std::map<std::string, std::string> expected{{"journaled", "interrupted"},
                                                    {"file extracted", "interrupted"},
                                                    {"published", "completed"},
                                                    {"registered", ""}};
  for (const std::string& step : steps) {
    SCOPED_TRACE("killed at " + step);
    TempDir home;
    const bool extracting = step == "file extracted";
    const crash::Outcome killed = crash::run(install_argv(home.path()), extracting ? step + "#2" : step);
    ASSERT_TRUE(killed.stopped) << killed.output;
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL);
    if (extracting) {
      std::size_t staged = 0;
      for (const auto& entry : fs::recursive_directory_iterator(home.path() / "data" / "engines"))
        staged += entry.is_regular_file() && entry.path().string().find("/.qel-stage-") != std::string::npos;
      EXPECT_GE(staged, 2u);
    }

    const crash::Outcome recovered = crash::run({QEL_INSTALL_DRIVER, "recover", home.path().string()}, "");
    ASSERT_TRUE(recovered.exited_with(0)) << recovered.output;
    const auto lines = result_lines(recovered.output);
    if (expected.at(step).empty()) {
      EXPECT_TRUE(lines.empty()) << recovered.output;
    } else {
      ASSERT_EQ(lines.size(), 1u) << recovered.output;
      EXPECT_NE(lines[0].find(R"("state":")" + expected.at(step) + "\""), std::string::npos) << lines[0];
    }
    expect_consistent(home.path());

    // Recovery has settled everything: running it again changes nothing.
    const crash::Outcome again = crash::run({QEL_INSTALL_DRIVER, "recover", home.path().string()}, "");
    EXPECT_TRUE(again.exited_with(0)) << again.output;
    EXPECT_TRUE(result_lines(again.output).empty()) << again.output;

    // The half-extracted staging directory left behind stands in nobody's way.
    if (extracting) {
      const crash::Outcome installed = crash::run(install_argv(home.path()), "");
      ASSERT_TRUE(installed.exited_with(0)) << installed.output;
      expect_consistent(home.path());
    }
  }
}

TEST(InstallCrash, ARecoveryKilledAfterItsFirstRowIsCarriedOnByTheNext) {
  const fs::path scenario = distribution::testing::scenario("engine-releases");
  TempDir home;
  for (int i = 0; i < 2; ++i) {
    const crash::Outcome killed = crash::run(
        {QEL_INSTALL_DRIVER, "install", home.path().string(), scenario.string(), "editor"}, "published");
    ASSERT_TRUE(killed.stopped) << killed.output;
  }
  std::string first;
  {
    auto app = open_home(home.path());
    ASSERT_TRUE(app) << app.error();
    const auto rows = *storage::installation_jobs::list(app->store());
    ASSERT_EQ(rows.size(), 2u);
    first = rows[0].id;  // recovery's order: newest first
  }

  const crash::Outcome halfway = crash::run({QEL_INSTALL_DRIVER, "recover", home.path().string()}, "recovered " + first);
  ASSERT_TRUE(halfway.stopped) << halfway.output;
  const crash::Outcome rest = crash::run({QEL_INSTALL_DRIVER, "recover", home.path().string()}, "");
  ASSERT_TRUE(rest.exited_with(0)) << rest.output;
  const auto lines = result_lines(rest.output);
  ASSERT_EQ(lines.size(), 1u) << rest.output;
  EXPECT_EQ(lines[0].find(first), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("state":"completed","detail":"Registered engine #2")"), std::string::npos) << lines[0];
  expect_consistent(home.path());
}

}  // namespace
}  // namespace qel::core::install_test
