// maintenance_snapshot, maintenance_uninstall and maintenance_removal through the
// dispatcher, on a managed installation installed for real.
#include "../../src/commands/removal_progress.hpp"
#include "maintenance_fixture.hpp"
#include "qel/core/app/removal.hpp"

namespace qel::desktop::testing {
namespace {

using core::removal_test::Sleeper;

// The lines the lifecycle keeps for an uninstall and a purge, in the user's words.
TEST(RemovalProgress, SaysWhatIsMovedVerifiedOrDeletedAndHowMuchOfIt) {
  using core::removal::Progress;
  using Phase = Progress::Phase;
  const std::uint64_t gib = std::uint64_t{1} << 30;
  struct Case {
    Progress progress;
    const char* line;
  };
  for (const Case& c : {
           Case{{Phase::Moving, "/d/engines/u", 0, 0, 0, 0}, "Moving /d/engines/u into quarantine"},
           Case{{Phase::Verifying, "bin/qelEditor", 3, 8, gib + gib / 4, 4 * gib},
                "Verifying bin/qelEditor: 3 of 8 files, 1.25 of 4.00 GiB checked"},
           Case{{Phase::Verifying, "", 8, 8, 4 * gib, 4 * gib},
                "Verified 8 files; looking for files the inventory does not list"},
           Case{{Phase::Deleting, "/d/engines/.qel-removed-u", 256, 1000, 0, 0},
                "Deleting /d/engines/.qel-removed-u: 256 of 1000 entries deleted"},
       }) {
    EXPECT_EQ(commands::removal_progress_line(c.progress), c.line);
  }
}

TEST_F(Maintenance, SnapshotShowsEveryListAndTheCache) {
  const fs::path manifest = make_project(home_ / "projects" / "a", uuid_for(1), "Alpha");
  ASSERT_EQ(run("project_import", {{"path", manifest.string()}}), ok("null"));

  const Answer answered = run("maintenance_snapshot");
  ASSERT_TRUE(answered.ok) << answered.json;
  std::size_t at = 0;
  for (const char* key : {"{\"engines\":", ",\"projects\":[", "],\"downloads\":[", "],\"removals\":[", "],\"cache\":{",
                          "},\"cache_error\":null}"}) {
    const std::size_t found = answered.json.find(key, at);
    EXPECT_NE(found, std::string::npos) << key << " in order in " << answered.json;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(nlohmann::ordered_json::parse(answered.json).dump(), answered.json) << "one compact text, keys in order";
  EXPECT_NE(answered.json.find(R"(,"projects":[{"id":")" + uuid_for(1) + R"(","name":"Alpha","installation_id":null}],)"),
            std::string::npos)
      << answered.json;
  json snapshot = json::parse(answered.json);
  ASSERT_EQ(snapshot["engines"].size(), 1u);
  EXPECT_EQ(snapshot["engines"][0]["id"], id_);
  EXPECT_EQ(snapshot["engines"][0]["managed"], true);
  EXPECT_EQ(snapshot["projects"], json::parse(R"([{"id":")" + uuid_for(1) +
                                              R"(","name":"Alpha","installation_id":null}])"));
  EXPECT_EQ(snapshot["downloads"], json::array());
  EXPECT_EQ(snapshot["removals"], json::array());
  EXPECT_EQ(snapshot["cache"]["archive_count"], 3) << "the installation's archives stay cached";
  EXPECT_EQ(snapshot["cache"]["maximum_bytes"], nullptr);
  EXPECT_EQ(snapshot["cache_error"], nullptr);

  // While the cache is trimmed (its maintenance lock held exclusively) the lists still come.
  {
    core::engine::test::ForeignLock trim(app_->paths().cache / "distribution-archives" / "maintenance.lock", LOCK_EX);
    ASSERT_TRUE(trim.acquired());
    snapshot = result("maintenance_snapshot");
    EXPECT_EQ(snapshot["cache"], nullptr);
    EXPECT_TRUE(snapshot["cache_error"].is_string() &&
                snapshot["cache_error"].get<std::string>().starts_with("distribution I/O: "))
        << snapshot["cache_error"];
    EXPECT_EQ(snapshot["engines"].size(), 1u);
  }

  // Removal jobs keep appearing whatever their state.
  ASSERT_EQ(uninstall(id_), ok("null"));
  snapshot = result("maintenance_snapshot");
  EXPECT_EQ(snapshot["engines"], json::array());
  ASSERT_EQ(snapshot["removals"].size(), 1u);
  EXPECT_EQ(snapshot["removals"][0]["id"], uuid_);
  EXPECT_EQ(snapshot["removals"][0]["state"], "quarantined");
  EXPECT_EQ(snapshot["removals"][0]["registry_id"], id_);

  // A database that fails fails the whole snapshot.
  sql("DROP TABLE removal_jobs");
  const auto [code, message] = refusal(run("maintenance_snapshot"));
  EXPECT_EQ(code, "storage") << message;
}

// The cache's directory comes from the diagnostics, whose readiness probe reads the
// settings row: without it the whole snapshot fails, nothing of its lists is answered.
TEST_F(Maintenance, SnapshotFailsAsAWholeWhenTheReadinessProbeFails) {
  ASSERT_TRUE(run("maintenance_snapshot").ok);
  sql("DELETE FROM settings");
  EXPECT_EQ(run("maintenance_snapshot"), command_error("storage", kRowNotFound));
}

TEST_F(Maintenance, UninstallRefusalsChangeNothing) {
  // Unconfirmed: refused before any lock, and the activity has ended.
  {
    core::engine::test::ForeignLock held(app_->paths().data / "installation-transactions.lock", LOCK_EX);
    ASSERT_TRUE(held.acquired());
    EXPECT_EQ(run("maintenance_uninstall", {{"id", id_}, {"confirmedClosed", false}}),
              command_error("distribution", "Close engine processes before uninstalling"));
    EXPECT_EQ(refusal(uninstall(id_)).first, "busy") << "the transaction lock is taken without waiting";
    EXPECT_EQ(status()["active"], json::array());
  }

  const std::int64_t external = register_engine(make_engine("external", "1.4.2"));
  const std::string no_journal = "removal blocked: installation has no completed authenticated ownership journal";
  EXPECT_EQ(uninstall(external), command_error("blocked", no_journal));
  EXPECT_EQ(uninstall(987), command_error("blocked", no_journal));

  // A project pinned to it blocks before any change to the database.
  const fs::path manifest = make_project(home_ / "projects" / "pinned", uuid_for(2));
  ASSERT_EQ(run("project_import", {{"path", manifest.string()}}), ok("null"));
  ASSERT_EQ(run("project_pin", {{"id", uuid_for(2)}, {"installation", id_}}), ok("null"));
  EXPECT_EQ(uninstall(id_),
            command_error("blocked", "removal blocked: project " + uuid_for(2) + " still references this installation"));
  ASSERT_EQ(run("project_pin", {{"id", uuid_for(2)}, {"installation", nullptr}}), ok("null"));

  // An existing quarantine for the same UUID.
  fs::create_directory(quarantine());
  EXPECT_EQ(uninstall(id_),
            command_error("blocked", "removal blocked: managed installation paths do not match the removal intent"));
  fs::remove(quarantine());

  // Another registered build inside the tree.
  const fs::path nested = root_ / "bin";
  sql("INSERT INTO installations (binary_dir, sdk_root, is_default) VALUES ('" + (root_ / "nested").string() +
      "', NULL, 0)");
  EXPECT_EQ(uninstall(id_), command_error("blocked", "removal blocked: another registered engine refers to this tree"));
  sql("DELETE FROM installations WHERE binary_dir = '" + (root_ / "nested").string() + "'");

  // A process working inside the tree, started outside the system.
  {
    Sleeper sleeper(nested);
    EXPECT_EQ(uninstall(id_), command_error("blocked", "removal blocked: process " + std::to_string(sleeper.pid) +
                                                           " is using the installation; close it first"));
  }

  // An engine process started by the system holds the lease shared.
  const fs::path lease = app_->paths().data / "engine-leases" / (std::to_string(id_) + ".lock");
  {
    core::engine::test::ForeignLock running(lease, LOCK_SH);
    ASSERT_TRUE(running.acquired());
    EXPECT_EQ(refusal(uninstall(id_)).first, "busy");
  }

  // Nothing of it changed: still registered, no removal job, the tree in place, and
  // neither lock is left held.
  EXPECT_TRUE(core::engine::test::ForeignLock(lease, LOCK_EX).acquired());
  EXPECT_TRUE(
      core::engine::test::ForeignLock(app_->paths().data / "installation-transactions.lock", LOCK_EX).acquired());
  EXPECT_EQ(result("engine_list").size(), 2u);
  EXPECT_EQ(result("maintenance_snapshot")["removals"], json::array());
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_FALSE(fs::exists(quarantine()));
  EXPECT_EQ(status()["active"], json::array());
}

TEST_F(Maintenance, UninstallQuarantinesAndReelectsTheDefault) {
  const std::int64_t external = register_engine(make_engine("external", "1.4.2"));
  ASSERT_EQ(run("engine_default", {{"id", id_}}), ok("null"));
  ASSERT_EQ(uninstall(id_), ok("null"));
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(fs::is_directory(quarantine()));
  EXPECT_EQ(removal_state(), "quarantined");
  const json engines = result("engine_list");
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0]["id"], external);
  EXPECT_EQ(engines[0]["is_default"], true);

  // Restored, it gets a new id and is not the default, since there is one.
  ASSERT_EQ(removal("restore"), ok("null"));
  EXPECT_EQ(removal_state(), "restored");
  EXPECT_EQ(removal_column("registry_id"), id_) << "the job keeps the id it had";
  EXPECT_TRUE(fs::is_directory(root_));
  std::int64_t restored = 0;
  for (const json& engine : result("engine_list"))
    if (engine["id"] != external) {
      restored = engine["id"];
      EXPECT_EQ(engine["is_default"], false);
      EXPECT_EQ(engine["managed"], true);
    }
  EXPECT_NE(restored, 0);
  EXPECT_NE(restored, id_);

  // A second uninstall reuses the restored job: pending again, then quarantined,
  // creation time kept.
  const json created = removal_column("created_at");
  ASSERT_EQ(run("engine_unregister", {{"id", external}}), ok("null"));
  ASSERT_EQ(uninstall(restored), ok("null"));
  EXPECT_EQ(removal_state(), "quarantined");
  EXPECT_EQ(removal_column("created_at"), created);
  EXPECT_EQ(removal_column("registry_id"), restored);
  EXPECT_EQ(result("engine_list"), json::array()) << "uninstalling the only installation leaves no default";
}

// Every state of a removal job against every action. A decoy directory at the
// installation root makes each accepted action stop at its first path check, so the
// table shows which combinations pass the state check without changing anything.
TEST_F(Maintenance, RemovalStateActionMatrix) {
  ASSERT_EQ(uninstall(id_), ok("null"));
  fs::create_directory(root_);
  const std::string prefix = "removal blocked: ";
  const std::string no_pending = prefix + "no pending removal with this ID";
  const std::string no_restorable = prefix + "no restorable removal with this ID";
  const std::string no_purgeable = prefix + "no purgeable removal with this ID";
  const std::string ambiguous_removal = prefix + "ambiguous removal state; both paths exist or both are missing";
  const std::string exists = prefix + "original installation directory exists";
  struct Row {
    std::string state, recover, restore, purge;
  };
  const std::vector<Row> table{
      {"pending", ambiguous_removal, no_restorable, no_purgeable},
      {"quarantined", no_pending, prefix + "ambiguous quarantine state", exists},
      {"restoring", no_pending, prefix + "ambiguous restoration state", no_purgeable},
      {"restored", no_pending, no_restorable, no_purgeable},
      {"purging", no_pending, no_restorable, exists},
      {"purged", no_pending, no_restorable, no_purgeable},
  };
  for (const Row& row : table) {
    sql("UPDATE removal_jobs SET state = '" + row.state + "' WHERE id = '" + uuid_ + "'");
    for (const auto& [action, expected] : {std::pair{"recover", row.recover}, std::pair{"restore", row.restore},
                                           std::pair{"purge", row.purge}}) {
      SCOPED_TRACE(row.state + " x " + action);
      EXPECT_EQ(removal(action), command_error("blocked", expected));
      EXPECT_EQ(removal_state(), row.state);
    }
  }
  EXPECT_TRUE(fs::is_directory(quarantine()));
  EXPECT_EQ(removal_column("purge_paths_json"), nullptr);

  // Ids are compared byte for byte; the confirmations come before everything.
  sql("UPDATE removal_jobs SET state = 'quarantined' WHERE id = '" + uuid_ + "'");
  std::string upper = uuid_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(removal("restore", upper), command_error("blocked", no_restorable));
  for (const char* action : {"recover", "restore", "purge"})
    EXPECT_EQ(run("maintenance_removal",
                  {{"id", uuid_}, {"action", action}, {"confirmedClosed", false}, {"confirmedPermanent", true}}),
              command_error("distribution", "Close engine processes before continuing"));
  EXPECT_EQ(removal("purge", "", false), command_error("distribution", "Permanent deletion requires explicit confirmation"));
  EXPECT_EQ(run("maintenance_removal", {{"id", uuid_}, {"action", {{"purge", nullptr}}}, {"confirmedClosed", true},
                                        {"confirmedPermanent", false}}),
            command_error("distribution", "Permanent deletion requires explicit confirmation"))
      << "the one-member object form reads as the action";
  for (const json& action : {json("Purge"), json({{"purge", 1}}), json({{"purge", nullptr}, {"restore", nullptr}})}) {
    const Answer refused = run("maintenance_removal", {{"id", uuid_}, {"action", action}, {"confirmedClosed", true},
                                                        {"confirmedPermanent", true}});
    EXPECT_EQ(refusal(refused).first, "(argument)") << action;
  }
  EXPECT_EQ(run("maintenance_removal",
                {{"id", uuid_}, {"action", "Purge"}, {"confirmedClosed", true}, {"confirmedPermanent", true}}),
            argument_error("invalid args `action` for command `maintenance_removal`: unknown variant `Purge`, "
                           "expected one of `recover`, `restore`, `purge`"));
  EXPECT_EQ(status()["active"], json::array());
}

TEST_F(Maintenance, PurgeWritesItsJournalThenDeletesExactlyIt) {
  ASSERT_EQ(uninstall(id_), ok("null"));
  ASSERT_EQ(removal("purge"), ok("null"));
  EXPECT_EQ(removal_state(), "purged");
  EXPECT_FALSE(fs::exists(quarantine()));
  EXPECT_FALSE(fs::exists(root_));
  // Directories true, files false, in component order, compact.
  EXPECT_EQ(removal_column("purge_paths_json"),
            R"({".qel-launcher":true,".qel-launcher/release.json":false,"Data":true,"Data/Base":true,)"
            R"("Data/Base/base.pak":false,"Tools":true,"Tools/pack.py":false,"bin":true,)"
            R"("bin/qelBuildManifest.json":false,"bin/qelEditor":false,"bin/qelPlayer":false,)"
            R"("qelInstallation.json":false,"version.txt":false})");
  EXPECT_EQ(removal("purge"), command_error("blocked", "removal blocked: no purgeable removal with this ID"));
  EXPECT_EQ(result("engine_list"), json::array());
}

// A quarantine that no longer is what was installed can be neither restored nor
// purged; the job stays quarantined and no purge journal is written.
TEST_F(Maintenance, TamperedQuarantineStaysQuarantined) {
  ASSERT_EQ(uninstall(id_), ok("null"));
  const fs::path q = quarantine();
  const fs::path outside = home_ / "outside";
  write_file(outside, "keep me");
  struct Case {
    std::string name;
    std::function<void()> tamper, undo;
    std::string purge_code, purge_message;  // message empty: only the code is fixed
    bool restorable;                         // the verification alone does not see it
  };
  const std::string original = read_file(q / "version.txt");
  const std::vector<Case> cases{
      {"changed", [&] { write_file(q / "version.txt", "9.9.9\n"); }, [&] { write_file(q / "version.txt", original); },
       "metadata", "", false},
      {"added", [&] { write_file(q / "bin" / "extra", "x"); }, [&] { fs::remove(q / "bin" / "extra"); }, "metadata", "",
       false},
      {"removed", [&] { fs::rename(q / "Tools" / "pack.py", home_ / "pack.py"); },
       [&] { fs::rename(home_ / "pack.py", q / "Tools" / "pack.py"); }, "metadata", "", false},
      {"symlink", [&] { fs::create_symlink(outside, q / "bin" / "link"); }, [&] { fs::remove(q / "bin" / "link"); },
       "metadata", "", false},
      {"hard link", [&] { fs::create_hard_link(q / "version.txt", home_ / "second-name"); },
       [&] { fs::remove(home_ / "second-name"); }, "blocked",
       "removal blocked: cross-device or hard-linked quarantine entry", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper();
    const auto [code, message] = refusal(removal("purge"));
    EXPECT_EQ(code, c.purge_code) << message;
    if (!c.purge_message.empty()) {
      EXPECT_EQ(message, c.purge_message);
    }
    if (!c.restorable) {
      EXPECT_EQ(refusal(removal("restore")).first, "metadata");
    }
    EXPECT_EQ(removal_state(), "quarantined");
    EXPECT_EQ(removal_column("purge_paths_json"), nullptr);
    EXPECT_EQ(read_file(outside), "keep me");
    c.undo();
  }
  EXPECT_EQ(read_file(q / "version.txt"), original);
  ASSERT_EQ(removal("restore"), ok("null")) << "untouched again, it restores";
}

// An entry that appears after the purge journal was written blocks every purge until
// it is gone; a purge whose deletion already finished only marks the job.
TEST_F(Maintenance, PurgeRefusesEntriesTheJournalDoesNotList) {
  ASSERT_EQ(uninstall(id_), ok("null"));
  auto tree = core::removal::check_purge_tree(quarantine());
  ASSERT_TRUE(tree) << tree.error().display();
  const std::string journal = core::removal::purge_journal_json(*tree);
  sql("UPDATE removal_jobs SET state = 'purging', purge_paths_json = '" + journal + "' WHERE id = '" + uuid_ + "'");

  write_file(quarantine() / "Data" / "late.txt", "late");
  const std::string unauthorized = "removal blocked: quarantine contains paths not authorized by the purge journal";
  EXPECT_EQ(removal("purge"), command_error("blocked", unauthorized));
  EXPECT_EQ(removal("purge"), command_error("blocked", unauthorized));
  EXPECT_EQ(removal_state(), "purging");
  EXPECT_TRUE(fs::exists(quarantine() / "bin" / "qelEditor")) << "nothing was deleted";

  fs::remove(quarantine() / "Data" / "late.txt");
  fs::remove(quarantine() / "Tools" / "pack.py");  // a deletion that stopped half-way
  ASSERT_EQ(removal("purge"), ok("null"));
  EXPECT_EQ(removal_state(), "purged");
  EXPECT_FALSE(fs::exists(quarantine()));
  EXPECT_EQ(removal_column("purge_paths_json"), journal) << "written once, never rewritten";
}

TEST_F(Maintenance, RecoverFinishesAPendingUninstall) {
  // The state an uninstall leaves when the rename failed: unregistered, job pending,
  // tree still at its root.
  ASSERT_EQ(uninstall(id_), ok("null"));
  fs::rename(quarantine(), root_);
  sql("UPDATE removal_jobs SET state = 'pending' WHERE id = '" + uuid_ + "'");
  json snapshot = result("maintenance_snapshot");
  EXPECT_EQ(snapshot["engines"], json::array());
  EXPECT_EQ(snapshot["removals"][0]["state"], "pending");

  {
    Sleeper sleeper(root_ / "bin");
    EXPECT_EQ(removal("recover"), command_error("blocked", "removal blocked: process " + std::to_string(sleeper.pid) +
                                                               " is using the installation; close it first"));
    EXPECT_EQ(removal_state(), "pending");
  }
  ASSERT_EQ(removal("recover"), ok("null"));
  EXPECT_EQ(removal_state(), "quarantined");
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(fs::is_directory(quarantine()));
}

}  // namespace
}  // namespace qel::desktop::testing
