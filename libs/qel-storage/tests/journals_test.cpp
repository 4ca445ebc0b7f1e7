// The installation and removal journals and the registry summary on a real database
// file: their state machines, the stale-caller conditions and the listing orders.
#include <functional>

#include "fixture.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"
#include "qel/storage/removal_jobs.hpp"
#include "qel/storage/support.hpp"

namespace qel::storage::test {
namespace {

// The JSON target of an installation. The digest is the part the tests vary, since the journal is
// matched with a registration by it; it is pasted in unescaped.
std::string target(const std::string& sha256) {
  return R"({"path":"releases/r.json","size":10,"sha256":")" + sha256 + R"("})";
}

// Ties each job to a directory through its uuid: the job "u1" has the root "/engines/u1". The
// tests pass the same root to the removal calls, which compare it with what is recorded.
class Journal : public StoreTest {
 protected:
  // Journals and completes a managed installation at "/engines/<uuid>".
  InstallationRecord install(const std::string& uuid, const std::string& release = "r1",
                             const std::string& sha256 = "d1") {
    const std::string components[] = {"base", "editor"};
    ok(installation_jobs::begin_installation(store_, uuid, release, target(sha256), components));
    // Works only after begin_installation with the same uuid and release, because completion looks
    // for a pending job that matches both.
    return ok(installation_jobs::complete_installation(store_, uuid, release, sha256,
                                                       root(uuid) + "/bin", root(uuid)));
  }
  static std::string root(const std::string& uuid) { return "/engines/" + uuid; }
  std::string job_state(const std::string& uuid) {
    // Gives "state,registry_id", for example "pending,NULL". Without IFNULL a missing registry_id
    // would turn the whole text into NULL and hide the state.
    return raw().text(
        "SELECT state || ',' || IFNULL(registry_id, 'NULL') FROM installation_jobs WHERE id = '" +
        uuid + "'");
  }
  std::string removal_state(const std::string& uuid) {
    return raw().text("SELECT state FROM removal_jobs WHERE id = '" + uuid + "'");
  }
};

TEST_F(Journal, AnInstallationIsJournaledThenCompletedWithItsRegistration) {
  // The second id holds quotes, so that the escaping of the component list is put to work.
  const std::string components[] = {"base", "a \"quoted\" id"};
  ok(installation_jobs::begin_installation(store_, "u1", "r1", target("d1"), components));
  auto jobs = ok(installation_jobs::list(store_));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, InstallationState::Pending);
  EXPECT_EQ(jobs[0].target_json, target("d1"));
  EXPECT_EQ(jobs[0].components_json, R"(["base","a \"quoted\" id"])");
  EXPECT_EQ(jobs[0].registry_id, std::nullopt);
  // SQLite's own JSON reader gets the unescaped id back, which shows that the stored text is valid
  // JSON and not merely the expected string.
  EXPECT_EQ(raw().text("SELECT json_extract(components_json, '$[1]') FROM installation_jobs"),
            "a \"quoted\" id");
  // A uuid can be journaled once; the second insert meets the primary key, even with identical
  // contents.
  EXPECT_EQ(
      failure(installation_jobs::begin_installation(store_, "u1", "r1", target("d1"), components)),
      "database operation failed: error returned from database: (code: 1555) UNIQUE constraint "
      "failed:"
      " installation_jobs.id");

  const auto record = ok(installation_jobs::complete_installation(
      store_, "u1", "r1", "d1", "/engines/u1/bin", "/engines/u1"));
  // The database assigns the id, so it is taken from the record itself; the other fields are
  // compared with fixed values.
  EXPECT_EQ(record, (InstallationRecord{record.id, "/engines/u1/bin", "/engines/u1", true}));
  // The job must carry the id of the row that was registered, as managed_installation_job finds it
  // by that id.
  EXPECT_EQ(job_state("u1"), "completed," + std::to_string(record.id));
  const auto job = ok(installation_jobs::managed_installation_job(store_, record.id));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->id, "u1");
  EXPECT_EQ(job->state, InstallationState::Completed);
}

TEST_F(Journal, CompletionRefusesAStaleCallerAndRegistersNothing) {
  install("done");
  const std::string components[] = {"base"};
  ok(installation_jobs::begin_installation(store_, "u2", "r2", target("d2"), components));
  ok(installation_jobs::begin_installation(store_, "u3", "r3", target("d3"), components));
  ok(installation_jobs::interrupt_installation(store_, "u3"));
  // Each caller is stale in its own way: u2 is pending but for another release, "done" is already
  // completed, u3 was interrupted, and the last has no job at all.
  struct Case {
    const char *uuid, *release;
  } cases[] = {{"u2", "other release"}, {"done", "r1"}, {"u3", "r3"}, {"unknown", "r1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(failure(installation_jobs::complete_installation(store_, c.uuid, c.release, "d",
                                                               "/x/bin", "/x")),
              kRowNotFound);
  }
  // The one row comes from install("done"); no refused completion may leave a registration behind.
  EXPECT_EQ(ok(installations::list(store_)).size(), 1u);
  EXPECT_EQ(job_state("u2"), "pending,NULL");
}

TEST_F(Journal, InterruptionTouchesOnlyPendingJobs) {
  install("done");
  const std::string components[] = {"base"};
  ok(installation_jobs::begin_installation(store_, "u2", "r2", target("d2"), components));
  ok(installation_jobs::interrupt_installation(store_, "u2"));
  // Unlike completion, interrupting a job that is completed or unknown is a success that changes
  // nothing; ok() would end the test otherwise.
  ok(installation_jobs::interrupt_installation(store_, "done"));
  ok(installation_jobs::interrupt_installation(store_, "unknown"));
  EXPECT_EQ(job_state("u2"), "interrupted,NULL");
  EXPECT_EQ(raw().text("SELECT state FROM installation_jobs WHERE id = 'done'"), "completed");
}

TEST_F(Journal, ListingsAreNewestFirstWithEqualTimesByAscendingId) {
  const std::string components[] = {"base"};
  for (const char* id : {"b", "c", "a", "d"}) {
    ok(installation_jobs::begin_installation(store_, id, "r", target("d"), components));
  }
  Raw raw = this->raw();
  // The jobs went in as b, c, a, d. With d at 50 and the rest at 100, the expected a, b, c, d
  // needs time first and then the id, not the insertion order.
  raw.exec("UPDATE installation_jobs SET created_at = CASE id WHEN 'd' THEN 50 ELSE 100 END");
  // Planted directly, since begin_removal would need a real installation for each row. y goes in
  // before x at the same time, so insertion order would give the wrong answer.
  raw.exec(
      "INSERT INTO removal_jobs (id, registry_id, root_path, release_id, state, created_at) VALUES"
      " ('y', 1, '/y', 'r', 'purged', 100), ('x', 2, '/x', 'r', 'purged', 100), ('z', 3, '/z', "
      "'r', 'purged', 200)");
  std::vector<std::string> ids;
  for (const auto& job : ok(installation_jobs::list(store_))) ids.push_back(job.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  ids.clear();
  for (const auto& job : ok(removal_jobs::list(store_))) ids.push_back(job.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "x", "y"}));
}

TEST_F(Journal, TheManagedJobMustAgreeWithTheRegistration) {
  const auto record = install("u1", "r1", "d1");
  EXPECT_TRUE(ok(installation_jobs::managed_installation_job(store_, record.id)).has_value());
  // An id without a registration gives an empty value, not a failure.
  EXPECT_EQ(ok(installation_jobs::managed_installation_job(store_, 999)), std::nullopt);
  // Each change breaks the match between the job and its registration in one place. The damaged
  // text must count as no match as well, rather than surface as a JSON error from the query.
  struct Case {
    const char* name;
    const char* change;
  } cases[] = {
      {"other digest", R"(UPDATE installation_jobs SET target_json = '{"sha256":"other"}')"},
      {"no digest", R"(UPDATE installation_jobs SET target_json = '{"size":10}')"},
      {"damaged text", "UPDATE installation_jobs SET target_json = 'not json'"},
      {"other release", "UPDATE installation_jobs SET release_id = 'r2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw = this->raw();
    raw.exec(c.change);
    EXPECT_EQ(ok(installation_jobs::managed_installation_job(store_, record.id)), std::nullopt);
    // Puts back both columns that a case may have changed, so the next one starts from a matching
    // pair.
    raw.exec("UPDATE installation_jobs SET target_json = '" + target("d1") +
             "', release_id = 'r1'");
  }
}

TEST_F(Journal, RemovalRestoreAndRemovalAgain) {
  // Registered beforehand so that an installation remains to take over the default when the
  // managed one is removed.
  const auto other = ok(installations::register_installation(store_, "/ext/bin", std::nullopt));
  const auto first = install("u1");
  ok(installations::set_default_installation(store_, first.id));

  const auto removal = ok(removal_jobs::begin_removal(store_, first.id, "u1", root("u1")));
  EXPECT_EQ(removal.id, "u1");
  EXPECT_EQ(removal.registry_id, first.id);
  EXPECT_EQ(removal.root_path, root("u1"));
  EXPECT_EQ(removal.release_id, "r1");
  EXPECT_EQ(removal.state, RemovalState::Pending);
  // Beginning a removal already takes the registration away, before the job reaches Quarantined.
  EXPECT_EQ(failure(installations::get(store_, first.id)), kRowNotFound);
  EXPECT_TRUE(ok(installations::get(store_, other.id)).is_default);  // elected
  EXPECT_EQ(ok(installation_jobs::managed_installation_job(store_, first.id)), std::nullopt);
  // The installation job outlives its registration, so what was installed can still be read while
  // the removal is open.
  const auto intent = ok(removal_jobs::detached_installation_intent(store_, "u1"));
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->target_json, target("d1"));
  EXPECT_EQ(intent->components_json, R"(["base","editor"])");

  ok(removal_jobs::mark_quarantined(store_, "u1"));
  // Only a pending removal can be quarantined, so repeating the call matches no row.
  EXPECT_EQ(failure(removal_jobs::mark_quarantined(store_, "u1")), kRowNotFound);
  // The caller names the state it believes the job is in; the change happens only if that is still
  // true.
  ok(removal_jobs::transition_removal(store_, "u1", RemovalState::Quarantined, RemovalState::Restoring));
  const auto restored = ok(removal_jobs::complete_restoration(store_, "u1", "r1", root("u1"), "d1",
                                                              root("u1") + "/bin"));
  // The restoration registers a new row with a higher id instead of bringing the old one back.
  EXPECT_GT(restored.id, first.id);
  // It was the default before its removal, but the default has moved on and does not return with
  // it.
  EXPECT_FALSE(restored.is_default);
  EXPECT_EQ(removal_state("u1"), "restored");
  // The installation job is linked to the new id; with the old one, the managed lookup just below
  // would find nothing.
  EXPECT_EQ(job_state("u1"), "completed," + std::to_string(restored.id));
  EXPECT_TRUE(ok(installation_jobs::managed_installation_job(store_, restored.id)).has_value());
  // Once the job is linked to a registration again, it no longer counts as detached.
  EXPECT_EQ(ok(removal_jobs::detached_installation_intent(store_, "u1")), std::nullopt);

  // Removing the restored installation again reuses its row.
  raw().exec("UPDATE removal_jobs SET created_at = 5, purge_paths_json = '{}' WHERE id = 'u1'");
  const auto again = ok(removal_jobs::begin_removal(store_, restored.id, "u1", root("u1")));
  EXPECT_EQ(again.state, RemovalState::Pending);
  EXPECT_EQ(again.registry_id, restored.id);
  EXPECT_EQ(again.created_at, 5);
  EXPECT_EQ(raw().text("SELECT purge_paths_json FROM removal_jobs"), "NULL");
  EXPECT_EQ(ok(removal_jobs::list(store_)).size(), 1u);
}

TEST_F(Journal, RemovalRefusesEveryInstallationThatDoesNotQualify) {
  struct Case {
    const char* name;
    // Takes the record because its id is known only after the installation inside the loop.
    std::function<void(const InstallationRecord&)> change;
    std::string root;
    std::string uuid;
  } cases[] = {
      {"pinned project",
       [this](const InstallationRecord& r) {
         // A project pinned to the installation blocks its removal, though uuid, root and digest
         // all match.
         ok(projects::import_project(store_, "p", "/p", "P", "1"));
         ok(projects::pin_project(store_, "p", r.id));
       },
       root("u1"), "u1"},
      {"other root", [](const InstallationRecord&) {}, "/elsewhere", "u1"},
      {"other uuid", [](const InstallationRecord&) {}, root("u1"), "u2"},
      {"source root changed",
       [this](const InstallationRecord&) {
         raw().exec("UPDATE installations SET sdk_root = '/x'");
       },
       root("u1"), "u1"},
      {"journal digest differs",
       [this](const InstallationRecord&) {
         raw().exec(R"(UPDATE installation_jobs SET target_json = '{"sha256":"x"}')");
       },
       root("u1"), "u1"},
      {"job being removed",
       [this](const InstallationRecord& r) {
         // An open removal for the same uuid must not be overwritten, unlike the restored one that
         // the previous test reuses.
         raw().exec(
             "INSERT INTO removal_jobs (id, registry_id, root_path, release_id, state) VALUES "
             "('u1', " +
             std::to_string(r.id) + ", '/engines/u1', 'r1', 'quarantined')");
       },
       root("u1"), "u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw = this->raw();
    // Rows that refer to an installation are deleted before the installations, since this
    // connection enforces foreign keys.
    raw.exec(
        "DELETE FROM projects; DELETE FROM removal_jobs; DELETE FROM installation_jobs; DELETE "
        "FROM installations");
    const auto record = install("u1");
    c.change(record);
    EXPECT_EQ(failure(removal_jobs::begin_removal(store_, record.id, c.uuid, c.root)),
              kRowNotFound);
    // A refusal must leave the registration in place, although a successful begin_removal takes it
    // away.
    EXPECT_EQ(ok(installations::get(store_, record.id)).binary_dir, record.binary_dir);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM managed_installations"), 1);
    // Counts pending rows only, because the last case plants a quarantined one itself.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM removal_jobs WHERE state = 'pending'"), 0);
  }
}

TEST_F(Journal, PurgeKeepsItsMapUntilPurged) {
  const auto record = install("u1");
  ok(removal_jobs::begin_removal(store_, record.id, "u1", root("u1")));
  const std::string map = R"({"Data":true,"Data/Base":true,"version.txt":false})";
  EXPECT_EQ(failure(removal_jobs::begin_purge(store_, "u1", map)), kRowNotFound);  // still pending
  // The map can be read only while the job is purging; before that the call fails rather than
  // returning an empty map.
  EXPECT_EQ(failure(removal_jobs::purge_paths(store_, "u1")), kRowNotFound);
  ok(removal_jobs::mark_quarantined(store_, "u1"));
  ok(removal_jobs::begin_purge(store_, "u1", map));
  // The text comes back exactly as it was given, not parsed and written anew.
  EXPECT_EQ(ok(removal_jobs::purge_paths(store_, "u1")), map);
  // A stale restore request meets a purging job and changes nothing.
  EXPECT_EQ(failure(removal_jobs::transition_removal(store_, "u1", RemovalState::Quarantined, RemovalState::Restoring)),
            kRowNotFound);
  EXPECT_EQ(removal_state("u1"), "purging");
  // The last step ends the access to the map: the read that follows fails again.
  ok(removal_jobs::transition_removal(store_, "u1", RemovalState::Purging, RemovalState::Purged));
  EXPECT_EQ(failure(removal_jobs::purge_paths(store_, "u1")), kRowNotFound);
  EXPECT_EQ(failure(removal_jobs::transition_removal(store_, "unknown", RemovalState::Purging, RemovalState::Purged)),
            kRowNotFound);
}

TEST_F(Journal, ARestorationFailingInItsLastStepLeavesTheJobRestoring) {
  const auto record = install("u1");
  ok(removal_jobs::begin_removal(store_, record.id, "u1", root("u1")));
  ok(removal_jobs::mark_quarantined(store_, "u1"));
  ok(removal_jobs::transition_removal(store_, "u1", RemovalState::Quarantined, RemovalState::Restoring));
  // Wrong identity: the first step refuses.
  EXPECT_EQ(failure(removal_jobs::complete_restoration(store_, "u1", "r2", root("u1"), "d1",
                                                       root("u1") + "/bin")),
            kRowNotFound);
  // The release is right this time but the root is not; each of the two is checked by itself.
  EXPECT_EQ(failure(removal_jobs::complete_restoration(store_, "u1", "r1", "/x", "d1",
                                                       root("u1") + "/bin")),
            kRowNotFound);
  // Another digest: the relink (third step) refuses after two steps have run.
  EXPECT_EQ(failure(removal_jobs::complete_restoration(store_, "u1", "r1", root("u1"), "other",
                                                       root("u1") + "/bin")),
            kRowNotFound);
  // The three checks together show that the steps before the failing one were undone: the job is
  // back in Restoring, no installation is registered and the installation job has no link.
  EXPECT_EQ(removal_state("u1"), "restoring");
  EXPECT_TRUE(ok(installations::list(store_)).empty());
  EXPECT_EQ(job_state("u1"), "completed,NULL");
  // The same job can still be restored with the right digest, so the failed tries did not use it
  // up.
  ok(removal_jobs::complete_restoration(store_, "u1", "r1", root("u1"), "d1", root("u1") + "/bin"));
}

TEST_F(Journal, SummaryCountsEachStateOnce) {
  // With empty tables each count is 0, which equals a value-initialised summary.
  EXPECT_EQ(ok(support::registry_summary(store_)), RegistrySummary{});

  const auto record = install("u1");
  RegistrySummary expected;
  expected.installations = 1;
  expected.managed_installations = 1;
  expected.completed_installations = 1;
  EXPECT_EQ(ok(support::registry_summary(store_)), expected);

  ok(removal_jobs::begin_removal(store_, record.id, "u1", root("u1")));
  ok(removal_jobs::mark_quarantined(store_, "u1"));
  ok(removal_jobs::transition_removal(store_, "u1", RemovalState::Quarantined, RemovalState::Restoring));
  ok(removal_jobs::complete_restoration(store_, "u1", "r1", root("u1"), "d1", root("u1") + "/bin"));
  EXPECT_EQ(ok(support::registry_summary(store_)), expected);  // a restored job is not counted

  Raw raw = this->raw();
  // Two projects, of which only p2 names an installation: projects is 2 and pinned_projects 1.
  raw.exec(
      "INSERT INTO projects (id, manifest_path, name, engine_version, installation_id) VALUES"
      " ('p1', '/p1', 'p', '1', NULL), ('p2', '/p2', 'p', '1', " +
      std::to_string(ok(installations::list(store_))[0].id) + ")");
  // Adds one pending and two interrupted jobs; the completed count stays 1, from u1.
  raw.exec(
      "INSERT INTO installation_jobs (id, release_id, target_json, components_json, state) VALUES"
      " ('j1', 'r', '{}', '[]', 'pending'), ('j2', 'r', '{}', '[]', 'interrupted'), ('j3', 'r', "
      "'{}', '[]', 'interrupted')");
  std::string removals =
      "INSERT INTO removal_jobs (id, registry_id, root_path, release_id, state) VALUES ";
  int n = 0;
  // Quarantined appears twice to set its count apart from its neighbours. The purged row, like the
  // restored u1, has no column in the summary and must not show up in any count.
  for (const char* state :
       {"pending", "quarantined", "quarantined", "restoring", "purging", "purged"}) {
    // The separator goes before every row but the first, where n is 0; n also makes the ids r0 to
    // r5 distinct.
    removals += std::string(n ? ", " : "") + "('r" + std::to_string(n) + "', 1, '/r', 'r', '" +
                state + "')";
    ++n;
  }
  raw.exec(removals);
  std::string downloads =
      "INSERT INTO download_jobs (id, request_json, release_id, state, total_archives, "
      "total_bytes) VALUES ";
  n = 0;
  // Completed appears twice and interrupted three times, so that a swap with a neighbouring state
  // that occurs once would be noticed.
  for (const char* state : {"queued", "running", "completed", "completed", "failed", "cancelled",
                            "interrupted", "interrupted", "interrupted"}) {
    downloads += std::string(n ? ", " : "") + "('d" + std::to_string(n) + "', '{}', 'r', '" +
                 state + "', 1, 1)";
    ++n;
  }
  raw.exec(downloads);
  // In field order: installations 1, managed 1, projects 2, pinned 1; installation jobs 1 pending,
  // 1 completed, 2 interrupted; removals 1 pending, 2 quarantined, 1 restoring, 1 purging;
  // downloads 1 queued, 1 running, 2 completed, 1 failed, 1 cancelled, 3 interrupted.
  EXPECT_EQ(ok(support::registry_summary(store_)),
            (RegistrySummary{1, 1, 2, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 2, 1, 1, 3}));
}

}  // namespace
}  // namespace qel::storage::test
