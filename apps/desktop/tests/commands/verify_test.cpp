// engine_verify on a managed installation installed from a real signed repository.
#include "commands_fixture.hpp"
#include "install_fixture.hpp"
#include "tuf_fixtures.hpp"

namespace qel::desktop::testing {
namespace {

// Installs the editor component of a release before each test and keeps three facts about it: the
// registry id that the command takes, the root on disk, and the UUID from the manifest.
class Verify : public CommandsTest {
 protected:
  void SetUp() override {
    // The base comes first because the steps below need its app_. A failed ASSERT here ends the
    // setup, and GoogleTest then skips the test body.
    CommandsTest::SetUp();
    auto provider = core::install_test::open_repository(*app_, scenario_);
    ASSERT_TRUE(provider) << provider.error().display();
    const std::vector<std::string> editor{"editor"};
    // The same component list goes to the fetch and to install_verified, so the archives match
    // what is installed.
    auto fetched = core::install_test::fetch_release(*app_, *provider, editor);
    ASSERT_TRUE(fetched) << fetched.error().display();
    auto installed = core::install::install_verified(*app_, fetched->release, editor, fetched->archives, 1 << 30);
    ASSERT_TRUE(installed) << installed.error().display();
    id_ = installed->registry.id;
    root_ = installed->installation.root;
    uuid_ = installed->installation.manifest.installation_id;
  }

  const fs::path scenario_ = distribution::testing::scenario("engine-releases");
  std::int64_t id_ = 0;
  fs::path root_;
  std::string uuid_;
};

// One installation goes through three states in order: intact, with an extra file, without its
// marker. The marker is not put back, so that state has to be last.
TEST_F(Verify, ReportsWhatTheInspectionFound) {
  json verified = result("engine_verify", {{"id", id_}});
  EXPECT_EQ(verified["registry_id"], id_);
  EXPECT_EQ(verified["installation_uuid"], uuid_);
  EXPECT_EQ(verified["release_id"], core::install_test::kRelease);
  EXPECT_EQ(verified["clean"], true);
  EXPECT_EQ(verified["manifest"]["installation_id"], uuid_);
  EXPECT_EQ(verified["report"]["issue_count"], 0);
  EXPECT_EQ(verified["report"]["issues"], json::array());
  // A count above zero shows that the clean result does not come from checking nothing.
  EXPECT_GT(verified["report"]["checked_files"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(verified["error"], nullptr);
  EXPECT_EQ(result("engine_list")[0]["managed"], true);

  // A stray file is an issue naming it; the command still answers with the result.
  write_file(root_ / "stray.txt", "not installed");
  verified = result("engine_verify", {{"id", id_}});
  EXPECT_EQ(verified["clean"], false);
  ASSERT_EQ(verified["report"]["issues"].size(), 1u) << verified;
  EXPECT_EQ(verified["report"]["issues"][0]["path"], "stray.txt");
  // The stray file goes before the next step, so that the missing marker is the only change there.
  fs::remove(root_ / "stray.txt");

  // Without its marker the inspection stops: no manifest, no report, the error's text.
  fs::remove(root_ / "qelInstallation.json");
  verified = result("engine_verify", {{"id", id_}});
  EXPECT_EQ(verified["clean"], false);
  EXPECT_EQ(verified["manifest"], nullptr);
  EXPECT_EQ(verified["report"], nullptr);
  EXPECT_TRUE(verified["error"].is_string()) << verified;
  EXPECT_EQ(result("engine_list").size(), 1u) << "verification changes nothing";
}

TEST_F(Verify, RefusalsBeforeTheInspection) {
  const std::int64_t external = register_engine(make_engine("external", "1.4.0"));
  EXPECT_EQ(run("engine_verify", {{"id", external}}),
            command_error("blocked",
                          "managed installation has no completed authenticated journal: " + std::to_string(external)));
  // An id that was never registered gets the same refusal as the external engine, with only the
  // number differing.
  EXPECT_EQ(run("engine_verify", {{"id", 99}}),
            command_error("blocked", "managed installation has no completed authenticated journal: 99"));

  // The lock is held to the end of the test, and id_ names the properly installed engine, so this
  // refusal comes from the lock and not from the journal.
  core::engine::test::ForeignLock held(app_->paths().data / "installation-transactions.lock", LOCK_EX);
  ASSERT_TRUE(held.acquired());
  const Answer busy = run("engine_verify", {{"id", id_}});
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(json::parse(busy.json)["code"], "busy") << busy.json;
  EXPECT_EQ(status()["active"], json::array()) << "the refused verification ended its activity";
}

}  // namespace
}  // namespace qel::desktop::testing
