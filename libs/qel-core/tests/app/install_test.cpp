// The installation publication journal on a real signed repository, real archives in
// the real archive cache, real published trees and a real database.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <functional>

#include "install_fixture.hpp"
#include "qel/core/app/engine_installation.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/distribution/installation/publish.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "tuf_fixtures.hpp"

namespace qel::core::install_test {
namespace {

using distribution::testing::TempDir;
using install::RecoveryResult;
namespace jobs = storage::installation_jobs;

// The shift is done in int and gives 1,073,741,824 before it is widened, so a larger budget would
// need a 64-bit operand. It is ample for the installations here; the test of a failed publication
// passes 100 instead.
constexpr std::uint64_t kBudget = 1 << 30;

// Gives each test its own home, database and already verified and fetched release, so that a test
// starts right before the installation step.
class InstallJournal : public ::testing::Test {
 protected:
  // The order is fixed: the repository is opened with the trust directory of the application, and
  // the fetch needs both. A failed ASSERT here makes GoogleTest skip the test body, so the
  // optionals are filled whenever a body runs.
  void SetUp() override {
    auto opened = open_home(home_.path());
    ASSERT_TRUE(opened) << opened.error();
    app_.emplace(std::move(*opened));
    auto provider = open_repository(*app_, distribution::testing::scenario("engine-releases"));
    ASSERT_TRUE(provider) << provider.error().display();
    // Only the editor is selected, but the plan made from it also covers the components it depends
    // on.
    auto fetched = fetch_release(*app_, *provider, kEditor);
    ASSERT_TRUE(fetched) << fetched.error().display();
    fetched_.emplace(std::move(*fetched));
  }

  const Application& app() const { return *app_; }
  const storage::Store& store() const { return app_->store(); }
  // The fixture does not create this directory. Several tests rely on that when they take its
  // absence as proof that nothing was published.
  fs::path engines() const { return app_->paths().data / "engines"; }

  // Installs the same release from the same archives on each call. A second call therefore makes
  // another installation with an id of its own rather than replacing the first.
  install::Result<install::InstalledRelease> install() const {
    return install::install_verified(app(), fetched_->release, kEditor, fetched_->archives, kBudget);
  }

  // A pending row and a published tree, as a crash between the two steps leaves them.
  distribution::installation::PublishedInstallation publish_unregistered(const std::string& id,
                                                                         const std::string& journaled_release = kRelease) {
    // The id must be valid UUID text, since the result is dereferenced unchecked.
    const model::Uuid uuid = *model::read_uuid(id);
    // What selecting the editor expands to, as the manifest of a finished installation lists it.
    // The journal row gets this full list, while the publication below is given the selection
    // alone.
    const std::vector<std::string> closure{"runtime", "tools", "editor"};
    // Only the release id can be made to differ from the published tree; the target is the real
    // one in either case. A different id gives recovery a row and a tree that contradict each
    // other.
    EXPECT_TRUE(jobs::begin_installation(store(), id, journaled_release,
                                         base::record::compact(fetched_->release.target), closure));
    // Passes on the target and path of each archive, while fetched_ keeps the cached archives
    // themselves and so their leases.
    std::vector<distribution::staging::ArchiveFile> files;
    for (const auto& a : fetched_->archives) files.push_back({a.target(), a.path()});
    auto published = distribution::installation::publish_verified_with_id(fetched_->release, kEditor, files,
                                                                          engines(), kBudget, uuid);
    // EXPECT instead of ASSERT, because a fatal GoogleTest assertion returns without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(published) << published.error().display();
    return *published;
  }

  // Reads the journal from the database on each call, so it shows what was stored and not what a
  // result object claims. An absent row gives "(missing)", so a lost row fails a comparison with
  // any expected state.
  std::string state_of(const std::string& id) const {
    const auto rows = *jobs::list(store());
    for (const auto& job : rows)
      if (job.id == id) return std::string(base::record::spelling(job.state));
    return "(missing)";
  }

  // Members are destroyed in reverse order, so the archives and the application go before the
  // directory that holds their files. Keep home_ first.
  TempDir home_;
  std::optional<Application> app_;
  std::optional<Fetched> fetched_;
};

// Follows one installation through its three traces, the tree on disk, the registry entry and the
// journal row, and checks that they agree on id, paths and components.
TEST_F(InstallJournal, PublishesRegistersAndCompletesTheJournal) {
  auto first = install();
  ASSERT_TRUE(first) << first.error().display();
  const std::string id = first->installation.manifest.installation_id;
  // The root is reported in canonical form, so the expected path is resolved as well; otherwise a
  // symbolic link in the temporary path would break the comparison. The directory name is the
  // installation id.
  EXPECT_EQ(fs::path(first->installation.root), fs::canonical(engines()) / id);
  EXPECT_EQ(first->installation.binary_dir, first->installation.root + "/bin");
  EXPECT_TRUE(fs::is_regular_file(fs::path(first->installation.root) / "qelInstallation.json"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(first->installation.root) / ".qel-launcher" / "release.json"));
  EXPECT_EQ(first->installation.manifest.components, (std::vector<std::string>{"runtime", "tools", "editor"}));
  EXPECT_EQ(first->registry.sdk_root, first->installation.root);
  EXPECT_EQ(first->registry.binary_dir, first->installation.binary_dir);
  // Nothing was registered in this home before, so the first installation becomes the default.
  EXPECT_TRUE(first->registry.is_default);

  const auto rows = *jobs::list(store());
  // Fatal, because rows[0] is read right after it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].release_id, kRelease);
  EXPECT_EQ(rows[0].state, storage::InstallationState::Completed);
  EXPECT_EQ(rows[0].registry_id, first->registry.id);
  EXPECT_EQ(rows[0].components_json, R"(["runtime","tools","editor"])");
  // Compares the parsed target with the original one, so the check covers the round trip through
  // the stored text and not its formatting.
  EXPECT_EQ(*model::stored_target(rows[0].target_json), fetched_->release.target);

  const std::string json = base::record::compact(*first);
  // Paths and ids differ from run to run, so the start, the joint between the two objects and the
  // end are checked instead of the whole text.
  EXPECT_TRUE(json.starts_with(R"({"installation":{"root":")")) << json;
  EXPECT_NE(json.find(R"(,"registry":{"id":)" + std::to_string(first->registry.id) + R"(,"binary_dir":")"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"(","is_default":true}})")) << json;

  // A second copy of the same release is a second installation that is not the default.
  auto second = install();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(second->installation.manifest.installation_id, id);
  EXPECT_FALSE(second->registry.is_default);
  // Both rows are completed by now, and recovery reports on pending rows only, so the list is
  // empty.
  auto recovered = install::recover_installations(app());
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_TRUE(recovered->empty());
}

TEST_F(InstallJournal, HeldLockFailsAtOnceAndWritesNothing) {
  // The lock stays in scope until the end of the test, so both calls below run into it, although
  // they come from the same process.
  auto held = install::installation_lock(app().paths().data);
  ASSERT_TRUE(held);
  // Generic because the two results hold different value types, which is also why get needs the
  // template keyword. A fatal assertion leaves just the lambda, so the second call is still
  // checked when the first one fails.
  const auto expect_busy = [](const auto& failed) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), install::InstallError::Kind::Io);
    EXPECT_EQ(failed.error().template get<base::IoError>()->errno_value(), EWOULDBLOCK);
    EXPECT_EQ(errors::classify_error(failed.error()), errors::ErrorCode::Busy);
  };
  expect_busy(install());
  expect_busy(install::recover_installations(app()));
  // An empty journal and a missing directory show that the lock is taken before either is touched.
  EXPECT_TRUE(jobs::list(store())->empty());
  EXPECT_FALSE(fs::exists(engines()));
}

// Removal refuses a managed root that is not a plain directory, so an installation
// published into one could never be uninstalled: it is refused before the journal,
// and nothing reaches what a link points to.
TEST_F(InstallJournal, AManagedRootRemovalWouldRefuseIsRefusedBeforeTheJournal) {
  // Starts empty and must stay empty, which shows that no file was written through the link.
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The actions capture local variables by reference and so must run within this test, as the loop
  // does.
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"a link to a directory", [&] { fs::create_directory_symlink(elsewhere, engines()); }},
      {"a dangling link", [&] { fs::create_directory_symlink(home_.path() / "missing", engines()); }},
      {"a regular file", [&] { distribution::testing::write_file(engines(), "x"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    make();
    auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), install::InstallError::Kind::Blocked);
    // The message names the managed root itself and not the place a link points to.
    EXPECT_EQ(failed.error().display(), "installation blocked: not a normal directory: " + engines().string());
    EXPECT_EQ(failed.error().source(), std::nullopt);
    EXPECT_EQ(errors::classify_error(failed.error()), errors::ErrorCode::Blocked);
    // The standalone check must give an error equal to the one from the installation, so a caller
    // can ask beforehand and get the same answer.
    EXPECT_EQ(install::check_managed_root(app().paths().data), std::unexpected(failed.error()));
    EXPECT_TRUE(jobs::list(store())->empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(home_.path() / "missing"));
    // Removes the link itself and leaves its target alone, so the next case can put something else
    // at the same path.
    fs::remove(engines());
  }
  // Absent or a directory: usable, and the installation goes through.
  EXPECT_TRUE(install::check_managed_root(app().paths().data));
  ASSERT_TRUE(install()) << "absent";
  EXPECT_TRUE(install::check_managed_root(app().paths().data));
}

// The road opens the archive cache at the diagnostics' paths, whose readiness probe
// reads the settings row: without it nothing is fetched, journaled or published.
TEST_F(InstallJournal, TheRoadTakesTheCacheBehindTheReadinessProbe) {
  auto provider = open_repository(app(), distribution::testing::scenario("engine-releases"));
  ASSERT_TRUE(provider) << provider.error().display();
  auto plan = fetched_->release.manifest.plan(kEditor);
  ASSERT_TRUE(plan);
  // Counts progress calls over both attempts. It must still be zero after the refused one, so the
  // final count belongs to the second attempt alone.
  std::size_t reports = 0;
  engine_installation::Hooks hooks;
  hooks.progress = [&](const std::string&, std::uint64_t, std::uint64_t) { ++reports; };

  // Breaks the probe while the archives are already in the cache from SetUp, so a refusal cannot
  // come from the download.
  sql(app().paths().database, "DELETE FROM settings");
  auto refused = engine_installation::install_release(app(), *provider, fetched_->release, kEditor, *plan,
                                                      kBudget, hooks);
  ASSERT_FALSE(refused);
  const maintenance::MaintenanceError* failure = refused.error().failure();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->display(), std::string("database operation failed: ") + kRowNotFound);
  EXPECT_EQ(errors::classify_error(*failure), errors::ErrorCode::Storage);
  EXPECT_EQ(reports, 0u);
  EXPECT_TRUE(jobs::list(store())->empty());
  EXPECT_FALSE(fs::exists(engines()));

  // Puts the row back and repeats the same call with the same arguments, which shows that the
  // missing row was the sole obstacle.
  sql(app().paths().database, "INSERT INTO settings (id, theme) VALUES (1, 'system')");
  auto installed = engine_installation::install_release(app(), *provider, fetched_->release, kEditor, *plan,
                                                        kBudget, hooks);
  ASSERT_TRUE(installed) << installed.error().failure()->display();
  EXPECT_EQ(reports, plan->archives.size()) << "each archive, cached already, reported once";
}

TEST_F(InstallJournal, FailedPublicationStaysPendingUntilRecoveryInterruptsIt) {
  // A budget of 100 is too small for this release, so the publication fails after the journal row
  // has been written.
  auto failed = install::install_verified(app(), fetched_->release, kEditor, fetched_->archives, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), install::InstallError::Kind::Distribution) << failed.error().display();
  const auto rows = *jobs::list(store());
  ASSERT_EQ(rows.size(), 1u);
  // The failed call leaves its own row unsettled; deciding what became of it is left to recovery.
  EXPECT_EQ(rows[0].state, storage::InstallationState::Pending);

  auto recovered = install::recover_installations(app());
  ASSERT_TRUE(recovered) << recovered.error().display();
  ASSERT_EQ(recovered->size(), 1u);
  // The whole text is compared, since the id is the one part that varies and it is taken from the
  // row.
  EXPECT_EQ(base::record::compact((*recovered)[0]),
            R"({"id":")" + rows[0].id +
                R"(","state":"interrupted","detail":"No published tree; retry installation. Staging files are preserved."})");
  EXPECT_EQ(state_of(rows[0].id), "interrupted");
  EXPECT_TRUE(storage::installations::list(store())->empty());
  // Final: a second recovery has nothing to say about it.
  EXPECT_TRUE(install::recover_installations(app())->empty());
}

// Puts one row of each kind into a single journal and recovers them together, so it also shows
// that a blocked row does not stop the others from being settled.
TEST_F(InstallJournal, RecoveryOutcomes) {
  // Someone else's build is the default already.
  ASSERT_TRUE(storage::installations::register_installation(store(), "/opt/external/bin", std::nullopt));

  const std::string published = "11111111-1111-4111-8111-111111111111";
  publish_unregistered(published);
  // Its row names another release than the tree that is really published under this id, so
  // recovery must not register it.
  const std::string other_release = "22222222-2222-4222-8222-222222222222";
  publish_unregistered(other_release, "qel-9.9.9-linux");
  const std::string file_in_place = "33333333-3333-4333-8333-333333333333";
  const std::string no_tree = "44444444-4444-4444-8444-444444444444";
  const std::string target = base::record::compact(fetched_->release.target);
  const std::vector<std::string> closure{"runtime", "tools", "editor"};
  // The last five ids are upper case, in braces, without dashes, all zeros and no UUID at all. The
  // journal stores each of them, but recovery accepts just the plain lower-case form with dashes
  // and blocks the rest.
  for (const std::string& id : {file_in_place, no_tree, std::string("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"),
                                std::string("{bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb}"),
                                std::string("cccccccccccc4ccc8ccccccccccccccc"),
                                std::string("00000000-0000-0000-0000-000000000000"), std::string("not a uuid")})
    ASSERT_TRUE(jobs::begin_installation(store(), id, kRelease, target, closure));
  // A file at the place of the tree is not the same as no tree: this row ends up blocked, while
  // no_tree is interrupted.
  distribution::testing::write_file(engines() / file_in_place, "not a tree");
  // Rows in final states are never examined.
  ASSERT_TRUE(jobs::begin_installation(store(), "55555555-5555-4555-8555-555555555555", kRelease, target, closure));
  // Settled by hand before recovery runs, so its id must be absent from the outcome.
  ASSERT_TRUE(jobs::interrupt_installation(store(), "55555555-5555-4555-8555-555555555555"));

  auto recovered = install::recover_installations(app());
  ASSERT_TRUE(recovered) << recovered.error().display();
  // Keyed by id because the order of the results is not under test here. The size is checked on
  // the original list, where a duplicate would still count.
  std::map<std::string, std::pair<std::string, std::string>> outcome;
  for (const RecoveryResult& r : *recovered) outcome[r.id] = {std::string(install::state_text(r.state)), r.detail};
  // Two rows from publish_unregistered and seven from the loop make nine; the interrupted row is
  // the tenth and is left out.
  EXPECT_EQ(recovered->size(), 9u);
  EXPECT_EQ(outcome.count("55555555-5555-4555-8555-555555555555"), 0u);

  const auto registered = *storage::installations::list(store());
  // The external build and the one recovered tree. The blocked rows must not add a registration,
  // and the recovered tree must not take over the default.
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_TRUE(registered[0].is_default);
  EXPECT_FALSE(registered[1].is_default);
  EXPECT_EQ(registered[1].sdk_root, fs::canonical(engines() / published).string());
  EXPECT_EQ(outcome[published], (std::pair<std::string, std::string>(
                                    "completed", "Registered engine #" + std::to_string(registered[1].id))));
  EXPECT_EQ(state_of(published), "completed");

  EXPECT_EQ(outcome[other_release],
            (std::pair<std::string, std::string>("blocked", "Release identity differs from journal")));
  // Blocked is an outcome of the recovery run and not a journal state: the row stays pending, so a
  // later run examines it again.
  EXPECT_EQ(state_of(other_release), "pending");
  EXPECT_EQ(outcome[file_in_place].first, "blocked");
  // Only the prefix is pinned, as the rest of the message depends on what the reader of the tree
  // reports.
  EXPECT_TRUE(outcome[file_in_place].second.starts_with("invalid distribution metadata: ")) << outcome[file_in_place].second;
  EXPECT_EQ(state_of(file_in_place), "pending");
  EXPECT_EQ(outcome[no_tree].first, "interrupted");
  EXPECT_EQ(state_of(no_tree), "interrupted");
  for (const char* id : {"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "{bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb}",
                         "cccccccccccc4ccc8ccccccccccccccc", "00000000-0000-0000-0000-000000000000", "not a uuid"}) {
    EXPECT_EQ(outcome[id], (std::pair<std::string, std::string>("blocked", "Invalid journal UUID"))) << id;
    EXPECT_EQ(state_of(id), "pending") << id;
  }
}

// One row cannot be parsed. That fails the whole call, so no results are returned, yet the row
// settled before it must keep its new state.
TEST_F(InstallJournal, UnreadableJournalEndsRecoveryButKeepsWhatWasSettled) {
  const std::string target = base::record::compact(fetched_->release.target);
  const std::vector<std::string> closure{"runtime"};
  // Equal creation times are taken by ascending id: the first is settled before the second fails.
  const std::string settled = "00000000-0000-4000-8000-000000000001";
  const std::string damaged = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  ASSERT_TRUE(jobs::begin_installation(store(), settled, kRelease, target, closure));
  ASSERT_TRUE(jobs::begin_installation(store(), damaged, kRelease, "{not json", closure));
  // Recovery takes newer rows first, so the creation times are made equal to let the ids decide
  // the order.
  sql(app().paths().database, "UPDATE installation_jobs SET created_at = 1000");
  // Gives the damaged row something at its tree path. With nothing there it could be interrupted
  // like the first row, without its broken target being read.
  fs::create_directories(engines() / damaged);

  auto recovered = install::recover_installations(app());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().kind(), install::InstallError::Kind::Json);
  EXPECT_EQ(errors::classify_error(recovered.error()), errors::ErrorCode::Metadata);
  EXPECT_EQ(state_of(settled), "interrupted");
  EXPECT_EQ(state_of(damaged), "pending");
}

// Repeats the last step of an installation that has already finished. The journal update finds no
// pending row, and the registration must not survive on its own.
TEST_F(InstallJournal, CompletingARowThatIsNoLongerPendingRegistersNothing) {
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().display();
  auto again = install::complete_published(app(), installed->installation);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), install::InstallError::Kind::Registration);
  // The message gives the root of the tree, because the files are in place and only the
  // bookkeeping failed. That is also why the code asks for recovery and not for a plain retry.
  EXPECT_EQ(again.error().display(), "verified installation published at " + installed->installation.root +
                                         ", but registration failed: database operation failed: " + kRowNotFound);
  EXPECT_EQ(errors::classify_error(again.error()), errors::ErrorCode::RecoveryRequired);
  // Still the single entry from the first installation, so the failed attempt left no second one
  // behind.
  EXPECT_EQ(storage::installations::list(store())->size(), 1u);
}

// Does without the fixture, since it needs a data directory with a name of its own choosing.
TEST(InstallErrorText, PathIsShownQuotedWithItsRawBytes) {
  TempDir home;
  AppPaths paths = home_paths(home.path());
  // The byte 0xff cannot occur in valid UTF-8, and the quote tests the escaping. The quote also
  // ends the hex escape; a hex digit in its place would be read as part of it.
  paths.data = home / "data-\xff\"x";
  ASSERT_TRUE(paths.prepare());
  auto app = Application::open(paths);
  ASSERT_TRUE(app) << app.error().display();
  // An empty release, no archives and a zero budget are enough, because the path is refused before
  // any of them matters.
  auto failed = install::install_verified(*app, {}, {}, {}, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), install::InstallError::Kind::Path);
  // The byte appears as the four characters \xff and the quote with a backslash before it, so the
  // message itself stays readable text.
  EXPECT_EQ(failed.error().display(), "published installation path is not valid Unicode: \"" + home.path().string() +
                                          "/data-\\xff\\\"x/engines\"");
  EXPECT_EQ(errors::classify_error(failed.error()), errors::ErrorCode::InvalidInput);
  // The lock file is missing, so the path is checked even before the lock is taken.
  EXPECT_FALSE(fs::exists(paths.data / "installation-transactions.lock"));
}

}  // namespace
}  // namespace qel::core::install_test
