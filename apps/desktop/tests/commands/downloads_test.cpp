// The archive cache policy and the download-job queue through the dispatcher, over a
// real application, real signed repositories (a local copy and the same copy served
// by the loopback HTTPS server with its fault files) and the real archive cache.
#include <signal.h>
#include <sys/wait.h>
#include <utime.h>

#include <chrono>
#include <future>

#include "downloads_fixture.hpp"
#include "test_ca_environment.hpp"

namespace qel::desktop::testing {
namespace {

using Environment = distribution::testing::TestCaEnvironment;
// Registration happens during static initialisation, before any test starts, and googletest owns
// the object. The pointer is only there to give the call a place at namespace scope. The
// certificates that DownloadOverHttps serves with come from this environment.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(
    new Environment("qel-download-commands", [] { distribution::testing::scenario("engine-releases"); }));

// ---- cache_policy

class CachePolicy : public DownloadsTest {
 protected:
  // A cache file of `size` bytes whose modification time is `age` seconds ago.
  fs::path entry(const std::string& digit, std::string_view suffix, std::size_t size, int age) {
    // The fixture names the cache directory without creating it, so files planted ahead of any
    // command need it made first; an existing directory is fine.
    fs::create_directories(cache_);
    // Only the first character of `digit` counts: "a" with ".zip" names a file of 64 letters a
    // plus the suffix, as long as a SHA-256 digest in hex.
    const fs::path path = cache_ / (std::string(64, digit[0]) + std::string(suffix));
    write_file(path, std::string(size, 'x'));
    // The time is set after the write, which would otherwise leave the file dated now. An `age` of
    // 1000 therefore sorts as older than one of 100.
    const ::time_t when = ::time(nullptr) - age;
    const ::utimbuf times{when, when};
    ::utime(path.c_str(), &times);
    return path;
  }
  json policy(json action) { return result("cache_policy", {{"action", std::move(action)}}); }
};

TEST_F(CachePolicy, QuotaIsWrittenAndCleared) {
  json info = policy({{"kind", "set_quota"}, {"bytes", 1073741824}});
  // The quota is kept as bare decimal text in a file of its own inside the cache, and that file
  // shows up in none of the counts of the summary below.
  EXPECT_EQ(read_file(cache_ / "quota"), "1073741824");
  EXPECT_EQ(info, json::parse(R"({"archive_bytes":0,"partial_bytes":0,"archive_count":0,"partial_count":0,)"
                              R"("maximum_bytes":1073741824})"));
  // "bytes" beside "clear_quota" and keys the action does not define are ignored.
  info = policy({{"kind", "clear_quota"}, {"bytes", 5}, {"note", "x"}});
  // Clearing writes a word into the quota file instead of removing it, while the summary reports
  // the missing limit as null.
  EXPECT_EQ(read_file(cache_ / "quota"), "unlimited");
  EXPECT_EQ(info["maximum_bytes"], nullptr);
  EXPECT_EQ(status()["active"], json::array());
}

// The three cache files hold 10 + 20 + 5 = 35 bytes, and each trim below is measured against that
// total.
TEST_F(CachePolicy, TrimDeletesPartialsFirstThenTheOldest) {
  const fs::path newer = entry("a", ".zip", 10, 100);
  const fs::path older = entry("b", ".zip", 20, 1000);
  const fs::path partial = entry("c", ".partial", 5, 10);
  write_file(cache_ / "notes.txt", "not an archive, never counted");
  // A quota of 4096 is far above the 35 bytes present, so the deletions below can only come from
  // the trims.
  policy({{"kind", "set_quota"}, {"bytes", 4096}});

  // Above the total: nothing goes, the summary still comes.
  json info = policy({{"kind", "trim"}, {"bytes", 100}});
  EXPECT_EQ(info["archive_count"], 2);
  EXPECT_EQ(info["partial_bytes"], 5);

  // From 35 bytes down to 20: the partial goes first although it is the newest file, leaving 30.
  // That is still too much, so the older archive goes, leaving 10, and the newer one survives.
  info = policy({{"kind", "trim"}, {"bytes", 20}});
  EXPECT_TRUE(fs::exists(newer));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(info, json::parse(R"({"archive_bytes":10,"partial_bytes":0,"archive_count":1,"partial_count":0,)"
                              R"("maximum_bytes":4096})"));

  // Zero is a valid limit and not a request for no limit: the last archive goes too, while the
  // quota file and the unrelated text file stay.
  info = policy({{"kind", "trim"}, {"bytes", 0}});
  EXPECT_FALSE(fs::exists(newer));
  EXPECT_EQ(info["archive_count"], 0);
  EXPECT_EQ(info["archive_bytes"], 0);
  EXPECT_EQ(info["maximum_bytes"], 4096) << "trimming keeps the quota";
  EXPECT_EQ(read_file(cache_ / "notes.txt"), "not an archive, never counted");
}

// Each action fails while its arguments are being decoded, so the answer is an argument error with
// the decoder's own wording. Negative, fractional and quoted numbers are all refused for `bytes`,
// and the kind is matched with its case.
TEST_F(CachePolicy, UndecodableActionsChangeNothing) {
  const std::string prefix = "invalid args `action` for command `cache_policy`: ";
  const struct {
    json action;
    std::string detail;
  } cases[] = {
      {{{"kind", "trim"}, {"bytes", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"kind", "set_quota"}, {"bytes", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {{{"kind", "trim"}, {"bytes", "20"}}, "invalid type: string \"20\", expected u64"},
      {{{"kind", "trim"}}, "missing field `bytes`"},
      {{{"kind", "Trim"}, {"bytes", 1}}, "unknown variant `Trim`, expected one of `set_quota`, `clear_quota`, `trim`"},
      {{{"bytes", 1}}, "missing field `kind`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("cache_policy", {{"action", c.action}}), argument_error(prefix + c.detail)) << c.action;
  }
  // Nothing in this test creates the directory, so its absence shows that decoding failed before
  // the cache was touched.
  EXPECT_FALSE(fs::exists(cache_)) << "no call opened the cache";
}

// The cache's directory comes from the diagnostics, whose readiness probe reads the
// settings row: without it nothing is written into the cache.
TEST_F(CachePolicy, AFailedReadinessProbeChangesNothing) {
  // Removing the row makes the probe fail with the storage error for a missing row, which each of
  // the three kinds of action must pass on unchanged.
  sql("DELETE FROM settings");
  for (const json& action : {json{{"kind", "set_quota"}, {"bytes", 10}}, json{{"kind", "clear_quota"}},
                             json{{"kind", "trim"}, {"bytes", 0}}})
    EXPECT_EQ(run("cache_policy", {{"action", action}}), command_error("storage", kRowNotFound)) << action;
  EXPECT_FALSE(fs::exists(cache_)) << "no call opened the cache";
  EXPECT_EQ(status()["active"], json::array());
}

// ---- the queue

class DownloadQueue : public DownloadsTest {};

TEST_F(DownloadQueue, EnqueueStoresTheNormalisedIntent) {
  // Both paths reached through links: the intent holds what they resolve to.
  fs::create_directory_symlink(repo(), scenario_ / "mirror");
  // The trust root gets a link of its own, because the repository and the root are resolved as
  // separate paths.
  fs::create_symlink(root(), scenario_ / "root-link.json");
  json args = {{"request", request((scenario_ / "mirror").string(), false)},
               {"expectedSha256", release_digest(repo(), root())}};
  // request() always fills in the direct path of the root, so the link has to replace it
  // afterwards.
  args["request"]["trusted_root"] = (scenario_ / "root-link.json").string();
  const json queued = result("download_enqueue", args);

  // The request named no components, yet its job must match the plan for "editor": that plan pulls
  // in what the editor depends on and comes to three archives.
  const auto planned = archives({"editor"});
  ASSERT_EQ(planned.size(), 3u);
  std::uint64_t bytes = 0;
  // The job's total is the sum of the signed sizes, known before a single archive byte has been
  // fetched.
  for (const auto& target : planned) bytes += target.size;
  EXPECT_EQ(queued["release_id"], kRelease);
  EXPECT_EQ(queued["state"], "queued");
  EXPECT_EQ(queued["cancel_requested"], false);
  EXPECT_EQ(queued["attempts"], 0);
  EXPECT_EQ(queued["completed_archives"], 0);
  EXPECT_EQ(queued["total_archives"], 3);
  EXPECT_EQ(queued["total_bytes"], bytes);
  EXPECT_EQ(queued["diagnostic"], nullptr);
  // The answer leaves out the stored request, so intent_of has to read it straight from the
  // database.
  EXPECT_FALSE(queued.contains("request_json"));

  const json intent = intent_of(queued["id"]);
  EXPECT_EQ(intent["request"]["repository"], fs::canonical(repo()).string());
  EXPECT_EQ(intent["request"]["trusted_root"], fs::canonical(root()).string());
  EXPECT_EQ(intent["request"]["components"], json({"runtime", "tools", "editor"}))
      << "the defaults and their dependencies, as planned";
  // The intent pins the digest of the release as it was verified at enqueue. A later run compares
  // against what was stored, as RepublishedReleaseFailsBeforeAnyTransfer relies on.
  EXPECT_EQ(intent["release_target"]["sha256"], release_digest(repo(), root()));
  EXPECT_EQ(intent["archives"].size(), 3u);
  EXPECT_EQ(intent["archives"][0]["path"], planned[0].path);
  EXPECT_EQ(intent["root_identity"].get<std::string>().size(), 64u);
  EXPECT_TRUE(cached(".zip").empty() && cached(".partial").empty()) << "enqueue transfers no archive";
}

TEST_F(DownloadQueue, EnqueueRefusalsLeaveNoJob) {
  const std::string digest = release_digest(repo(), root());
  std::string upper = digest;
  // The upper-case digest stands for the same bytes, but the comparison is on text, so it counts
  // as a changed release. The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run("download_enqueue", {{"request", request(repo().string(), false)}, {"expectedSha256", upper}}),
            command_error("invalid_input", "release identity changed; reload the catalog"));

  json missing_root = request(repo().string(), false);
  missing_root["trusted_root"] = (scenario_ / "absent.json").string();
  const Answer absent = run("download_enqueue", {{"request", missing_root}, {"expectedSha256", digest}});
  ASSERT_FALSE(absent.ok);
  EXPECT_EQ(json::parse(absent.json)["code"], "not_found") << absent.json;

  // The repository and the digest are good here, so the refusal comes from the component name,
  // which the release's metadata does not offer.
  const Answer unknown = run("download_enqueue", {{"request", request(repo().string(), false, {"physics"})},
                                                  {"expectedSha256", digest}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(json::parse(unknown.json)["code"], "metadata") << unknown.json;

  // Unlike the cache_policy action, which ignores unknown keys, the request refuses them. The two
  // kinds of failure can be told apart by shape: an argument error is a plain JSON string, a
  // command error an object with a code.
  json extra = request(repo().string(), false);
  extra["mirror"] = true;
  const Answer refused = run("download_enqueue", {{"request", extra}, {"expectedSha256", digest}});
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(json::parse(refused.json).is_string()) << "an argument error, not a command error: " << refused.json;

  // The request's own description refuses the rest before anything is opened.
  const auto changed = [&](const char* key, const json& value) {
    // Each case starts from a fresh valid request with one key replaced, so the expected message
    // can only be about that key.
    json changed = request(repo().string(), false);
    changed[key] = value;
    return changed;
  };
  json no_components = request(repo().string(), false);
  no_components.erase("components");
  // The braces around 1 build the array [1], so that case fails on the element's type, while the
  // bare string "a" fails on the type of the list itself.
  const std::vector<std::pair<json, std::string>> undecodable = {
      {changed("https", "true"), "invalid type: string \"true\", expected a boolean"},
      {no_components, "missing field `components`"},
      {changed("components", {1}), "invalid type: integer `1`, expected a string"},
      {changed("components", "a"), "invalid type: string \"a\", expected a sequence"},
      {changed("channel", "lts"), "unknown variant `lts`, expected one of `stable`, `preview`, `candidate`, `nightly`"},
  };
  for (const auto& [bad, detail] : undecodable)
    EXPECT_EQ(run("download_enqueue", {{"request", bad}, {"expectedSha256", digest}}),
              argument_error("invalid args `request` for command `download_enqueue`: " + detail))
        << bad;

  // The sweep answers with the list of jobs, so an empty array proves that none of the refused
  // calls stored a row.
  EXPECT_EQ(result("download_recover"), json::array());
  EXPECT_EQ(status()["active"], json::array());
}

TEST_F(DownloadQueue, CancelAndRetryFollowTheStateMachine) {
  const json queued = enqueue();
  const std::string id = queued["id"];
  // No worker holds a queued job, so the cancel ends it at once instead of only setting the flag.
  json cancelled = result("download_cancel", {{"id", id}});
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["cancel_requested"], true);

  // Refused transitions: each leaves the row as it was.
  const Answer refused_cancel = run("download_cancel", {{"id", id}});
  // A transition the current state does not allow answers exactly like an unknown id. A caller
  // cannot tell the two apart from the error.
  EXPECT_EQ(refused_cancel, command_error("storage", kRowNotFound));
  EXPECT_EQ(run("download_cancel", {{"id", uuid_for(9)}}), command_error("storage", kRowNotFound));
  EXPECT_EQ(run("download_retry", {{"id", uuid_for(9)}}), command_error("storage", kRowNotFound));
  // The whole row is compared, so a refused call may not even touch a timestamp.
  EXPECT_EQ(job(id), cancelled);

  const json retried = result("download_retry", {{"id", id}});
  EXPECT_EQ(retried["state"], "queued");
  EXPECT_EQ(retried["cancel_requested"], false);
  // A retry reuses the same row: it clears the flag but keeps the creation time and the count of
  // attempts, which grows only when a run claims the job.
  EXPECT_EQ(retried["attempts"], queued["attempts"]);
  EXPECT_EQ(retried["created_at"], queued["created_at"]);
  EXPECT_EQ(run("download_retry", {{"id", id}}), command_error("storage", kRowNotFound)) << "a queued job";

  // A running job keeps running with the flag set; the worker ends it.
  sql("UPDATE download_jobs SET state = 'running' WHERE id = '" + id + "'");
  // The state was set by hand and no worker exists, so nothing can react to the flag and the row
  // can be seen between the request and its effect.
  const json flagged = result("download_cancel", {{"id", id}});
  EXPECT_EQ(flagged["state"], "running");
  EXPECT_EQ(flagged["cancel_requested"], true);
  EXPECT_EQ(run("download_retry", {{"id", id}}), command_error("storage", kRowNotFound)) << "a running job";
}

TEST_F(DownloadQueue, RecoverSweepsAbandonedJobsUnderTheLease) {
  // Three jobs for the same release can wait side by side; enqueue does not merge duplicates.
  const std::string cancelled = enqueue()["id"];
  const std::string interrupted = enqueue()["id"];
  const std::string waiting = enqueue()["id"];
  // A row marked running while nobody holds the worker lease is what a dead worker leaves behind.
  // With the cancel flag set the sweep must end it as cancelled, without the flag as interrupted.
  sql("UPDATE download_jobs SET state = 'running', cancel_requested = 1 WHERE id = '" + cancelled + "'");
  sql("UPDATE download_jobs SET state = 'running' WHERE id = '" + interrupted + "'");

  // A lease held elsewhere in this process conflicts as one held by another process.
  {
    // The inner scope matters: the lease is given back at its closing brace, and the sweep after
    // it would be refused as busy otherwise.
    auto held = core::downloads::download_worker_lease(*app_);
    ASSERT_TRUE(held);
    const Answer busy = run("download_recover");
    ASSERT_FALSE(busy.ok);
    EXPECT_EQ(json::parse(busy.json)["code"], "busy") << busy.json;
    EXPECT_EQ(job(interrupted)["state"], "running") << "a refused sweep changes nothing";
  }

  const json listed = result("download_recover");
  ASSERT_EQ(listed.size(), 3u);
  // Jobs are matched by id, so the test does not depend on the order of the list. With exactly
  // three entries, the last branch must be the waiting job, which the sweep lists but leaves
  // queued.
  for (const json& each : listed) {
    if (each["id"] == cancelled) {
      EXPECT_EQ(each["state"], "cancelled");
      EXPECT_EQ(each["diagnostic"], "Worker interrupted");
    } else if (each["id"] == interrupted) {
      EXPECT_EQ(each["state"], "interrupted");
      EXPECT_EQ(each["diagnostic"], "Worker interrupted");
    } else {
      EXPECT_EQ(each["id"], waiting);
      EXPECT_EQ(each["state"], "queued");
    }
  }
  // The lease taken here is a temporary and is given back at the end of the statement.
  EXPECT_TRUE(core::downloads::download_worker_lease(*app_)) << "the lease is released after the list";
}

// ---- the runner over the local repository

class DownloadRun : public DownloadsTest {};

TEST_F(DownloadRun, CompletesWithThrottledProgressAndNotifies) {
  notifications_on();
  const json queued = enqueue();
  // A null id asks for whatever is queued, and here that is the single job above.
  auto running = start("download_run", {{"id", nullptr}});
  const Answer answer = running->pending.get();
  ASSERT_TRUE(answer.ok) << answer.json;
  const json done = json::parse(answer.json);
  EXPECT_EQ(done["id"], queued["id"]);
  EXPECT_EQ(done["state"], "completed");
  EXPECT_EQ(done["attempts"], 1);
  EXPECT_EQ(done["completed_archives"], 3);
  EXPECT_EQ(done["completed_bytes"], queued["total_bytes"]);
  EXPECT_EQ(done["diagnostic"], nullptr);
  EXPECT_EQ(notifications(), std::vector<std::string>{"Download completed|The selected archives have been verified."});

  const auto planned = archives({"editor"});
  std::vector<std::string> digests;
  for (const auto& target : planned) digests.push_back(target.sha256);
  // cached() returns its names sorted, while the plan has its own order, so the digests are sorted
  // before the two are compared.
  std::sort(digests.begin(), digests.end());
  EXPECT_EQ(cached(".zip"), digests);
  // Every archive opens with 0 and closes with its total, in plan order; the archives
  // are small, so nothing in between passes the 1 MiB step.
  std::vector<json> expected;
  for (const auto& target : planned) {
    expected.push_back({{"target", target.path}, {"received", 0}, {"total", target.size}});
    expected.push_back({{"target", target.path}, {"received", target.size}, {"total", target.size}});
  }
  // Three archives give six records. The comparison covers the whole sequence, so an extra,
  // missing or reordered record fails it.
  EXPECT_EQ(running->progress->all(), expected);

  // A second job of the same release finds every archive verified: one record each.
  const json again = enqueue();
  // The new call brings its own record list, so the records of the first run cannot leak into this
  // comparison.
  running = start("download_run", {{"id", again["id"]}});
  ASSERT_EQ(json::parse(running->pending.get().json)["state"], "completed");
  expected.clear();
  for (const auto& target : planned)
    expected.push_back({{"target", target.path}, {"received", target.size}, {"total", target.size}});
  EXPECT_EQ(running->progress->all(), expected);
}

TEST_F(DownloadRun, NothingQueuedAnswersNull) {
  notifications_on();
  // An empty queue is a success with a null result, not an error, and it raises no notification
  // although they are switched on.
  EXPECT_EQ(start("download_run", {{"id", nullptr}})->pending.get(), ok("null"));
  const std::string id = enqueue()["id"];
  result("download_cancel", {{"id", id}});
  EXPECT_EQ(start("download_run", {{"id", id}})->pending.get(), ok("null")) << "a job that is not queued";
  EXPECT_EQ(notifications(), std::vector<std::string>{});
  EXPECT_TRUE(core::downloads::download_worker_lease(*app_)) << "no lease left held";
  EXPECT_EQ(status()["active"], json::array());
}

TEST_F(DownloadRun, RepublishedReleaseFailsBeforeAnyTransfer) {
  notifications_on();
  const std::string id = enqueue()["id"];
  // The same repository signed later, with the release document re-signed as other bytes.
  fs::remove_all(repo());
  // The job was queued before the swap, so its intent describes repo-1. The newer copy goes to the
  // same path, which keeps the stored location valid and leaves the signed content as the only
  // difference.
  fs::copy(distribution::testing::scenario("engine-releases") / "repo-2", repo(), fs::copy_options::recursive);
  const json done = json::parse(start("download_run", {{"id", id}})->pending.get().json);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["diagnostic"], "authenticated download intent changed");
  EXPECT_EQ(done["completed_archives"], 0);
  // Not even a partial file exists, so the intent was checked before the first archive was opened.
  EXPECT_TRUE(cached(".zip").empty() && cached(".partial").empty());
  EXPECT_EQ(notifications(), std::vector<std::string>{"Download failed|Open Maintenance to review the job."});
}

TEST_F(DownloadRun, SwappedTrustRootFailsTheJob) {
  const std::string id = enqueue()["id"];
  // The same keys written out differently: it still verifies the repository, but it
  // is not the root the job was verified under.
  write_file(root(), json::parse(read_file(root())).dump(2));
  const json done = json::parse(start("download_run", {{"id", id}})->pending.get().json);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["diagnostic"], "initial trust root changed since enqueue");
  EXPECT_TRUE(cached(".zip").empty());

  // Under the root it was queued with again, the retried job completes; attempts
  // count claims.
  write_file(root(), read_file(distribution::testing::scenario("engine-releases") / "root.json"));
  // A failed job may be retried just like a cancelled one, and it is judged again by the identity
  // stored at enqueue, which the restored root matches.
  result("download_retry", {{"id", id}});
  const json again = json::parse(start("download_run", {{"id", id}})->pending.get().json);
  EXPECT_EQ(again["state"], "completed");
  // The run that failed on the root had already claimed the job, so it counts as the first
  // attempt.
  EXPECT_EQ(again["attempts"], 2);
}

TEST(DownloadDiagnostic, CutToScalarValuesNeverInsideOne) {
  // One scalar value in two bytes of UTF-8, so limits counted in bytes and in scalar values give
  // different results.
  const std::string e_acute = "\xc3\xa9";
  std::string multibyte;
  for (int i = 0; i < 3000; ++i) multibyte += e_acute;
  // The limit is 2048 scalar values. 3000 two-byte characters are cut to 2048 * 2 = 4096 bytes;
  // with a leading "a" there is room for 2047 of them, giving 1 + 4094 = 4095 bytes. A cut at 4096
  // bytes would split a character there.
  const struct {
    std::string text;
    std::size_t bytes;
  } cases[] = {
      {"short", 5},
      {std::string(2048, 'x'), 2048},
      {std::string(3000, 'x'), 2048},
      {multibyte, 4096},
      {"a" + multibyte, 1 + 2047 * 2},
  };
  for (const auto& c : cases) {
    const std::string cut = core::downloads::cut_diagnostic(c.text);
    EXPECT_EQ(cut.size(), c.bytes);
    // The result is a plain prefix of the text, with no ellipsis or other mark added.
    EXPECT_EQ(cut, c.text.substr(0, c.bytes));
  }
}

// ---- the runner over HTTPS, with a transfer held open by the server

class DownloadOverHttps : public DownloadsTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because it makes the repository copy that the server then
    // serves.
    DownloadsTest::SetUp();
    server_ = std::make_unique<distribution::testing::HttpsServer>(
        Environment::certificates.cert, Environment::certificates.key, Environment::dir, scenario_);
  }

  std::string base() const { return server_->base() + "repo-1/"; }

  // The served file of an archive target (consistent snapshots prefix its digest).
  fs::path served(const distribution::model::Target& target) const {
    // A target "dir/name.zip" is served from "targets/dir/DIGEST.name.zip": the digest goes before
    // the file name, not before the directory.
    const fs::path name(target.path);
    return repo() / "targets" / name.parent_path() / (target.sha256 + "." + name.filename().string());
  }

  // Holds the first archive's transfer open after `bytes` bytes.
  void stall_first(std::size_t bytes) {
    // This also sets `first_`, which unstall() and partial() build their paths from, so it must be
    // called before either of them.
    first_ = archives({"editor"}).at(0);
    ASSERT_TRUE(fs::exists(served(first_))) << served(first_);
    // The server takes its fault from a file beside the served one. Changing that file is enough
    // to alter the next transfer without restarting the server.
    write_file(served(first_).string() + ".fault", "stall " + std::to_string(bytes));
  }
  void unstall() { fs::remove(served(first_).string() + ".fault"); }

  fs::path partial() const { return cache_ / (first_.sha256 + ".partial"); }
  bool partial_holds(std::uintmax_t bytes) const {
    // The file may not exist yet while the test polls. file_size then returns the largest possible
    // value, which would pass the comparison, so the error code has to be checked as well.
    std::error_code ec;
    return fs::file_size(partial(), ec) >= bytes && !ec;
  }

  json enqueue_https() {
    // The digest is read from the local copy on disk. It is the same tree the server serves, so it
    // names the same release.
    return result("download_enqueue", {{"request", request(base(), true)},
                                       {"expectedSha256", release_digest(repo(), root())}});
  }

  std::unique_ptr<distribution::testing::HttpsServer> server_;
  distribution::model::Target first_;
};

TEST_F(DownloadOverHttps, CancelStopsTheTransferAndRetryResumesIt) {
  notifications_on();
  stall_first(4000);
  const json queued = enqueue_https();
  const std::string id = queued["id"];
  auto running = start("download_run", {{"id", id}});
  // Once 4000 bytes are on disk the server sends no more, so the run is known to be in
  // mid-transfer and stays there for the checks below.
  ASSERT_TRUE(eventually([&] { return partial_holds(4000); }));

  // While the job holds its archive, the cache refuses maintenance, a second worker
  // and a sweep; none of them changes the job.
  for (const json& action : {json{{"kind", "trim"}, {"bytes", 0}}, json{{"kind", "clear_quota"}}}) {
    const Answer busy = run("cache_policy", {{"action", action}});
    ASSERT_FALSE(busy.ok);
    EXPECT_EQ(json::parse(busy.json)["code"], "busy") << busy.json;
  }
  // The only job is already running, so an empty queue would have answered null. The busy error
  // shows that the worker lease is asked for before the queue is looked at.
  const Answer second = start("download_run", {{"id", nullptr}})->pending.get();
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(json::parse(second.json)["code"], "busy");
  const Answer sweep = run("download_recover");
  ASSERT_FALSE(sweep.ok);
  EXPECT_EQ(json::parse(sweep.json)["code"], "busy");
  EXPECT_EQ(job(id)["state"], "running");
  EXPECT_EQ(notifications(), std::vector<std::string>{"Download operation failed|Open Maintenance to review the result."})
      << "the refused second run";

  // The cancel only sets the flag and returns with the job still running. The run notices the
  // flag, ends its transfer and writes the final state.
  const json flagged = result("download_cancel", {{"id", id}});
  EXPECT_EQ(flagged["state"], "running");
  EXPECT_EQ(flagged["cancel_requested"], true);
  const json cancelled = json::parse(running->pending.get().json);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["diagnostic"], nullptr);
  EXPECT_EQ(cancelled["completed_archives"], 0);
  EXPECT_TRUE(partial_holds(4000)) << "the partial stays for a resume";
  // The one notification is still that of the refused second run.
  EXPECT_EQ(notifications().size(), 1u) << "a cancelled job raises nothing";

  result("download_retry", {{"id", id}});
  unstall();
  // The log is cleared so that the search below sees only requests of the second attempt.
  server_->clear_log();
  const json done = json::parse(start("download_run", {{"id", id}})->pending.get().json);
  EXPECT_EQ(done["state"], "completed");
  EXPECT_EQ(done["attempts"], 2);
  bool resumed = false;
  for (const auto& request : server_->requests())
    for (const auto& [name, value] : request.headers)
      if (request.url.find(first_.sha256) != std::string::npos && (name == "Range" || name == "range"))
        resumed = value.starts_with("bytes=4000-") || resumed;
  EXPECT_TRUE(resumed) << "the second attempt asks for the rest of the partial archive";
  EXPECT_FALSE(fs::exists(partial()));
}

// The server takes the request for the repository's timestamp and never answers it,
// so the run waits in the opening of the repository, before any archive: its cancel
// ends it there at once, long before the read timeout would, and the job is cancelled.
TEST_F(DownloadOverHttps, CancelStopsARunWhoseRepositoryIsNeverAnswered) {
  // Queuing comes before the fault is set, because enqueue reads the same repository and would
  // itself wait on the silent timestamp.
  const json queued = enqueue_https();
  const std::string id = queued["id"];
  const fs::path held = repo() / "metadata" / "timestamp.json";
  write_file(held.string() + ".fault", "silent");
  // Enqueue's requests are dropped from the log; a timestamp request among them would make asked()
  // true before the run had begun.
  server_->clear_log();
  auto asked = [&] {
    for (const auto& request : server_->requests())
      if (request.url == "/repo/repo-1/metadata/timestamp.json") return true;
    return false;
  };
  auto running = start("download_run", {{"id", id}});
  ASSERT_TRUE(eventually(asked)) << "the repository's timestamp was never asked for";

  EXPECT_EQ(result("download_cancel", {{"id", id}})["cancel_requested"], true);
  // The wait is bounded so that a run deaf to its cancel fails the test instead of hanging it.
  ASSERT_EQ(running->pending.future.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the cancel left the run waiting for the timestamp";
  const json cancelled = json::parse(running->pending.get().json);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["diagnostic"], nullptr);
  // The timestamp is still the last request, so the cancelled run asked for nothing more on its
  // way out.
  EXPECT_EQ(server_->requests().back().url, "/repo/repo-1/metadata/timestamp.json");
  fs::remove(held.string() + ".fault");
}

TEST_F(DownloadOverHttps, InterruptSignalCancelsTheRunAndRestoresTheDisposition) {
  // A disposition of the test's own, which the run must give back.
  static std::atomic<int> interrupts{0};
  struct sigaction mine {};
  // A signal handler is a plain function pointer, so the lambda can capture nothing, which is why
  // the counter is static.
  mine.sa_handler = [](int) { ++interrupts; };
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &before), 0);

  stall_first(3000);
  const std::string id = enqueue_https()["id"];
  auto running = start("download_run", {{"id", id}});
  // The signal is sent only once the transfer is under way; sent too early, it would reach the
  // test's own handler instead of the run.
  ASSERT_TRUE(eventually([&] { return partial_holds(3000); }));
  ::kill(::getpid(), SIGINT);
  const json cancelled = json::parse(running->pending.get().json);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["cancel_requested"], true);
  EXPECT_EQ(interrupts.load(), 0) << "the run heard the interrupt, not the previous handler";

  struct sigaction after {};
  // A null new action only queries the current disposition and changes nothing.
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, mine.sa_handler);
  ::kill(::getpid(), SIGINT);
  // The signal goes to the whole process and may be handled on another thread, so the count is
  // polled rather than read at once.
  EXPECT_TRUE(eventually([] { return interrupts.load() == 1; }));
  ::sigaction(SIGINT, &before, nullptr);
}

TEST_F(DownloadOverHttps, KilledWorkerIsSweptAndItsPartialResumes) {
  stall_first(5000);
  const std::string id = enqueue_https()["id"];
  // Another process of this system runs the job and dies mid-transfer.
  const pid_t worker = ::fork();
  // The child replaces itself at once, since little else is allowed after a fork in a threaded
  // process. If that fails, _exit leaves without running the parent's exit handlers or the rest of
  // the test.
  if (worker == 0) {
    ::execl(QEL_DOWNLOAD_WORKER, QEL_DOWNLOAD_WORKER, home_.c_str(), id.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(worker, 0);
  // The outcome is kept and asserted only after the worker has been killed and reaped, so a failed
  // wait leaves no process behind.
  const bool transferring = eventually([&] { return partial_holds(5000); });
  ::kill(worker, SIGKILL);
  int status = 0;
  ::waitpid(worker, &status, 0);
  ASSERT_TRUE(transferring);
  // SIGKILL cannot be caught, so the worker had no chance to write a final state.
  EXPECT_EQ(job(id)["state"], "running") << "nobody finished it";

  json swept;
  // The sweep is not refused as busy, so the dead worker's lease no longer stands in the way.
  for (const json& each : result("download_recover"))
    if (each["id"] == id) swept = each;
  EXPECT_EQ(swept["state"], "interrupted");
  EXPECT_EQ(swept["diagnostic"], "Worker interrupted");

  result("download_retry", {{"id", id}});
  unstall();
  server_->clear_log();
  const json done = json::parse(start("download_run", {{"id", id}})->pending.get().json);
  EXPECT_EQ(done["state"], "completed");
  // The killed worker's claim counts as the first attempt, although it never finished.
  EXPECT_EQ(done["attempts"], 2);
  bool resumed = false;
  for (const auto& request : server_->requests())
    for (const auto& [name, value] : request.headers)
      if (request.url.find(first_.sha256) != std::string::npos && (name == "Range" || name == "range"))
        resumed = value.starts_with("bytes=5000-") || resumed;
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace qel::desktop::testing
