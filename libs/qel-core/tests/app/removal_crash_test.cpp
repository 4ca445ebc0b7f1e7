// Crash safety of the removal journal, for real: a child process runs uninstall,
// restore or purge and is killed with SIGKILL at each of its durable steps; the
// matching removal action then runs in a fresh process and must settle the journal,
// with the tree where the journal says it is.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "../support/crash_harness.hpp"
#include "qel/storage/installations.hpp"
#include "removal_fixture.hpp"

namespace qel::core::removal_test {
namespace {

using distribution::testing::TempDir;
namespace crash = qel::core::testing::crash;

struct Home {
  TempDir dir;
  std::int64_t registry_id = 0;
  std::string id;

  fs::path path() const { return dir.path(); }
  fs::path engines() const { return fs::canonical(dir.path() / "data" / "engines"); }
  crash::Outcome run(const std::string& verb, const std::string& argument, std::string_view step = "") const {
    return crash::run({QEL_REMOVAL_DRIVER, verb, path().string(), argument}, step);
  }
};

// A home with one managed installation, installed by the driver in its own process.
void install_into(Home& home) {
  const crash::Outcome installed = crash::run({QEL_REMOVAL_DRIVER, "install", home.path().string()}, "");
  ASSERT_TRUE(installed.exited_with(0)) << installed.output;
  std::istringstream line(installed.output.substr(installed.output.rfind('\n', installed.output.size() - 2) + 1));
  line >> home.registry_id >> home.id;
  ASSERT_FALSE(home.id.empty()) << installed.output;
}

std::string state_in(const Home& home) {
  auto app = open_home(home.path());
  EXPECT_TRUE(app) << app.error();
  return app ? state_of(*app, home.id) : "";
}

// The one installation is registered again and verifies clean.
void expect_registered_and_clean(const Home& home) {
  auto app = open_home(home.path());
  ASSERT_TRUE(app);
  const auto registered = *storage::installations::list(app->store());
  ASSERT_EQ(registered.size(), 1u);
  auto verified = maintenance::verify_managed(*app, registered[0].id);
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_TRUE(verified->clean) << base::record::compact(*verified);
}

// Runs `verb` once to learn its steps, then, for each report of each step (a step
// passed once per entry is killed at every one of them), a fresh home where the verb
// is killed there; `prepare` brings a fresh home to the verb's starting state and
// `check` judges what recovery made of it.
void kill_at_every_step(const std::string& verb, const std::function<void(Home&)>& prepare,
                        const std::function<std::string(const Home&)>& argument,
                        const std::function<void(const Home&, const std::string& step)>& check) {
  Home listing;
  prepare(listing);
  const crash::Outcome full = listing.run(verb, argument(listing));
  ASSERT_TRUE(full.exited_with(0)) << full.output;
  ASSERT_FALSE(full.steps.empty());
  std::vector<std::string> steps;
  std::map<std::string, int> reports;
  for (const std::string& step : full.steps) steps.push_back(step + "#" + std::to_string(++reports[step]));
  for (const std::string& step : steps) {
    SCOPED_TRACE(verb + " killed at " + step);
    Home home;
    prepare(home);
    const crash::Outcome killed = home.run(verb, argument(home), step);
    ASSERT_TRUE(killed.stopped) << killed.output;
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL);
    check(home, step);
  }
}

TEST(RemovalCrash, UninstallKilledAtEachStepIsCarriedOnByRecover) {
  kill_at_every_step(
      "uninstall", install_into, [](const Home& h) { return std::to_string(h.registry_id); },
      [](const Home& home, const std::string&) {
        EXPECT_EQ(state_in(home), "pending");
        const crash::Outcome recovered = home.run("recover", home.id);
        ASSERT_TRUE(recovered.exited_with(0)) << recovered.output;
        EXPECT_EQ(state_in(home), "quarantined");
        EXPECT_FALSE(fs::exists(home.engines() / home.id));
        EXPECT_TRUE(fs::is_directory(home.engines() / (".qel-removed-" + home.id)));
        // And the quarantine restores cleanly.
        const crash::Outcome restored = home.run("restore", home.id);
        ASSERT_TRUE(restored.exited_with(0)) << restored.output;
        expect_registered_and_clean(home);
      });
}

TEST(RemovalCrash, RestoreKilledAtEachStepIsCarriedOnByRestore) {
  kill_at_every_step(
      "restore",
      [](Home& home) {
        install_into(home);
        ASSERT_TRUE(home.run("uninstall", std::to_string(home.registry_id)).exited_with(0));
      },
      [](const Home& h) { return h.id; },
      [](const Home& home, const std::string&) {
        EXPECT_EQ(state_in(home), "restoring");
        const crash::Outcome again = home.run("restore", home.id);
        ASSERT_TRUE(again.exited_with(0)) << again.output;
        EXPECT_EQ(state_in(home), "restored");
        EXPECT_TRUE(fs::is_directory(home.engines() / home.id));
        EXPECT_FALSE(fs::exists(home.engines() / (".qel-removed-" + home.id)));
        expect_registered_and_clean(home);
      });
}

TEST(RemovalCrash, PurgeKilledAtEachStepIsCarriedOnByPurge) {
  kill_at_every_step(
      "purge",
      [](Home& home) {
        install_into(home);
        ASSERT_TRUE(home.run("uninstall", std::to_string(home.registry_id)).exited_with(0));
      },
      [](const Home& h) { return h.id; },
      [](const Home& home, const std::string&) {
        EXPECT_EQ(state_in(home), "purging");
        const crash::Outcome again = home.run("purge", home.id);
        ASSERT_TRUE(again.exited_with(0)) << again.output;
        EXPECT_EQ(state_in(home), "purged");
        EXPECT_TRUE(fs::is_empty(home.engines()));
      });
}

}  // namespace
}  // namespace qel::core::removal_test
