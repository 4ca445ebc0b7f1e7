// The removal workflows on a real managed installation (signed repository, real
// archives, the installation journal), a real database and real processes:
// uninstall, recover, restore and purge, what blocks each of them, and what each
// leaves behind when it is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "file_checks.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/core/app/removal.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/storage/projects.hpp"
#include "qel/storage/support.hpp"
#include "removal_fixture.hpp"
#include "seams.hpp"

namespace qel::core::removal_test {
namespace {

using distribution::testing::contents_of;
using distribution::testing::TempDir;
using distribution::testing::write_file;
using install_test::sql;

constexpr const char* kProject = "11111111-2222-4333-8444-555555555555";

std::string failure(const removal::Result<void>& r) { return r ? "ok" : r.error().display(); }

class RemovalWorkflow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_home(home_.path());
    ASSERT_TRUE(opened) << opened.error();
    app_.emplace(std::move(*opened));
    auto installed = install_release(*app_);
    ASSERT_TRUE(installed) << installed.error();
    installed_ = *installed;
  }
  void TearDown() override { ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("install.step").set({}); }

  const Application& app() const { return *app_; }
  const storage::Store& store() const { return app_->store(); }
  fs::path quarantine() const { return quarantine_of(installed_); }
  std::string state() const { return state_of(app(), installed_.id); }
  std::vector<storage::InstallationRecord> registered() const { return *storage::installations::list(store()); }

  // The installation is registered, its tree in place, no quarantine, no removal row
  // beyond `expected_state`.
  void expect_untouched(const std::string& expected_state = "(none)") const {
    EXPECT_TRUE(storage::installations::get(store(), installed_.registry_id));
    EXPECT_TRUE(fs::is_directory(installed_.root));
    EXPECT_FALSE(fs::exists(fs::symlink_status(quarantine())));
    EXPECT_EQ(state(), expected_state);
  }

  TempDir home_;
  std::optional<Application> app_;
  Installed installed_;
};

TEST_F(RemovalWorkflow, UninstallRestoreUninstallAgainThenPurge) {
  ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
  EXPECT_EQ(state(), "quarantined");
  EXPECT_TRUE(registered().empty());
  EXPECT_FALSE(fs::exists(installed_.root));
  EXPECT_TRUE(fs::is_directory(quarantine()));
  auto row = removal_row(app(), installed_.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->registry_id, installed_.registry_id);
  EXPECT_EQ(row->root_path, installed_.root.string());
  EXPECT_EQ(storage::support::registry_summary(store())->quarantined_removals, 1);
  // The lock files stay and are free again.
  EXPECT_TRUE(fs::exists(app().paths().data / "engine-leases" / (std::to_string(installed_.registry_id) + ".lock")));
  EXPECT_TRUE(install::installation_lock(app().paths().data));

  ASSERT_EQ(failure(removal::restore_removed(app(), installed_.id)), "ok");
  EXPECT_EQ(state(), "restored");
  EXPECT_FALSE(fs::exists(quarantine()));
  const auto again = registered();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].id, installed_.registry_id) << "a restored installation gets a new registry id";
  EXPECT_TRUE(again[0].is_default);
  EXPECT_EQ(again[0].sdk_root, installed_.root.string());
  auto verified = maintenance::verify_managed(app(), again[0].id);
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_TRUE(verified->clean) << base::record::compact(*verified);

  // Uninstalling the restored installation reuses its removal row.
  ASSERT_EQ(failure(removal::uninstall_managed(app(), again[0].id)), "ok");
  const auto rows = *storage::removal_jobs::list(store());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, storage::RemovalState::Quarantined);
  EXPECT_EQ(rows[0].registry_id, again[0].id);

  ASSERT_EQ(failure(removal::purge_removed(app(), installed_.id)), "ok");
  EXPECT_EQ(state(), "purged");
  EXPECT_FALSE(fs::exists(quarantine()));
  EXPECT_FALSE(fs::exists(installed_.root));
  EXPECT_TRUE(fs::is_empty(installed_.root.parent_path()));
  EXPECT_EQ(failure(removal::purge_removed(app(), installed_.id)), "removal blocked: no purgeable removal with this ID");
  EXPECT_EQ(failure(removal::restore_removed(app(), installed_.id)), "removal blocked: no restorable removal with this ID");
  EXPECT_EQ(failure(removal::recover_removal(app(), installed_.id)), "removal blocked: no pending removal with this ID");
}

// An uninstall tells the tree it moves; a purge each file it verifies with the
// counts before it, then its deletion from none to every entry listed.
TEST_F(RemovalWorkflow, UninstallAndPurgeTellHowFarTheyAre) {
  using Phase = removal::Progress::Phase;
  std::vector<removal::Progress> told;
  const auto keep = [&](const removal::Progress& progress) { told.push_back(progress); };
  ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id, keep)), "ok");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].phase, Phase::Moving);
  EXPECT_EQ(told[0].path, installed_.root.string());

  told.clear();
  const auto listed = removal::check_purge_tree(quarantine());
  ASSERT_TRUE(listed);
  ASSERT_EQ(failure(removal::purge_removed(app(), installed_.id, keep)), "ok");
  std::vector<removal::Progress> verifying;
  std::vector<removal::Progress> deleting;
  for (const removal::Progress& progress : told) (progress.phase == Phase::Verifying ? verifying : deleting).push_back(progress);
  ASSERT_GE(verifying.size(), 3u);
  const std::uint64_t files = verifying.back().total;
  ASSERT_EQ(verifying.size(), files + 1);
  for (std::uint64_t i = 0; i < files; ++i) {
    EXPECT_EQ(verifying[i].done, i);
    // Relative to the quarantine, as the inventory names it.
    EXPECT_FALSE(verifying[i].path.empty());
    EXPECT_NE(verifying[i].path.front(), '/');
    if (i > 0) {
      EXPECT_GE(verifying[i].bytes, verifying[i - 1].bytes);
    }
  }
  EXPECT_EQ(verifying.back().path, "");
  EXPECT_EQ(verifying.back().done, files);
  EXPECT_EQ(verifying.back().bytes, verifying.back().total_bytes);
  EXPECT_GT(verifying.back().total_bytes, 0u);
  ASSERT_EQ(deleting.size(), 2u);
  EXPECT_EQ(deleting[0].path, quarantine().string());
  EXPECT_EQ(deleting[0].done, 0u);
  EXPECT_EQ(deleting[1].done, listed->size());
  EXPECT_EQ(deleting[1].total, listed->size());
  EXPECT_EQ(state(), "purged");
}

TEST_F(RemovalWorkflow, ReferencesAndUseBlockUninstall) {
  const fs::path bin = installed_.root / "bin";
  struct Case {
    const char* what;
    std::function<void()> set_up;
    std::function<std::string()> expected;
    std::function<void()> tear_down;
  } cases[] = {
      {"a pinned project",
       [&] {
         ASSERT_TRUE(storage::projects::import_project(store(), kProject, (home_ / "p/qelProject").string(), "P", "5.4.0"));
         ASSERT_TRUE(storage::projects::pin_project(store(), kProject, installed_.registry_id));
       },
       [] { return std::string("removal blocked: project ") + kProject + " still references this installation"; },
       [&] { ASSERT_TRUE(storage::projects::forget_project(store(), kProject)); }},
      {"a project whose manifest lies inside the tree",
       [&] {
         ASSERT_TRUE(storage::projects::import_project(store(), kProject, (installed_.root / "Samples/qelProject").string(),
                                                       "P", "5.4.0"));
       },
       [] { return std::string("removal blocked: project ") + kProject + " still references this installation"; },
       [&] { ASSERT_TRUE(storage::projects::forget_project(store(), kProject)); }},
      {"an external registration inside the tree",
       [&] { ASSERT_TRUE(storage::installations::register_installation(store(), (installed_.root / "Tools").string(),
                                                                       std::nullopt)); },
       [] { return std::string("removal blocked: another registered engine refers to this tree"); },
       [&] {
         for (const auto& r : registered())
           if (r.id != installed_.registry_id) {
             ASSERT_TRUE(storage::installations::unregister_installation(store(), r.id));
           }
       }},
      {"a quarantine path that already exists", [&] { fs::create_directory(quarantine()); },
       [] { return std::string("removal blocked: managed installation paths do not match the removal intent"); },
       [&] { fs::remove(quarantine()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set_up();
    EXPECT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), c.expected());
    EXPECT_TRUE(storage::installations::get(store(), installed_.registry_id));
    EXPECT_TRUE(fs::is_directory(installed_.root));
    EXPECT_EQ(state(), "(none)");
    c.tear_down();
  }

  // A real process working inside the tree.
  {
    Sleeper child(bin);
    EXPECT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)),
              "removal blocked: process " + std::to_string(child.pid) + " is using the installation; close it first");
    expect_untouched();
  }

  // Registrations the removal does not own.
  auto external = storage::installations::register_installation(store(), (home_ / "ext/bin").string(), std::nullopt);
  ASSERT_TRUE(external);
  EXPECT_EQ(failure(removal::uninstall_managed(app(), external->id)),
            "removal blocked: installation has no completed authenticated ownership journal");
  EXPECT_EQ(failure(removal::uninstall_managed(app(), 9999)),
            "removal blocked: installation has no completed authenticated ownership journal");

  // With everything cleared, it goes.
  EXPECT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
  EXPECT_EQ(state(), "quarantined");
}

TEST_F(RemovalWorkflow, BusyLocksFailAtOnce) {
  {
    // An engine started by this system holds its lease shared while it runs.
    auto running = removal::process_lease(app().paths().data, installed_.registry_id, false);
    ASSERT_TRUE(running);
    auto refused = removal::uninstall_managed(app(), installed_.registry_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), removal::RemovalError::Kind::Io);
    EXPECT_EQ(errors::classify_error(refused.error()), errors::ErrorCode::Busy);
    expect_untouched();
  }
  {
    auto transaction = install::installation_lock(app().paths().data);
    ASSERT_TRUE(transaction);
    auto refused = removal::uninstall_managed(app(), installed_.registry_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), removal::RemovalError::Kind::Install);
    EXPECT_EQ(errors::classify_error(refused.error()), errors::ErrorCode::Busy);
    expect_untouched();
  }
  ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
  {
    auto running = removal::process_lease(app().paths().data, installed_.registry_id, false);
    ASSERT_TRUE(running);
    EXPECT_EQ(errors::classify_error(removal::restore_removed(app(), installed_.id).error()), errors::ErrorCode::Busy);
    EXPECT_EQ(errors::classify_error(removal::purge_removed(app(), installed_.id).error()), errors::ErrorCode::Busy);
    EXPECT_EQ(state(), "quarantined");
  }
}

TEST_F(RemovalWorkflow, ARunningEngineStartedByTheLauncherBlocksUninstallUntilItEnds) {
  // The installed editor, made to run until told to stop (uninstall does not verify
  // the tree's content; restore and purge would).
  const fs::path stop = home_ / "stop-editor";
  write_file(installed_.root / "bin" / "qelEditor",
             "#!/bin/sh\nwhile [ ! -e '" + stop.string() + "' ]; do sleep 0.05; done\n");
  ASSERT_NE(app().engines(), nullptr);
  auto launched = app().engines()->launch_internal(installed_.registry_id, engine::Tool::Editor, std::nullopt, false);
  ASSERT_TRUE(launched) << launched.error().display();

  auto refused = removal::uninstall_managed(app(), installed_.registry_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), removal::RemovalError::Kind::Io);
  EXPECT_EQ(errors::classify_error(refused.error()), errors::ErrorCode::Busy);
  expect_untouched();

  write_file(stop, "");
  for (int i = 0; i < 1000; ++i) {
    const auto listed = app().engines()->processes();
    if (!listed.empty() && listed[0].state != engine::ProcessState::Running) break;
    ::usleep(10'000);
  }
  ASSERT_EQ(app().engines()->processes().at(0).state, engine::ProcessState::Exited);
  EXPECT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
  EXPECT_EQ(state(), "quarantined");
}

// A program started outside the launcher whose main thread has left while another
// thread works inside the tree: the process is alive, so neither uninstall nor purge
// goes through under it.
TEST_F(RemovalWorkflow, AProcessWhoseMainThreadLeftStillBlocksUninstallAndPurge) {
  {
    LeaderlessProcess child(installed_.root / "bin");
    ASSERT_TRUE(child.ready);
    EXPECT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)),
              "removal blocked: process " + std::to_string(child.pid) +
                  " is using the installation; close it first");
    expect_untouched();
  }
  ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
  {
    LeaderlessProcess child(quarantine() / "bin");
    ASSERT_TRUE(child.ready);
    EXPECT_EQ(failure(removal::purge_removed(app(), installed_.id)),
              "removal blocked: process " + std::to_string(child.pid) +
                  " is using the installation; close it first");
    EXPECT_EQ(state(), "quarantined");
    EXPECT_TRUE(fs::is_directory(quarantine() / "bin"));
  }
  EXPECT_EQ(failure(removal::purge_removed(app(), installed_.id)), "ok");
  EXPECT_EQ(state(), "purged");
}

TEST_F(RemovalWorkflow, RecoverCarriesOnAPendingRemoval) {
  ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
  // A crash after the move, before the row was marked: recover only updates the row.
  sql(app().paths().database, "UPDATE removal_jobs SET state = 'pending'");
  ASSERT_EQ(failure(removal::recover_removal(app(), installed_.id)), "ok");
  EXPECT_EQ(state(), "quarantined");
  EXPECT_TRUE(fs::is_directory(quarantine()));

  // A crash before the move: recover moves the tree.
  fs::rename(quarantine(), installed_.root);
  sql(app().paths().database, "UPDATE removal_jobs SET state = 'pending'");
  ASSERT_EQ(failure(removal::recover_removal(app(), installed_.id)), "ok");
  EXPECT_EQ(state(), "quarantined");
  EXPECT_FALSE(fs::exists(installed_.root));
  EXPECT_TRUE(fs::is_directory(quarantine()));

  // Both present: ambiguous, nothing changes.
  sql(app().paths().database, "UPDATE removal_jobs SET state = 'pending'");
  fs::create_directory(installed_.root);
  EXPECT_EQ(failure(removal::recover_removal(app(), installed_.id)),
            "removal blocked: ambiguous removal state; both paths exist or both are missing");
  EXPECT_EQ(state(), "pending");
  // Nor may a project that moved into the quarantine be carried away with it.
  fs::remove(installed_.root);
  ASSERT_TRUE(storage::projects::import_project(store(), kProject, (quarantine() / "Samples/qelProject").string(), "P",
                                                "5.4.0"));
  EXPECT_EQ(failure(removal::recover_removal(app(), installed_.id)),
            std::string("removal blocked: project ") + kProject + " still references this installation");
  EXPECT_EQ(state(), "pending");
}

// Each workflow's move (or the purge's deletion) is its change: a directory flush that
// fails after it is a warning naming the tree, and the workflow answers success with
// the journal carried on as after any flush.
TEST_F(RemovalWorkflow, AFailedFlushAfterTheMoveOrTheDeletionIsAWarning) {
  const std::string unflushed = ": Input/output error; the change is made, but may not survive a system crash";
  struct Case {
    const char* what;
    bool quarantined_first;
    std::function<removal::Result<void>()> act;
    const char* state;
    fs::path there;  // where the tree is afterwards (none: nowhere)
    std::string warning;
  } cases[] = {
      {"uninstall", false, [&] { return removal::uninstall_managed(app(), installed_.registry_id); }, "quarantined",
       quarantine(), "directory not flushed after renaming " + quarantine().string() + " into place" + unflushed},
      {"restore", true, [&] { return removal::restore_removed(app(), installed_.id); }, "restored", installed_.root,
       "directory not flushed after renaming " + installed_.root.string() + " into place" + unflushed},
      {"purge", true, [&] { return removal::purge_removed(app(), installed_.id); }, "purged", fs::path(),
       "directory not flushed after removing " + quarantine().string() + unflushed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.quarantined_first) {
      if (state() != "quarantined") {
        if (state() == "restored") {
          const auto again = registered();
          ASSERT_EQ(again.size(), 1u);
          installed_.registry_id = again[0].id;
        }
        ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
      }
    }
    // The lease folder is made (and flushed in its parent) by the first workflow that
    // takes a lease: here before the flushes fail, which are the ones after the move.
    fs::create_directories(app().paths().data / "engine-leases");
    ::qel::distribution::testing::CapturedWarnings warnings;
    ::qel::distribution::testing::fail_directory_syncs_after(0);
    const std::string answer = failure(c.act());
    ::qel::distribution::testing::fail_directory_syncs_after(std::nullopt);
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(state(), c.state);
    const std::string text = warnings.text();
    EXPECT_NE(text.find("warning " + c.warning + "\n"), std::string::npos) << text;
    for (const fs::path& path : {installed_.root, quarantine()})
      EXPECT_EQ(fs::exists(path), path == c.there) << path;
  }
}

TEST_F(RemovalWorkflow, RestoreRefusesWhatItCannotVerify) {
  ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
  // A changed file in the quarantine: not restored, nothing moves.
  const fs::path editor = quarantine() / "bin" / "qelEditor";
  const std::string original = distribution::testing::read_file(editor);
  write_file(editor, original + "tampered");
  auto refused = removal::restore_removed(app(), installed_.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), removal::RemovalError::Kind::Distribution);
  EXPECT_EQ(state(), "quarantined");
  EXPECT_TRUE(fs::is_directory(quarantine()));
  EXPECT_TRUE(registered().empty());

  // Something at the root again: ambiguous.
  write_file(editor, original);
  fs::create_directory(installed_.root);
  EXPECT_EQ(failure(removal::restore_removed(app(), installed_.id)), "removal blocked: ambiguous quarantine state");
  fs::remove(installed_.root);

  // Restoring that stopped after the move carries on from the tree at its root.
  sql(app().paths().database, "UPDATE removal_jobs SET state = 'restoring'");
  fs::rename(quarantine(), installed_.root);
  ASSERT_EQ(failure(removal::restore_removed(app(), installed_.id)), "ok");
  EXPECT_EQ(state(), "restored");
  EXPECT_EQ(registered().size(), 1u);
}

TEST_F(RemovalWorkflow, PurgeDeletesOnlyWhatItsJournalAuthorizes) {
  ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");

  // The original directory back: refused.
  fs::create_directory(installed_.root);
  EXPECT_EQ(failure(removal::purge_removed(app(), installed_.id)), "removal blocked: original installation directory exists");
  fs::remove(installed_.root);

  // Unsafe entries before the journal: refused, nothing recorded.
  fs::create_directory(home_ / "outside");
  write_file(home_ / "outside" / "keep", "keep");
  fs::create_directory_symlink(home_ / "outside", quarantine() / "escape");
  EXPECT_FALSE(removal::purge_removed(app(), installed_.id));
  EXPECT_EQ(state(), "quarantined");
  EXPECT_FALSE(storage::removal_jobs::purge_paths(store(), installed_.id));
  fs::remove(quarantine() / "escape");

  // A file added once the journal is written stops the deletion; the row stays
  // purging and the file and everything outside survive.
  ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("install.step").set([&](std::string_view step) {
    if (step == "purge journaled") write_file(quarantine() / "bin" / "late", "x");
  });
  EXPECT_EQ(failure(removal::purge_removed(app(), installed_.id)),
            "removal blocked: quarantine contains paths not authorized by the purge journal");
  ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("install.step").set({});
  EXPECT_EQ(state(), "purging");
  EXPECT_TRUE(fs::exists(quarantine() / "bin" / "late"));
  EXPECT_TRUE(fs::exists(home_ / "outside" / "keep"));
  const std::string journal = *storage::removal_jobs::purge_paths(store(), installed_.id);
  EXPECT_TRUE(journal.starts_with(R"({".qel-launcher":true,".qel-launcher/release.json":false,"Data":true,)"))
      << journal;
  EXPECT_NE(journal.find(R"("bin/qelEditor":false)"), std::string::npos) << journal;

  // Once it is gone, the purge carries on from the journal.
  fs::remove(quarantine() / "bin" / "late");
  ASSERT_EQ(failure(removal::purge_removed(app(), installed_.id)), "ok");
  EXPECT_EQ(state(), "purged");
  EXPECT_FALSE(fs::exists(quarantine()));
  EXPECT_TRUE(fs::exists(home_ / "outside" / "keep"));
}

TEST_F(RemovalWorkflow, PurgeWhoseQuarantineIsAlreadyGoneEndsPurged) {
  ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
  ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("install.step").set([&](std::string_view step) {
    if (step == "purge journaled") fs::remove_all(quarantine());
  });
  ASSERT_EQ(failure(removal::purge_removed(app(), installed_.id)), "ok");
  EXPECT_EQ(state(), "purged");
}

// A user's folder mounted inside the quarantine over a folder of the engine, with the
// same files, so that the verification passes: the purge refuses with the mount's path
// and deletes nothing, whether the mount is there before the journal is written or
// attached once it is. The purge runs in a child with a mount namespace of its own,
// which opens its own application (a forked child gets none of this one's threads),
// after this process has closed its own.
TEST_F(RemovalWorkflow, PurgeStopsAtAUsersFolderMountedInTheQuarantine) {
  ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
  const fs::path user = home_ / "user";
  const fs::path at = quarantine() / "Data";
  fs::copy(at, user, fs::copy_options::recursive);
  app_.reset();
  const std::string expected =
      "removal blocked: mount point inside the tree to remove: " + at.string();
  for (const bool after_journal : {false, true}) {
    SCOPED_TRACE(after_journal ? "mounted once the journal is written"
                               : "mounted before the purge");
    const auto users = contents_of(user);
    const std::string outcome = distribution::testing::in_child(
        [&]() -> std::string {
          auto opened = open_home(home_.path());
          if (!opened) return "application: " + opened.error();
          auto mount = [&] { return ::mount(user.c_str(), at.c_str(), nullptr, MS_BIND, nullptr); };
          if (after_journal) {
            ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("install.step").set([&](std::string_view step) {
              if (step == "purge journaled" && mount() != 0) std::abort();
            });
          } else if (mount() != 0) {
            return std::string("cannot mount: ") + std::strerror(errno);
          }
          const std::string purged = failure(removal::purge_removed(*opened, installed_.id));
          ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("install.step").set({});
          if (contents_of(user) != users) return purged + " (the user's folder changed)";
          return purged;
        },
        {.soft_descriptors = std::nullopt, .unprivileged = false, .private_mounts = true});
    EXPECT_EQ(outcome, expected);
    auto reopened = open_home(home_.path());
    ASSERT_TRUE(reopened) << reopened.error();
    app_.emplace(std::move(*reopened));
    EXPECT_EQ(state(), after_journal ? "purging" : "quarantined");
    EXPECT_EQ(contents_of(at), users) << "the engine's folder under the mount stays whole";
    EXPECT_TRUE(fs::exists(quarantine() / "bin" / "qelEditor"));
    app_.reset();
  }
}

// The removal insert finds no row when the removal row is in another state: a
// refusal of this removal, the database being sound.
TEST_F(RemovalWorkflow, UninstallRefusesARowInAnotherState) {
  ASSERT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "ok");
  ASSERT_EQ(failure(removal::restore_removed(app(), installed_.id)), "ok");
  const std::int64_t restored = registered().at(0).id;
  for (const char* stale : {"quarantined", "purging"}) {
    sql(app().paths().database, std::string("UPDATE removal_jobs SET state = '") + stale + "'");
    const auto refused = removal::uninstall_managed(app(), restored);
    EXPECT_EQ(failure(refused), "removal blocked: managed installation paths do not match the removal intent")
        << stale;
    if (!refused) {
      EXPECT_EQ(errors::ErrorReport::from_error(refused.error()).code, errors::ErrorCode::Blocked);
    }
    EXPECT_TRUE(storage::installations::get(store(), restored));
    EXPECT_TRUE(fs::is_directory(installed_.root));
  }
}

// A database that refuses the removal's write is a storage failure, and the
// transaction leaves the registration as it was.
TEST_F(RemovalWorkflow, UninstallWhoseJournalWriteTheDatabaseRefusesIsAStorageFailure) {
  sql(app().paths().database,
      "CREATE TRIGGER refuse_removal BEFORE INSERT ON removal_jobs"
      " BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END");
  const auto refused = removal::uninstall_managed(app(), installed_.registry_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(failure(refused).starts_with("database operation failed: error returned from database"))
      << failure(refused);
  EXPECT_EQ(errors::ErrorReport::from_error(refused.error()).code, errors::ErrorCode::Storage);
  expect_untouched();
}

TEST_F(RemovalWorkflow, ARegistrationWhoseRootWasTamperedWith) {
  // The recorded root names another directory than the journal's UUID.
  sql(app().paths().database, "UPDATE installations SET sdk_root = sdk_root || '-moved'");
  EXPECT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)),
            "removal blocked: registry root is not the expected managed UUID directory");
  sql(app().paths().database, "UPDATE installations SET sdk_root = NULL");
  EXPECT_EQ(failure(removal::uninstall_managed(app(), installed_.registry_id)), "removal blocked: missing registry root");
  EXPECT_TRUE(fs::is_directory(installed_.root));
  EXPECT_EQ(state(), "(none)");
}

}  // namespace
}  // namespace qel::core::removal_test
