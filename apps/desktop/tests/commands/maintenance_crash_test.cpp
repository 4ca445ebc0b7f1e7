// Crash safety of the maintenance commands: a child process runs uninstall, restore,
// purge, repair or upgrade through the dispatcher and is killed with SIGKILL at a
// durable step; a fresh process then runs the next command (the same action again,
// or `maintenance_recover`), and the home must be consistent: no tree both registered
// and quarantined, no registered installation without its verified tree, no deleted
// file outside the quarantine.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../../../../libs/qel-core/tests/support/crash_harness.hpp"
#include "install_fixture.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "removal_fixture.hpp"
#include "tuf_fixtures.hpp"

namespace qel::desktop::testing {
namespace {

namespace fs = std::filesystem;
namespace crash = core::testing::crash;
using distribution::testing::TempDir;
using json = ::nlohmann::json;


// One fixed home that every run uses (the database stores absolute paths), reset
// from a template before each kill.
class MaintenanceCrash : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path engines() const { return home() / "data" / "engines"; }
  fs::path quarantine() const { return engines() / (".qel-removed-" + uuid_); }
  fs::path sentinel() const { return home() / "data" / "keep.txt"; }

  crash::Outcome drive(const std::string& command, const json& args, std::string_view step = "") const {
    return crash::run({QEL_MAINTENANCE_DRIVER, home().string(), command, args.dump()}, step);
  }
  // The answer line of a run that finished.
  static std::string answer(const crash::Outcome& outcome) {
    std::istringstream lines(outcome.output);
    std::string line, last;
    while (std::getline(lines, line))
      if (line.starts_with("ok ") || line.starts_with("rejected ")) last = line;
    return last;
  }

  // Installs 1.4.2 in the home, runs `prepare` commands, and keeps it as the template.
  void make_template(const std::vector<std::pair<std::string, json>>& prepare) {
    const crash::Outcome installed = crash::run({QEL_MAINTENANCE_DRIVER, home().string(), "install"}, "");
    ASSERT_TRUE(installed.exited_with(0)) << installed.output;
    std::istringstream line(installed.output.substr(installed.output.rfind('\n', installed.output.size() - 2) + 1));
    line >> id_ >> uuid_;
    ASSERT_FALSE(uuid_.empty()) << installed.output;
    distribution::testing::write_file(sentinel(), "outside every tree");
    for (const auto& [command, args] : prepare) {
      const crash::Outcome ran = drive(command, resolve(args));
      ASSERT_EQ(answer(ran), "ok null") << ran.output;
    }
    fs::copy(home(), dir_.path() / "template", fs::copy_options::recursive);
  }
  void reset() {
    fs::remove_all(home());
    fs::copy(dir_.path() / "template", home(), fs::copy_options::recursive);
  }
  // "$id" and "$uuid" in an argument object stand for the template's installation.
  json resolve(json args) const {
    for (auto& [key, value] : args.items()) {
      if (value == "$id") value = id_;
      if (value == "$uuid") value = uuid_;
    }
    return args;
  }

  // Runs `command` once to learn its steps, then for each of `pick` of them (all when
  // empty) kills it there in a fresh copy of the template, runs `next` and checks.
  void kill_at_steps(const std::string& command, const json& args, const std::vector<std::string>& pick,
                     const std::function<void(const std::string& step)>& next,
                     const std::function<void(const std::string& step)>& check) {
    reset();
    const crash::Outcome full = drive(command, resolve(args));
    ASSERT_TRUE(answer(full).starts_with("ok ")) << full.output;
    std::vector<std::string> steps;
    std::map<std::string, int> seen;
    for (const std::string& step : full.steps) steps.push_back(step + "#" + std::to_string(++seen[step]));
    ASSERT_FALSE(steps.empty());
    std::vector<std::string> chosen = pick.empty() ? steps : pick;
    for (std::string step : chosen) {
      if (step == "last") step = steps.back();
      SCOPED_TRACE(command + " killed at " + step);
      ASSERT_NE(std::find(steps.begin(), steps.end(), step), steps.end()) << "not a step: " << step;
      reset();
      const crash::Outcome killed = drive(command, resolve(args), step);
      ASSERT_TRUE(killed.stopped) << killed.output;
      ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL);
      next(step);
      check(step);
      if (HasFatalFailure()) return;
    }
  }

  void run_next(const std::string& command, const json& args) {
    const crash::Outcome ran = drive(command, resolve(args));
    EXPECT_TRUE(answer(ran).starts_with("ok ")) << ran.output;
  }

  std::string removal_state() {
    auto app = core::install_test::open_home(home());
    EXPECT_TRUE(app) << app.error();
    return app ? core::removal_test::state_of(*app, uuid_) : "";
  }

  // Every registration verifies clean against its journal and none has its tree in
  // quarantine as well; every installation tree below "engines" is registered; no
  // journal row is left pending; the file outside every tree is still there.
  void expect_consistent(std::size_t registrations) {
    auto app = core::install_test::open_home(home());
    ASSERT_TRUE(app) << app.error();
    const auto rows = *storage::installations::list(app->store());
    EXPECT_EQ(rows.size(), registrations);
    std::set<std::string> registered;
    for (const auto& row : rows) {
      auto verified = core::maintenance::verify_managed(*app, row.id);
      ASSERT_TRUE(verified) << verified.error().display();
      EXPECT_TRUE(verified->clean) << qel::base::record::compact(*verified);
      registered.insert(verified->installation_uuid);
      EXPECT_FALSE(fs::exists(engines() / (".qel-removed-" + verified->installation_uuid)));
    }
    for (const auto& entry : fs::directory_iterator(engines())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) continue;  // quarantines and preserved staging
      EXPECT_TRUE(registered.contains(name)) << "unregistered tree " << name;
    }
    const auto jobs = storage::installation_jobs::list(app->store());
    ASSERT_TRUE(jobs);
    for (const auto& job : *jobs)
      EXPECT_NE(base::record::spelling(job.state), "pending") << job.id;
    EXPECT_EQ(distribution::testing::read_file(sentinel()), "outside every tree");
  }

  TempDir dir_;
  std::int64_t id_ = 0;
  std::string uuid_;
};

const json kUninstall = {{"id", "$id"}, {"confirmedClosed", true}};
json removal(std::string_view action) {
  return {{"id", "$uuid"}, {"action", action}, {"confirmedClosed", true}, {"confirmedPermanent", true}};
}

TEST_F(MaintenanceCrash, UninstallThenRecover) {
  make_template({});
  kill_at_steps(
      "maintenance_uninstall", kUninstall, {},
      [&](const std::string&) {
        if (removal_state() == "(none)")
          run_next("maintenance_uninstall", kUninstall);
        else
          run_next("maintenance_removal", removal("recover"));
      },
      [&](const std::string&) {
        EXPECT_EQ(removal_state(), "quarantined");
        EXPECT_FALSE(fs::exists(engines() / uuid_));
        EXPECT_TRUE(fs::exists(quarantine() / "bin" / "qelEditor"));
        expect_consistent(0);
      });
}

TEST_F(MaintenanceCrash, RestoreCarriesOn) {
  make_template({{"maintenance_uninstall", kUninstall}});
  kill_at_steps(
      "maintenance_removal", removal("restore"), {},
      [&](const std::string&) { run_next("maintenance_removal", removal("restore")); },
      [&](const std::string&) {
        EXPECT_EQ(removal_state(), "restored");
        EXPECT_FALSE(fs::exists(quarantine()));
        expect_consistent(1);
      });
}

TEST_F(MaintenanceCrash, PurgeCarriesOn) {
  make_template({{"maintenance_uninstall", kUninstall}});
  kill_at_steps(
      "maintenance_removal", removal("purge"), {"purge journaled#1", "purge entry deleted#1", "purge entry deleted#7", "last"},
      [&](const std::string&) { run_next("maintenance_removal", removal("purge")); },
      [&](const std::string&) {
        EXPECT_EQ(removal_state(), "purged");
        EXPECT_FALSE(fs::exists(quarantine()));
        expect_consistent(0);
      });
}

TEST_F(MaintenanceCrash, RepairAndUpgradeAreRecovered) {
  make_template({});
  const auto scenario = distribution::testing::scenario("maintenance-releases");
  const json source = {{"repository", {{"kind", "local"}, {"path", (scenario / "repo-1").string()}}},
                       {"trusted_root", (scenario / "root.json").string()},
                       {"channel", "stable"}};
  std::string digest;
  {
    auto app = core::install_test::open_home(home());
    ASSERT_TRUE(app);
    auto provider = core::install_test::open_repository(*app, scenario);
    ASSERT_TRUE(provider) << provider.error().display();
    const auto catalog = provider->catalog(distribution::model::Channel::Stable);
    ASSERT_TRUE(catalog);
    for (const auto& entry : catalog->releases)
      if (entry.release_id == "qel-1.4.3-linux") digest = entry.manifest.sha256;
  }
  ASSERT_FALSE(digest.empty());
  for (const json& replacement :
       {json{{"kind", "repair"}}, json{{"kind", "upgrade"}, {"release_id", "qel-1.4.3-linux"}, {"expected_sha256", digest}}}) {
    SCOPED_TRACE(replacement.dump());
    const json args = {{"id", "$id"}, {"source", source}, {"replacement", replacement},
                       {"maximumInstalledBytes", 1 << 30}, {"progress", {{"__qelChannel", 1}}}};
    kill_at_steps(
        "maintenance_replace", args, {},
        [&](const std::string&) { run_next("maintenance_recover", json::object()); },
        [&](const std::string& step) {
          // Killed once the tree was published, recovery registers it; killed before,
          // only the original stays.
          expect_consistent(step.starts_with("journaled") ? 1 : 2);
        });
  }
}

}  // namespace
}  // namespace qel::desktop::testing
