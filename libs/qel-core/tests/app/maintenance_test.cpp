// Maintenance intents, verification of managed trees and the update listing, on a
// real installation from a real signed repository.
#include <gtest/gtest.h>

#include "install_fixture.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/storage/installations.hpp"
#include "tuf_fixtures.hpp"

namespace qel::core::install_test {
namespace {

using distribution::testing::TempDir;
using maintenance::MaintenanceError;


// Installs one release from a repository scenario into a temporary home, then runs the maintenance
// calls against that installation. SetUp opens the home, opens the repository, fetches the release
// and installs it, each step using what the earlier ones produced. The fixture tests then read the
// result back, or first change files under the root or rows in the database and check how the
// outcome differs. The plain tests at the end need no installation: they check the version rule,
// the entry point rule and the error classes on values built in memory.
class Maintenance : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body, so a body
  // starts only with both optionals filled.
  void SetUp() override {
    auto opened = open_home(home_.path());
    ASSERT_TRUE(opened) << opened.error();
    app_.emplace(std::move(*opened));
    auto provider = open_repository(*app_, scenario_);
    ASSERT_TRUE(provider) << provider.error().display();
    auto fetched = fetch_release(*app_, *provider, kEditor);
    ASSERT_TRUE(fetched) << fetched.error().display();
    auto installed = install::install_verified(*app_, fetched->release, kEditor, fetched->archives, 1 << 30);
    ASSERT_TRUE(installed) << installed.error().display();
    installed_.emplace(std::move(*installed));
  }

  const Application& app() const { return *app_; }
  // This is the registry's row id, which the maintenance calls take; the UUID in the manifest is a
  // separate identity that ties the row to its journal.
  std::int64_t id() const { return installed_->registry.id; }
  fs::path root() const { return installed_->installation.root; }

  const fs::path scenario_ = distribution::testing::scenario("engine-releases");
  // Declared before the application, so it is destroyed after it: the directory object outlives
  // what was opened in it.
  TempDir home_;
  std::optional<Application> app_;
  std::optional<install::InstalledRelease> installed_;
};

// Compares the intent with what the installer returned, so the journal, the registry row and the
// manifest on disk have to agree on UUID, target and components.
TEST_F(Maintenance, IntentIsWhatTheJournalRecorded) {
  auto intent = maintenance::maintenance_intent(app(), id());
  ASSERT_TRUE(intent) << intent.error().display();
  EXPECT_EQ(intent->registry_id, id());
  EXPECT_EQ(intent->registration, installed_->registry);
  EXPECT_EQ(intent->job.state, storage::InstallationState::Completed);
  EXPECT_EQ(model::canonical_uuid(intent->uuid), installed_->installation.manifest.installation_id);
  EXPECT_EQ(intent->target, installed_->installation.manifest.release_manifest);
  EXPECT_EQ(intent->components, (std::vector<std::string>{"runtime", "tools", "editor"}));
}

TEST_F(Maintenance, VerifiesACleanTreeAndReportsChangedOrMissingOnes) {
  auto clean = maintenance::verify_managed(app(), id());
  ASSERT_TRUE(clean) << clean.error().display();
  EXPECT_TRUE(clean->clean);
  ASSERT_TRUE(clean->report && clean->manifest);
  EXPECT_EQ(clean->report->issue_count, 0u);
  // Without this, a verification that looked at no file at all would also pass with zero issues.
  EXPECT_GT(clean->report->checked_files, 0u);
  const std::string json = base::record::compact(*clean);
  // Only the two ends of the JSON are compared, which leaves out the body of the manifest between
  // them but still fixes the order of the outer fields.
  EXPECT_TRUE(json.starts_with(R"({"registry_id":)" + std::to_string(id()) + R"(,"installation_uuid":")" +
                               installed_->installation.manifest.installation_id +
                               R"(","release_id":"qel-5.4.0-linux","clean":true,"manifest":{"schema_version":1,)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"(,"report":{"checked_files":)" + std::to_string(clean->report->checked_files) +
                             R"(,"issue_count":0,"issues":[]},"error":null})"))
      << json;

  // One byte of one file changed, keeping its size.
  std::string player = distribution::testing::read_file(root() / "bin" / "qelPlayer");
  // An 'x' becomes 'y' and anything else becomes 'x', so the byte differs whatever the file began
  // with, and a comparison of sizes alone would not notice.
  player[0] = player[0] == 'x' ? 'y' : 'x';
  // The installed file may lack the owner's write bit, and the rewrite below needs it.
  fs::permissions(root() / "bin" / "qelPlayer", fs::perms::owner_write, fs::perm_options::add);
  distribution::testing::write_file(root() / "bin" / "qelPlayer", player);
  // Leaves the player executable again, so that the changed byte is the difference under test.
  fs::permissions(root() / "bin" / "qelPlayer", static_cast<fs::perms>(0755));
  auto modified = maintenance::verify_managed(app(), id());
  ASSERT_TRUE(modified) << modified.error().display();
  EXPECT_FALSE(modified->clean);
  ASSERT_TRUE(modified->report);
  // The count is only a lower bound, but the first issue listed must name the changed file.
  EXPECT_GE(modified->report->issue_count, 1u);
  ASSERT_FALSE(modified->report->issues.empty());
  EXPECT_EQ(modified->report->issues[0].path, "bin/qelPlayer");
  EXPECT_FALSE(modified->error);

  // With the tree gone the call itself still succeeds: the failure travels as text in the result's
  // error, while manifest and report stay empty and appear as null in the JSON.
  fs::remove_all(root());
  auto missing = maintenance::verify_managed(app(), id());
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(missing->clean);
  EXPECT_FALSE(missing->manifest);
  EXPECT_FALSE(missing->report);
  ASSERT_TRUE(missing->error);
  EXPECT_NE(base::record::compact(*missing).find(R"("clean":false,"manifest":null,"report":null,"error":")"), std::string::npos)
      << base::record::compact(*missing);
}

TEST_F(Maintenance, ARegistrationThatPointsElsewhereIsNotClean) {
  // The tree verifies on its own, but the registry no longer names it.
  installed_.reset();
  sql(app().paths().database, "UPDATE installations SET binary_dir = '/somewhere/else/bin'");
  auto verified = maintenance::verify_managed(app(), id());
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_FALSE(verified->clean);
  // The mismatch is reported inside a successful result, as for the missing tree, whereas the
  // refusals in the next test come back as failed calls.
  EXPECT_EQ(verified->error, "invalid distribution metadata: registry and installation identity mismatch");
}

TEST_F(Maintenance, RefusalsBeforeTheInspection) {
  // Registers a directory without going through the installer, so the new row has no journal
  // behind it.
  ASSERT_TRUE(storage::installations::register_installation(app().store(), "/opt/external/bin", std::nullopt));
  // Relies on the list putting the row just registered last.
  const std::int64_t external = storage::installations::list(app().store())->back().id;
  auto unmanaged = maintenance::verify_managed(app(), external);
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error().display(),
            "managed installation has no completed authenticated journal: " + std::to_string(external));
  EXPECT_EQ(errors::classify_error(unmanaged.error()), errors::ErrorCode::Blocked);

  {
    // Holds the installation lock for this block only. It has to be released before the identity
    // cases below, or verify_managed would stop at Busy and not reach the UUID check.
    auto held = install::installation_lock(app().paths().data);
    ASSERT_TRUE(held);
    auto busy = maintenance::verify_managed(app(), id());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), MaintenanceError::Kind::Install);
    EXPECT_EQ(errors::classify_error(busy.error()), errors::ErrorCode::Busy);
  }

  // The journal id, changed consistently in both tables so that the row still owns the
  // registration.
  const std::string uuid = installed_->installation.manifest.installation_id;
  // Upper case letters still form a readable UUID, but not its canonical spelling, hence a
  // different message from the garbage case.
  const std::string upper = "UPDATE installation_jobs SET id = upper(id); "
                            "UPDATE managed_installations SET installation_uuid = upper(installation_uuid);";
  const std::string garbage = "UPDATE installation_jobs SET id = 'not-a-uuid'; "
                              "UPDATE managed_installations SET installation_uuid = 'not-a-uuid';";
  // The order matters because the changes add up. The garbage statement overwrites the upper case
  // value, but after garbage first, upper() would only give 'NOT-A-UUID', and the canonical case
  // would no longer be tested.
  for (const auto& [statement, text] : std::vector<std::pair<std::string, std::string>>{
           {upper, "maintenance identity mismatch: invalid canonical UUID"},
           {garbage, "maintenance identity mismatch: invalid UUID"}}) {
    sql(app().paths().database, statement);
    // Generic because the two calls return different result types. A failed ASSERT in here leaves
    // only the lambda, so the second call is still checked.
    const auto expect_identity = [&](const auto& failed) {
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), MaintenanceError::Kind::Identity);
      EXPECT_EQ(failed.error().display(), text);
    };
    expect_identity(maintenance::maintenance_intent(app(), id()));
    expect_identity(maintenance::verify_managed(app(), id()));
  }
}

TEST_F(Maintenance, ATamperedJournalDigestOwnsNothing) {
  // The replacement has 64 characters, the length of a SHA-256 in hex, so the digest keeps its
  // form and merely stops matching. The job row is still there, yet it no longer counts as the
  // journal of this installation.
  sql(app().paths().database,
      "UPDATE installation_jobs SET target_json = json_set(target_json, '$.sha256', '" + std::string(64, '0') + "')");
  auto intent = maintenance::maintenance_intent(app(), id());
  ASSERT_FALSE(intent);
  EXPECT_EQ(intent.error().kind(), MaintenanceError::Kind::NoJournal);
}

TEST_F(Maintenance, UpdatesAreTheNewerCompatibleReleases) {
  auto provider = open_repository(app(), scenario_);
  ASSERT_TRUE(provider) << provider.error().display();
  auto updates = maintenance::updates(app(), *provider, model::Channel::Stable, id());
  ASSERT_TRUE(updates) << updates.error().display();
  EXPECT_EQ(updates->registry_id, id());
  EXPECT_EQ(updates->installed, installed_->installation.manifest.build);
  std::vector<std::string> ids;
  for (const auto& entry : updates->releases) ids.push_back(entry.release_id);
  // The newest release comes first, and the installed 5.4.0 itself is not listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"qel-5.5.0-linux", "qel-5.4.1-linux"}));
  EXPECT_TRUE(base::record::compact(*updates).starts_with(R"({"registry_id":)" + std::to_string(id()) +
                                             R"(,"installed":{"schema_version":1,)"));
  EXPECT_NE(base::record::compact(*updates).find(R"(},"channel":"stable","releases":[{"release_id":"qel-5.5.0-linux",)"),
            std::string::npos);
}

TEST_F(Maintenance, AReSignedInstalledReleaseIsNotTheBaseline) {
  auto intent = maintenance::maintenance_intent(app(), id());
  ASSERT_TRUE(intent);
  {
    // Shows that the intent is accepted by the repository it was installed from, so the refusal
    // below comes from the other repository and not from the intent. The block ends this provider
    // before the next one is opened.
    auto provider = open_repository(app(), scenario_);
    ASSERT_TRUE(provider) << provider.error().display();
    EXPECT_TRUE(maintenance::update_baseline(*provider, model::Channel::Stable, *intent));
  }
  auto resigned = open_repository(app(), scenario_, "repo-2");
  ASSERT_TRUE(resigned) << resigned.error().display();
  const auto expect_refused = [](const auto& failed) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "maintenance identity mismatch: repository does not provide the exact installed release");
  };
  expect_refused(maintenance::update_baseline(*resigned, model::Channel::Stable, *intent));
  // The listing fails with the same message instead of returning an empty list: without a matching
  // baseline there is nothing to compare releases with.
  expect_refused(maintenance::updates(app(), *resigned, model::Channel::Stable, id()));
}

// Builds a catalog entry with only id, version and configuration set; the other fields keep their
// defaults and so match a default manifest. The id is composed before the version is moved from.
model::CatalogEntry entry(std::string version,
                          model::Configuration configuration = model::Configuration::Shipping) {
  model::CatalogEntry e;
  e.release_id = "qel-" + version;
  e.version = std::move(version);
  e.configuration = configuration;
  return e;
}

TEST(MaintenanceUpdate, OnlyNewerMinorOrPatchOfTheSameTargetIsAnUpdate) {
  model::BuildManifest installed;
  installed.version = "1.2.3";
  // Versions compare as numbers: 1.10.0 is newer than 1.2.3 because 10 > 2, although as text it
  // would sort before it. A new major version such as 2.0.0 is refused, and so are an incomplete
  // version, a pre-release suffix and another configuration.
  const std::vector<std::pair<model::CatalogEntry, bool>> cases{
      {entry("1.2.4"), true},
      {entry("1.3.0"), true},
      {entry("1.10.0"), true},
      {entry("1.2.3"), false},
      {entry("1.2.2"), false},
      {entry("1.1.9"), false},
      {entry("2.0.0"), false},
      {entry("0.9.9"), false},
      {entry("1.2"), false},
      {entry("1.2.4-beta"), false},
      {entry("1.2.4", model::Configuration::Debug), false},
  };
  for (const auto& [candidate, update] : cases)
    EXPECT_EQ(maintenance::is_update(installed, candidate), update) << candidate.version;
  model::CatalogEntry other_architecture = entry("1.2.4");
  // The version alone would qualify, as the first row of the table shows, so the architecture is
  // what refuses it.
  other_architecture.architecture = model::Architecture::Aarch64;
  EXPECT_FALSE(maintenance::is_update(installed, other_architecture));
  // An installed version that cannot be read as numbers gives no update rather than an error.
  installed.version = "one.two.three";
  EXPECT_FALSE(maintenance::is_update(installed, entry("1.2.4")));
}

TEST(MaintenanceUpdate, AnUpgradeKeepsEveryInstalledEntryPoint) {
  model::BuildManifest installed;
  // An entry point maps a name to an executable and the component that owns it. The docs component
  // is missing from the selection below, so its entry point is not among those to be kept.
  installed.entry_points = {{"editor", {"qelEditor", "editor"}}, {"player", {"qelPlayer", "runtime"}},
                            {"docs", {"qelDocs", "docs"}}};
  const std::vector<std::string> components{"runtime", "tools", "editor"};
  model::BuildManifest same = installed;
  EXPECT_TRUE(maintenance::check_entry_points(installed, same, components, components));

  // The docs were not installed, so their entry point may go.
  model::BuildManifest without_docs = installed;
  without_docs.entry_points.erase("docs");
  EXPECT_TRUE(maintenance::check_entry_points(installed, without_docs, components, components));

  model::BuildManifest without_editor = installed;
  without_editor.entry_points.erase("editor");
  model::BuildManifest moved_editor = installed;
  moved_editor.entry_points["editor"].component = "studio";
  // The editor can be lost in two ways: its name disappears, or it now belongs to "studio", which
  // the new selection lacks. Both give the same message.
  for (const model::BuildManifest& replacement : {without_editor, moved_editor}) {
    auto refused = maintenance::check_entry_points(installed, replacement, components, components);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "maintenance identity mismatch: upgrade does not preserve selected entry point: editor");
  }
  // Moved into a component that the new installation does select: kept.
  EXPECT_TRUE(maintenance::check_entry_points(installed, moved_editor, components,
                                              std::vector<std::string>{"runtime", "studio"}));
}

TEST(MaintenanceErrorClass, WrappedErrorsClassifyAsTheirInnerError) {
  // The same row_not_found wrapped directly in an engine error classifies as Storage. Here the
  // registration kind decides instead, and the result is RecoveryRequired.
  const auto registration = install::InstallError::registration(
      "/r", storage::StorageError(storage::DatabaseError::row_not_found()));
  EXPECT_EQ(errors::classify_error(MaintenanceError(registration)), errors::ErrorCode::RecoveryRequired);
  EXPECT_EQ(errors::classify_error(MaintenanceError::identity("x")), errors::ErrorCode::Blocked);
  EXPECT_EQ(errors::classify_error(MaintenanceError::worker("x")), errors::ErrorCode::Internal);
  EXPECT_EQ(MaintenanceError::worker("gone").display(), "verification worker failed: gone");
  // The errno-style code sits under two wrappers, distribution and install, before the maintenance
  // error adds a third, and NotFound must still come through.
  const auto not_found = install::InstallError(
      distribution::DistributionError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(errors::classify_error(MaintenanceError(not_found)), errors::ErrorCode::NotFound);
  EXPECT_EQ(errors::classify_error(install::InstallError::task("x")), errors::ErrorCode::Internal);
  EXPECT_EQ(install::InstallError::task("gone").display(), "installation worker failed: gone");
  // The source is the text of the storage error alone, without the "/r" path given to the
  // registration error.
  EXPECT_EQ(registration.source(), "database operation failed: " + std::string(kRowNotFound));
}

}  // namespace
}  // namespace qel::core::install_test
