// The download queue on a real database file: the state machine as its statements
// enforce it, the claim order, the progress bounds and the listing cap.
#include "qel/storage/download_jobs.hpp"
#include "fixture.hpp"

namespace qel::storage::test {
namespace {

class Downloads : public StoreTest {
 protected:
  // The id is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  DownloadJob enqueue(const std::string& id, std::int64_t archives = 2, std::int64_t bytes = 300) {
    return ok(download_jobs::enqueue_download(store_, id, R"({"intent":")" + id + R"("})", "r1",
                                              archives, bytes));
  }
  // Moves `id` into `state` the way the queue would.
  void put(const std::string& id, const std::string& state) {
    // Writes the state column alone: the statement touches neither the counters, the attempts nor
    // the cancel flag.
    raw().exec("UPDATE download_jobs SET state = '" + state + "' WHERE id = '" + id + "'");
  }
  // Reads through a second connection, so it sees what the store has committed; an unknown id
  // gives an empty string.
  std::string state(const std::string& id) {
    return raw().text("SELECT state FROM download_jobs WHERE id = '" + id + "'");
  }
};

TEST_F(Downloads, AnEnqueuedJobIsQueuedAndFresh) {
  const auto job = enqueue("a", 3, 900);
  EXPECT_EQ(job.id, "a");
  EXPECT_EQ(job.request_json, R"({"intent":"a"})");
  EXPECT_EQ(job.release_id, "r1");
  EXPECT_EQ(job.state, DownloadState::Queued);
  EXPECT_FALSE(job.cancel_requested);
  EXPECT_EQ(job.attempts, 0);
  EXPECT_EQ(job.completed_archives, 0);
  EXPECT_EQ(job.total_archives, 3);
  EXPECT_EQ(job.completed_bytes, 0);
  EXPECT_EQ(job.total_bytes, 900);
  EXPECT_EQ(job.diagnostic, std::nullopt);
  // A lower bound, since the time is taken while the test runs; it rules out a zero default.
  EXPECT_GT(job.created_at, 1'600'000'000);
  EXPECT_EQ(job.created_at, job.updated_at);
  // The id is the primary key: 1555 is SQLite's extended code for a primary key conflict.
  EXPECT_EQ(failure(download_jobs::enqueue_download(store_, "a", "{}", "r1", 1, 1)),
            "database operation failed: error returned from database: (code: 1555) UNIQUE "
            "constraint failed:"
            " download_jobs.id");
}

TEST_F(Downloads, ClaimsTakeTheOldestQueuedJobInInsertionOrder) {
  // Inserted in the order c, a, b within one second; an older job d.
  for (const char* id : {"c", "a", "b", "d"}) enqueue(id);
  // With d at 10 and the rest at 20, d comes first and the tie must fall back to insertion order
  // c, a, b, which differs from the id order a, b, c.
  raw().exec("UPDATE download_jobs SET created_at = CASE id WHEN 'd' THEN 10 ELSE 20 END");
  std::vector<std::string> claimed;
  // An empty queue is a success holding no job, which ends the loop; a storage error would end the
  // test in ok().
  while (auto job = ok(download_jobs::claim_download(store_, std::nullopt))) {
    EXPECT_EQ(job->state, DownloadState::Running);
    claimed.push_back(job->id);
  }
  EXPECT_EQ(claimed, (std::vector<std::string>{"d", "c", "a", "b"}));
}

TEST_F(Downloads, AGivenIdIsClaimedOnlyWhenQueued) {
  enqueue("a");
  enqueue("b");
  ok(download_jobs::claim_download(store_, std::string("b")));
  // b is already running, so naming it again yields nothing, just as an unknown id does.
  EXPECT_EQ(ok(download_jobs::claim_download(store_, std::string("b"))), std::nullopt);
  EXPECT_EQ(ok(download_jobs::claim_download(store_, std::string("unknown"))), std::nullopt);
  // A claim by id that finds nothing must not fall back to another queued job.
  EXPECT_EQ(state("a"), "queued");
  EXPECT_EQ(some(ok(download_jobs::claim_download(store_, std::string("a")))).id, "a");
}

TEST_F(Downloads, ProgressNeverPassesItsTotals) {
  enqueue("a", 2, 300);
  EXPECT_EQ(failure(download_jobs::advance_download(store_, "a", 100)),
            kRowNotFound);  // not running
  ok(download_jobs::claim_download(store_, std::nullopt));
  // One byte more than the total of 300.
  EXPECT_EQ(failure(download_jobs::advance_download(store_, "a", 301)), kRowNotFound);
  // 2^63 is one more than a signed 64-bit SQLite integer can hold; it must be refused, not wrapped
  // to a negative count.
  EXPECT_EQ(failure(download_jobs::advance_download(store_, "a", std::uint64_t{1} << 63)),
            kRowNotFound);
  // Each call adds one archive and the given bytes: 100 + 200 reaches 300 bytes and 2 archives,
  // both totals exactly.
  ok(download_jobs::advance_download(store_, "a", 100));
  ok(download_jobs::advance_download(store_, "a", 200));
  // Zero bytes would fit, but the call would also count a third archive of two.
  EXPECT_EQ(failure(download_jobs::advance_download(store_, "a", 0)), kRowNotFound);
  EXPECT_EQ(raw().text("SELECT completed_archives || ',' || completed_bytes FROM download_jobs"),
            "2,300");
  EXPECT_EQ(ok(download_jobs::finish_download(store_, "a", true, std::nullopt)).state, DownloadState::Completed);
}

TEST_F(Downloads, FinishingDecidesByFlagAndCounters) {
  // Completed needs the success flag, both archives and no cancel request; each later row breaks
  // one of these.
  struct Case {
    const char* name;
    bool success;
    int archives;  // advanced of 2
    bool cancel;
    DownloadState state;
  } cases[] = {
      {"complete", true, 2, false, DownloadState::Completed},
      {"an archive short", true, 1, false, DownloadState::Failed},
      {"run failed", false, 2, false, DownloadState::Failed},
      {"cancelled wins over success", true, 2, true, DownloadState::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets the next case enqueue the id "a" again without a primary key conflict.
    raw().exec("DELETE FROM download_jobs");
    enqueue("a", 2, 200);
    ok(download_jobs::claim_download(store_, std::nullopt));
    for (int i = 0; i < c.archives; ++i) ok(download_jobs::advance_download(store_, "a", 100));
    // Cancelling a running job only sets the request flag; the state stays Running until
    // finish_download settles it.
    if (c.cancel) {
      const auto cancelled = ok(download_jobs::cancel_download(store_, "a"));
      EXPECT_EQ(cancelled.state, DownloadState::Running);
      EXPECT_TRUE(cancelled.cancel_requested);
      EXPECT_TRUE(ok(download_jobs::download_cancelled(store_, "a")));
    } else {
      EXPECT_FALSE(ok(download_jobs::download_cancelled(store_, "a")));
    }
    // Only a failed run passes a diagnostic, so the job that is an archive short ends Failed with
    // none.
    const auto diagnostic =
        c.success ? std::nullopt : std::optional<std::string>("network unreachable");
    const auto finished = ok(download_jobs::finish_download(store_, "a", c.success, diagnostic));
    EXPECT_EQ(finished.state, c.state);
    EXPECT_EQ(finished.diagnostic, diagnostic);
    // The first finish took the job out of Running, so a second one matches no row, whatever the
    // end state was.
    EXPECT_EQ(failure(download_jobs::finish_download(store_, "a", true, std::nullopt)),
              kRowNotFound);
    // The cancel flag can no longer be asked for once the job has ended: the call fails instead of
    // answering false.
    EXPECT_EQ(failure(download_jobs::download_cancelled(store_, "a")), kRowNotFound);
  }
}

TEST_F(Downloads, CancellingAndRetrying) {
  enqueue("a");
  // A job still queued has no run to wait for, so cancelling ends it at once, unlike a running
  // one.
  const auto cancelled = ok(download_jobs::cancel_download(store_, "a"));
  EXPECT_EQ(cancelled.state, DownloadState::Cancelled);
  EXPECT_TRUE(cancelled.cancel_requested);
  EXPECT_EQ(failure(download_jobs::cancel_download(store_, "a")), kRowNotFound);
  EXPECT_EQ(failure(download_jobs::cancel_download(store_, "unknown")), kRowNotFound);

  // Retrying must also clear the cancel flag, since a set flag makes finish_download end the next
  // run as Cancelled.
  const auto retried = ok(download_jobs::retry_download(store_, "a"));
  EXPECT_EQ(retried.state, DownloadState::Queued);
  EXPECT_FALSE(retried.cancel_requested);
  EXPECT_EQ(failure(download_jobs::retry_download(store_, "a")), kRowNotFound);  // queued

  // Attempts grow at the claim, not at the enqueue or retry: 0 when fresh, 1 here, still 1 after
  // the retry, 2 after the next claim.
  EXPECT_EQ(some(ok(download_jobs::claim_download(store_, std::nullopt))).attempts, 1);
  // Leaves 1 archive and 50 bytes behind, so that the reset by the later retry shows.
  ok(download_jobs::advance_download(store_, "a", 50));
  EXPECT_EQ(failure(download_jobs::retry_download(store_, "a")), kRowNotFound);  // running
  ok(download_jobs::finish_download(store_, "a", false, std::string("broken")));
  const auto again = ok(download_jobs::retry_download(store_, "a"));
  EXPECT_EQ(again.attempts, 1);  // kept
  EXPECT_EQ(again.completed_archives, 0);
  EXPECT_EQ(again.completed_bytes, 0);
  EXPECT_EQ(again.diagnostic, std::nullopt);
  EXPECT_EQ(some(ok(download_jobs::claim_download(store_, std::nullopt))).attempts, 2);
  // 150 + 150 meets the total of 300 only from zero; with the earlier 50 bytes kept, the second
  // call would be refused.
  ok(download_jobs::advance_download(store_, "a", 150));
  ok(download_jobs::advance_download(store_, "a", 150));
  EXPECT_EQ(ok(download_jobs::finish_download(store_, "a", true, std::nullopt)).state, DownloadState::Completed);
  // "completed" is final.
  EXPECT_EQ(failure(download_jobs::retry_download(store_, "a")), kRowNotFound);
  EXPECT_EQ(failure(download_jobs::cancel_download(store_, "a")), kRowNotFound);
  EXPECT_EQ(ok(download_jobs::claim_download(store_, std::string("a"))), std::nullopt);
}

TEST_F(Downloads, InterruptingTurnsEveryRunningJobIntoItsEndState) {
  for (const char* id : {"running", "asked", "queued", "failed"}) enqueue(id);
  ok(download_jobs::claim_download(store_, std::string("running")));
  ok(download_jobs::claim_download(store_, std::string("asked")));
  // This job is running, so it only carries the request; the interruption then turns it into
  // Cancelled rather than Interrupted.
  ok(download_jobs::cancel_download(store_, "asked"));
  put("failed", "failed");
  ok(download_jobs::interrupt_downloads(store_));
  // The subquery sorts the rows before they are joined. IFNULL is needed because || with a NULL
  // gives NULL, and group_concat leaves such rows out.
  EXPECT_EQ(
      raw().text("SELECT group_concat(id || ':' || state || ':' || IFNULL(diagnostic, 'NULL'), '|')"
                 " FROM (SELECT * FROM download_jobs ORDER BY id)"),
      "asked:cancelled:Worker interrupted|failed:failed:NULL|queued:queued:NULL|"
      "running:interrupted:Worker interrupted");
  ok(download_jobs::interrupt_downloads(store_));  // nothing running: no error
  // The claim resets what the interrupted attempt left.
  ok(download_jobs::retry_download(store_, "running"));
  // The retry has already cleared these columns, so stale values are planted by hand to show that
  // the claim resets them itself.
  raw().exec(
      "UPDATE download_jobs SET diagnostic = 'old', completed_archives = 1 WHERE id = 'running'");
  // Takes the other queued job out of the running, which leaves the claim a single candidate.
  put("queued", "failed");
  const auto claimed = some(ok(download_jobs::claim_download(store_, std::nullopt)));
  EXPECT_EQ(claimed.id, "running");
  EXPECT_EQ(claimed.completed_archives, 0);
  EXPECT_EQ(claimed.diagnostic, std::nullopt);
}

TEST_F(Downloads, TheListingHoldsTheThousandNewest) {
  Raw raw = this->raw();
  // Makes 1001 jobs, one over the cap. Rows 1 and 2 get time 0 and the others their own number, so
  // the cut falls between two equal times. The zero padding makes the text order of the ids follow
  // the numbers.
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)"
      " INSERT INTO download_jobs (id, request_json, release_id, state, total_archives, "
      "total_bytes, created_at)"
      " SELECT printf('job-%04d', i), '{}', 'r', 'queued', 1, 1, CASE WHEN i <= 2 THEN 0 ELSE i "
      "END FROM n");
  const auto jobs = ok(download_jobs::list(store_));
  // Must stop the test on a mismatch, because front() and back() are undefined on an empty vector.
  ASSERT_EQ(jobs.size(), 1000u);
  EXPECT_EQ(jobs.front().id, "job-1001");
  // job-0001 and job-0002 share the oldest time; the listing keeps the greater id.
  EXPECT_EQ(jobs.back().id, "job-0002");
}

}  // namespace
}  // namespace qel::storage::test
