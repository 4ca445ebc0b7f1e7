// The verified fetch and the plan fetch from a real signed local repository made by
// the independent generator ("archives" scenario), into a real cache directory, with
// other processes holding the cache's locks.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "seams.hpp"
#include "qel/base/digest.hpp"

namespace qel::distribution {
namespace {

using testing::ArchiveRepository;
using testing::LockHolder;
using testing::quick;
using testing::read_file;
using testing::Recorder;
using testing::Report;
using testing::signed_target;
using testing::write_file;
namespace stdfs = std::filesystem;

std::string signed_bytes(const ArchiveRepository& repo, const model::Target& target) {
  return read_file(repo.served(target));
}

// Nothing of the digest but its lock file.
void expect_no_archive_files(const ArchiveRepository& repo, const model::Target& target) {
  EXPECT_FALSE(stdfs::exists(repo.zip(target)));
  EXPECT_FALSE(stdfs::exists(repo.partial(target)));
}

// The fetch releases admission and archive locks; only the result's lease is shared.
void expect_locks_released(const DownloadCache& cache, const model::Target& target) {
  EXPECT_TRUE(cache.named_lock("admission.lock", true));
  EXPECT_TRUE(cache.lock(target.sha256));
}

TEST(ArchiveFetch, FreshTransferThenReuse) {
  testing::Fetching<> fetching("archives/engine.zip");
  auto& [repo, provider, cache, target] = fetching;

  Recorder first;
  auto fetched = cache.fetch(provider, target, first.callback(), quick());
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(fetched->path(), cache.directory() / (target.sha256 + ".zip"));
  EXPECT_EQ(fetched->target(), target);
  EXPECT_EQ(read_file(fetched->path()), signed_bytes(repo, target));
  EXPECT_FALSE(stdfs::exists(repo.partial(target)));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A cached archive is the launcher's own: its user's alone.
  EXPECT_EQ(stdfs::status(fetched->path()).permissions(), static_cast<stdfs::perms>(0600 & ~mask));
  ASSERT_GE(first.reports.size(), 2u);
  EXPECT_EQ(first.reports.front(), Report(0, target.size));
  EXPECT_EQ(first.reports.back(), Report(target.size, target.size));
  for (std::size_t i = 1; i < first.reports.size(); ++i)
    EXPECT_GE(first.reports[i].first, first.reports[i - 1].first);
  expect_locks_released(cache, target);
  // The lease is shared: trimming waits for nobody and fails at once.
  EXPECT_EQ(cache.trim(0).error().io_code(), std::errc::operation_would_block);
  fetched = std::unexpected(invalid("dropped"));
  ASSERT_TRUE(cache.info());

  // Reuse: no transfer (the served file is gone), a stray partial removed, the time
  // of use recorded for trimming.
  stdfs::remove(repo.served(target));
  write_file(repo.partial(target), "stray");
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, repo.zip(target).c_str(), old, 0), 0);
  Recorder again;
  auto reused = cache.fetch(provider, target, again.callback(), quick());
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_EQ(again.reports, (std::vector<Report>{{target.size, target.size}}));
  EXPECT_FALSE(stdfs::exists(repo.partial(target)));
  EXPECT_GT(stdfs::last_write_time(repo.zip(target)).time_since_epoch(),
            std::chrono::file_clock::now().time_since_epoch() - std::chrono::hours(1));
}

TEST(ArchiveFetch, ABrokenCachedArchiveIsReplaced) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases = {
      {"one byte changed", [](std::string b) { b[b.size() / 2] ^= 1; return b; }},
      {"one byte short", [](std::string b) { b.pop_back(); return b; }},
      {"one byte more", [](std::string b) { return b + "x"; }},
  };
  for (const auto& c : cases) {
    testing::Fetching<> fetching("archives/second.zip");
    auto& [repo, provider, cache, target] = fetching;
    write_file(repo.zip(target), c.damage(signed_bytes(repo, target)));
    Recorder progress;
    auto fetched = cache.fetch(provider, target, progress.callback(), quick());
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().display();
    EXPECT_EQ(read_file(repo.zip(target)), signed_bytes(repo, target)) << c.name;
    EXPECT_EQ(progress.reports.front(), Report(0, target.size)) << c.name;
  }
}

TEST(ArchiveFetch, ACompletePartialFileIsVerifiedAndRenamedWithoutTransfer) {
  testing::Fetching<> fetching("archives/second.zip");
  auto& [repo, provider, cache, target] = fetching;
  write_file(repo.partial(target), signed_bytes(repo, target));
  stdfs::remove(repo.served(target));
  Recorder progress;
  auto fetched = cache.fetch(provider, target, progress.callback(), quick());
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(progress.reports, (std::vector<Report>{{target.size, target.size}}));
  EXPECT_FALSE(stdfs::exists(repo.partial(target)));
}

TEST(ArchiveFetch, AnUnusablePartialFileIsReplacedWithinTheSameAttempt) {
  for (const char* kind : {"longer than the archive", "right length, other content"}) {
    testing::Fetching<> fetching("archives/second.zip");
    auto& [repo, provider, cache, target] = fetching;
    std::string bytes = signed_bytes(repo, target);
    if (kind[0] == 'l') bytes += "tail";
    else bytes[0] ^= 1;
    write_file(repo.partial(target), bytes);
    Recorder progress;
    auto fetched = cache.fetch(provider, target, progress.callback(), quick());
    ASSERT_TRUE(fetched) << kind << ": " << fetched.error().display();
    EXPECT_EQ(progress.reports.front(), Report(0, target.size)) << kind;
    EXPECT_EQ(read_file(repo.zip(target)), signed_bytes(repo, target));
  }
}

TEST(ArchiveFetch, ResumesALocalPartialFileFromItsLength) {
  testing::Fetching<> fetching("archives/engine.zip");
  auto& [repo, provider, cache, target] = fetching;
  const std::string bytes = signed_bytes(repo, target);
  write_file(repo.partial(target), bytes.substr(0, 100));
  Recorder progress;
  auto fetched = cache.fetch(provider, target, progress.callback(), quick());
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(progress.reports.front(), Report(100, target.size));
  // Local copies go through 131,072-byte reads.
  EXPECT_EQ(progress.reports[1], Report(100 + 131072, target.size));
  EXPECT_EQ(progress.reports.back(), Report(target.size, target.size));
  EXPECT_EQ(read_file(repo.zip(target)), bytes);
}

TEST(ArchiveFetch, AResumedFileThatFailsVerificationRestartsFromZero) {
  testing::Fetching<> fetching("archives/engine.zip");
  auto& [repo, provider, cache, target] = fetching;
  std::string prefix = signed_bytes(repo, target).substr(0, 1000);
  prefix[10] ^= 1;
  write_file(repo.partial(target), prefix);
  Recorder progress;
  auto fetched = cache.fetch(provider, target, progress.callback(), quick());
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(progress.reports.front(), Report(1000, target.size));
  EXPECT_NE(std::find(progress.reports.begin(), progress.reports.end(), Report(0, target.size)),
            progress.reports.end());
  EXPECT_EQ(read_file(repo.zip(target)), signed_bytes(repo, target));
}

TEST(ArchiveFetch, RightSizeOtherContentLeavesNothingAndReturnsTheTrustFailure) {
  testing::Fetching<> fetching("archives/tampered.zip");
  auto& [repo, provider, cache, target] = fetching;
  auto options = quick();
  options.retry_pause = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto fetched = cache.fetch(provider, target, nullptr, options);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), DistributionError::Kind::Trust) << fetched.error().display();
  EXPECT_TRUE(fetched.error().display().starts_with("TUF verification failed: ")) << fetched.error().display();
  EXPECT_NE(fetched.error().display().find("hash of the received bytes does not match"),
            std::string::npos)
      << fetched.error().display();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));  // the pause
  expect_no_archive_files(repo, target);
  expect_locks_released(cache, target);
}

TEST(ArchiveFetch, ALocalFileShorterThanSignedFailsTheResumeAndTheRetry) {
  testing::Fetching<> fetching("archives/short.zip");
  auto& [repo, provider, cache, target] = fetching;
  fetching.keep_partial(100);
  auto fetched = cache.fetch(provider, target, nullptr, quick());
  ASSERT_FALSE(fetched);
  // The resume fails with Integrity (partial removed); the whole transfer through the
  // client then ends early, which is Trust, and the shorter partial file stays.
  EXPECT_EQ(fetched.error().kind(), DistributionError::Kind::Trust) << fetched.error().display();
  EXPECT_EQ(stdfs::file_size(repo.partial(target)), 4000u);
  EXPECT_FALSE(stdfs::exists(repo.zip(target)));
}

TEST(ArchiveFetch, ALocalFileThatShrinksWhileReadIsRetried) {
  testing::Fetching<> fetching("archives/engine.zip");
  auto& [repo, provider, cache, target] = fetching;
  fetching.keep_partial(100);
  bool shrunk = false;
  std::vector<Report> reports;
  auto fetched = cache.fetch(
      provider, target,
      [&](std::uint64_t received, std::uint64_t total) {
        reports.emplace_back(received, total);
        if (!shrunk && received > 100) {
          shrunk = true;
          stdfs::resize_file(repo.served(target), 200000);
        }
      },
      quick());
  ASSERT_FALSE(fetched);
  // Attempt 0 ends with "incomplete local archive range" (Trust, retried); attempt 1
  // finds the repository file of the wrong length (Integrity) and removes the partial.
  EXPECT_EQ(fetched.error().display(), "target integrity check failed: archives/engine.zip");
  // The file shrank to 200,000 bytes: attempt 0 copied up to there, attempt 1 resumes there.
  EXPECT_EQ(reports[3], Report(200000, target.size));
  expect_no_archive_files(repo, target);
}

// Changes one byte of `path` in place, as another writer of the file would.
void change_one_byte(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const off_t middle = ::lseek(fd, 0, SEEK_END) / 2;
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, middle), 1);
  byte ^= 1;
  ASSERT_EQ(::pwrite(fd, &byte, 1, middle), 1);
  ::close(fd);
}

// The fetch decides on the file as it is on disk once written, not on the bytes it
// meant to write: a byte changed after the last write fails the verification (twice,
// the second time from zero), and no archive is kept under a name its digest is not.
TEST(ArchiveFetch, ThePartialFileIsVerifiedAsItIsOnDisk) {
  struct Case {
    const char* name;
    std::size_t kept;  // bytes of the partial file before the fetch
    int changes;       // transfers whose file is changed afterwards
  };
  const Case cases[] = {
      {"fresh, every transfer changed", 0, 2},
      {"resumed, every transfer changed", 100, 2},
      {"fresh, the first transfer changed", 0, 1},
      {"resumed, the first transfer changed", 100, 1},
  };
  for (const auto& c : cases) {
    testing::Fetching<> fetching("archives/engine.zip");
    auto& [repo, provider, cache, target] = fetching;
    if (c.kept > 0) fetching.keep_partial(c.kept);
    int transfers = 0;
    testing::hook<base::TestHook<const stdfs::path&>>("download.transfer_written").set([&](const stdfs::path& partial) {
      EXPECT_EQ(partial, repo.partial(target));
      if (transfers++ < c.changes) change_one_byte(partial);
    });
    auto fetched = cache.fetch(provider, target, nullptr, quick());
    testing::hook<base::TestHook<const stdfs::path&>>("download.transfer_written").set(nullptr);
    EXPECT_EQ(transfers, 2) << c.name;
    if (c.changes == 2) {
      ASSERT_FALSE(fetched) << c.name;
      EXPECT_EQ(fetched.error().display(), "target integrity check failed: archives/engine.zip") << c.name;
      expect_no_archive_files(repo, target);
    } else {
      ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().display();
      EXPECT_EQ(base::sha256_hex(read_file(fetched->path())), target.sha256) << c.name;
      EXPECT_FALSE(stdfs::exists(repo.partial(target))) << c.name;
    }
    expect_locks_released(cache, target);
  }
}

// The rename into the cache is the fetch's result: once the verified archive is there
// under its name, a directory flush that fails afterwards does not make the fetch a
// failure, whether it transferred the file or found it complete.
TEST(ArchiveFetch, AFailedFlushAfterTheRenameStillHandsOutTheArchive) {
  for (const bool complete : {false, true}) {
    testing::Fetching<> fetching("archives/engine.zip");
    auto& [repo, provider, cache, target] = fetching;
    if (complete) fetching.keep_partial(target.size);
    testing::fail_directory_syncs_after(0);
    auto fetched = cache.fetch(provider, target, nullptr, quick());
    testing::fail_directory_syncs_after(std::nullopt);
    ASSERT_TRUE(fetched) << complete << ": " << fetched.error().display();
    EXPECT_EQ(read_file(fetched->path()), signed_bytes(repo, target));
    EXPECT_FALSE(stdfs::exists(repo.partial(target)));
    expect_locks_released(cache, target);
  }
}

TEST(ArchiveFetch, QuotaAdmitsOnlyTheMissingBytes) {
  for (std::uint64_t quota : {10u, 9u}) {
    testing::Fetching<> fetching("top.zip");
    auto& [repo, provider, cache, target] = fetching;
    ASSERT_EQ(target.size, 1000u);
    fetching.keep_partial(990);
    // The partial file counts towards the cache size: quota = size + missing.
    write_file(repo.cache_dir / "quota", std::to_string(990 + quota));
    auto fetched = cache.fetch(provider, target, nullptr, quick());
    if (quota == 10) {
      ASSERT_TRUE(fetched) << fetched.error().display();
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().display(),
                "invalid distribution metadata: cache quota exceeded; trim unused archives or increase the quota");
      EXPECT_EQ(stdfs::file_size(repo.partial(target)), 990u);
    }
  }
}

// A quota is set by the rename of the quota file: a directory flush that fails after
// it answers the quota the file now holds, and the next fetch is admitted under the
// quota the answer gave.
TEST(ArchiveFetch, AQuotaChangedDespiteAFailedFlushIsTheOneAnsweredAndApplied) {
  testing::Fetching<> fetching("archives/engine.zip");
  auto& [repo, provider, cache, target] = fetching;
  const stdfs::path quota = cache.directory() / "quota";
  testing::fail_directory_syncs_after(0);
  auto limited = cache.set_quota(0);
  const std::string limited_file = read_file(quota);
  auto cleared = cache.set_quota(std::nullopt);
  testing::fail_directory_syncs_after(std::nullopt);
  ASSERT_TRUE(limited) << limited.error().display();
  EXPECT_EQ(limited->maximum_bytes, 0u);
  EXPECT_EQ(limited_file, "0");
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(cleared->maximum_bytes, std::nullopt);
  EXPECT_EQ(read_file(quota), "unlimited");
  auto fetched = cache.fetch(provider, target, nullptr, quick());
  ASSERT_TRUE(fetched) << fetched.error().display();
}

TEST(ArchiveFetch, FreeSpaceIsCheckedForTheMissingBytes) {
  testing::Fetching<> fetching("top.zip");
  auto& [repo, provider, cache, target] = fetching;
  fetching.keep_partial(400);
  std::vector<stdfs::path> asked;
  const auto options = quick();
  auto free = testing::answer_free_bytes([&](int dirfd) -> std::optional<std::uint64_t> {
    asked.push_back(testing::path_of_descriptor(dirfd));
    return 599;
  });
  auto refused = cache.fetch(provider, target, nullptr, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid distribution metadata: insufficient free space for archive");
  EXPECT_EQ(asked, std::vector<stdfs::path>{cache.directory()});
  EXPECT_EQ(stdfs::file_size(repo.partial(target)), 400u);
  free = testing::answer_free_bytes([](int) -> std::optional<std::uint64_t> { return 600; });
  EXPECT_TRUE(cache.fetch(provider, target, nullptr, options));
}

TEST(ArchiveFetch, AnEmptyTargetIsTransferredAndVerified) {
  testing::Fetching<> fetching("archives/empty.zip");
  auto& [repo, provider, cache, target] = fetching;
  ASSERT_EQ(target.size, 0u);
  Recorder progress;
  auto fetched = cache.fetch(provider, target, progress.callback(), quick());
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(stdfs::file_size(fetched->path()), 0u);
  EXPECT_EQ(progress.reports, (std::vector<Report>{{0, 0}}));
}

TEST(ArchiveFetch, UnsignedTargetsAndBadEntriesFailBeforeAnyTransfer) {
  testing::Fetching<> fetching("archives/second.zip");
  auto& [repo, provider, cache, target] = fetching;
  auto other = target;
  other.size += 1;
  auto unsigned_size = cache.fetch(provider, other, nullptr, quick());
  ASSERT_FALSE(unsigned_size);
  EXPECT_FALSE(stdfs::exists(cache.directory() / "admission.lock"));

  stdfs::create_directory(repo.partial(target));
  auto bad = cache.fetch(provider, target, nullptr, quick());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cache entry is not a regular file");
  stdfs::remove(repo.partial(target));
  stdfs::create_symlink(repo.served(target), repo.zip(target));
  EXPECT_EQ(cache.fetch(provider, target, nullptr, quick()).error().message(), "cache entry is not a regular file");
}

TEST(ArchiveFetch, EachLockHeldElsewhereFailsAtOnce) {
  testing::Fetching<> fetching("top.zip");
  auto& [repo, provider, cache, target] = fetching;
  write_file(repo.partial(target), "12345");
  {
    LockHolder trim(cache.directory() / "maintenance.lock", LOCK_EX);
    EXPECT_EQ(cache.fetch(provider, target, nullptr, quick()).error().io_code(), std::errc::operation_would_block);
  }
  {
    LockHolder other_fetch(cache.directory() / "admission.lock", LOCK_EX);
    auto refused = cache.fetch(provider, target, nullptr, quick());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DistributionError::Kind::Io);
    EXPECT_EQ(refused.error().io_code(), std::errc::operation_would_block);
  }
  {
    LockHolder trim_entry(cache.directory() / (target.sha256 + ".lock"), LOCK_EX);
    auto refused = cache.fetch(provider, target, nullptr, quick());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("archive cache entry is in use: ")) << refused.error().message();
  }
  EXPECT_EQ(read_file(repo.partial(target)), "12345");
  EXPECT_TRUE(cache.fetch(provider, target, nullptr, quick()));
}

TEST(ArchiveFetch, CancelFromAnotherThreadKeepsThePartialFileAndReleasesTheLocks) {
  testing::Fetching<> fetching("archives/engine.zip");
  auto& [repo, provider, cache, target] = fetching;
  auto options = quick();
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    options.cancel.cancel();
  });
  auto fetched = cache.fetch(
      provider, target,
      [&](std::uint64_t received, std::uint64_t) {
        if (received > 0 && !started.exchange(true)) {
          // Nothing more arrives until the cancel has, so it lands mid-transfer.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!options.cancel.cancelled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      options);
  canceller.join();
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(download::is_cancelled(fetched.error()));
  EXPECT_EQ(fetched.error().display(), "distribution I/O: Download cancelled");
  ASSERT_TRUE(stdfs::exists(repo.partial(target)));
  const auto kept = stdfs::file_size(repo.partial(target));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, target.size);
  EXPECT_TRUE(cache.trim(1u << 30));  // no lease left either
  expect_locks_released(cache, target);

  // The next fetch resumes from the kept bytes.
  Recorder progress;
  ASSERT_TRUE(cache.fetch(provider, target, progress.callback(), quick()));
  EXPECT_EQ(progress.reports.front(), Report(kept, target.size));
}

TEST(ArchiveFetch, CancelDuringTheRetryPauseEndsAtOnce) {
  testing::Fetching<> fetching("archives/tampered.zip");
  auto& [repo, provider, cache, target] = fetching;
  download::FetchOptions options;
  options.retry_pause = std::chrono::minutes(10);
  const pid_t fetcher = ::gettid();  // the fetch runs on the calling thread
  bool paused = false;
  std::thread canceller([&] {
    while (!stdfs::exists(repo.partial(target)) || stdfs::file_size(repo.partial(target)) < target.size)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The first attempt has failed: the fetch now sleeps on the token until the pause ends.
    paused = testing::blocked_in(fetcher, {SYS_futex});
    options.cancel.cancel();
  });
  auto fetched = cache.fetch(provider, target, nullptr, options);
  canceller.join();
  EXPECT_TRUE(paused) << "the fetch never paused before its retry";
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(download::is_cancelled(fetched.error()));
  EXPECT_TRUE(stdfs::exists(repo.partial(target)));
}

TEST(PlanFetch, CachedArchivesReportOnceEachAndFailureReleasesEarlierOnes) {
  ArchiveRepository repo;
  auto provider = repo.open();
  auto cache = repo.cache();
  model::InstallPlan plan;
  for (const char* name : {"archives/second.zip", "top.zip", "archives/empty.zip"})
    plan.archives.push_back(signed_target(provider, name));

  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> messages;
  auto record = [&](const std::string& name, std::uint64_t received, std::uint64_t total) {
    messages.emplace_back(name, received, total);
  };
  auto first = cache.fetch_plan(provider, plan, record, quick());
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*first)[i].target(), plan.archives[i]);
  first = std::unexpected(invalid("dropped"));

  messages.clear();
  for (const auto& t : plan.archives) stdfs::remove(repo.served(t));
  auto cached = cache.fetch_plan(provider, plan, record, quick());
  ASSERT_TRUE(cached) << cached.error().display();
  decltype(messages) expected;
  for (const auto& t : plan.archives) expected.emplace_back(t.path, t.size, t.size);
  EXPECT_EQ(messages, expected);
  cached = std::unexpected(invalid("dropped"));

  // The second archive now fails: the first stays cached, its lease is released.
  stdfs::remove(repo.zip(plan.archives[1]));
  auto failed = cache.fetch_plan(provider, plan, record, quick());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(stdfs::exists(repo.zip(plan.archives[0])));
  auto info = cache.trim(UINT64_MAX);
  EXPECT_TRUE(info) << info.error().display();
}

TEST(PlanFetch, AnEmptyPlanTouchesNothing) {
  ArchiveRepository repo;
  auto provider = repo.open();
  auto cache = repo.cache();
  int calls = 0;
  auto none = cache.fetch_plan(provider, model::InstallPlan{}, [&](const std::string&, auto, auto) { ++calls; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(stdfs::is_empty(cache.directory()));
}

// Two processes fetching into one cache: the second fails at once with the lock
// refusal while the first is in its retry pause, and the first is unaffected.
TEST(ArchiveFetchProcesses, ASecondProcessFailsAtOnceWithTheLockText) {
  ArchiveRepository repo;
  const auto cache = repo.cache();
  model::Target target;
  {
    auto provider = repo.open();
    target = signed_target(provider, "archives/tampered.zip");
  }
  // The pause only has to outlast this test's look at the first process; stopped in
  // it, the first then holds the locks for however long the second takes to start.
  const auto first = testing::start({QEL_QELREPO, "fetch", repo.repository.string(), repo.root.string(),
                                     (repo.dir / "t1").string(), repo.cache_dir.string(), "archives/tampered.zip"},
                                    {"QELREPO_RETRY_PAUSE_MS=4000"});
  ASSERT_GT(first.pid, 0) << first.failure;
  // The first attempt has failed once the whole partial file is there; the fetch then
  // sleeps on its token until the pause ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(stdfs::exists(repo.partial(target)) && stdfs::file_size(repo.partial(target)) == target.size) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(testing::blocked_in(first.pid, {SYS_futex})) << "the first fetch never paused before its retry";
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
  // No ASSERT until it is continued: a test that ended here would leave it stopped.
  int stopped = 0;
  EXPECT_EQ(::waitpid(first.pid, &stopped, WUNTRACED), first.pid);
  EXPECT_TRUE(WIFSTOPPED(stopped));
  EXPECT_TRUE(testing::blocked_in(first.pid, {SYS_futex}, std::chrono::milliseconds(0)))
      << "the first fetch was stopped after its pause";

  auto second = testing::run({QEL_QELREPO, "fetch", repo.repository.string(), repo.root.string(),
                              (repo.dir / "t2").string(), repo.cache_dir.string(), "archives/second.zip"});
  ASSERT_EQ(::kill(first.pid, SIGCONT), 0);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "distribution I/O: Resource temporarily unavailable (held by another download into the archive cache)\n");
  EXPECT_EQ(second.out, "");
  // The first sleeps out the rest of its pause, retries and fails as it would alone.
  const auto ended = testing::finish(first);
  EXPECT_EQ(ended.status, 1);
  EXPECT_TRUE(ended.err.starts_with("TUF verification failed: ")) << ended.err;
  expect_no_archive_files(repo, target);
}

TEST(ArchiveFetchProcesses, QelrepoVerbs) {
  ArchiveRepository repo;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QEL_QELREPO);
    return testing::run(args);
  };
  const std::string cache = repo.cache_dir.string();
  auto fetched = run({"fetch", repo.repository.string(), repo.root.string(), repo.state.string(), cache,
                      "archives/engine.zip", "top.zip"});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  std::string engine_sha, top_sha;
  {
    auto provider = repo.open();
    engine_sha = signed_target(provider, "archives/engine.zip").sha256;
    top_sha = signed_target(provider, "top.zip").sha256;
  }
  const auto dir = stdfs::canonical(repo.cache_dir).string();
  // The first message, those 1 MiB apart, the last; then the second archive's first
  // and last.
  std::istringstream lines(fetched.out);
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  ASSERT_GE(out.size(), 6u) << fetched.out;
  EXPECT_EQ(out[0], "progress 0 1500000");
  EXPECT_EQ(out[out.size() - 5], "progress 1500000 1500000");
  EXPECT_EQ(out[out.size() - 4], "progress 0 1000");
  EXPECT_EQ(out[out.size() - 3], "progress 1000 1000");
  EXPECT_EQ(out[out.size() - 2], "cached " + dir + "/" + engine_sha + ".zip");
  EXPECT_EQ(out[out.size() - 1], "cached " + dir + "/" + top_sha + ".zip");

  auto info = run({"cache-info", cache});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, R"({"archive_bytes":1501000,"partial_bytes":0,"archive_count":2,"partial_count":0,"maximum_bytes":null})"
                      "\n");
  auto quota = run({"cache-quota", cache, "1501000"});
  EXPECT_EQ(quota.out, R"({"archive_bytes":1501000,"partial_bytes":0,"archive_count":2,"partial_count":0,"maximum_bytes":1501000})"
                       "\n");
  // One byte over the quota is refused before any transfer.
  auto over = run({"fetch", repo.repository.string(), repo.root.string(), repo.state.string(), cache, "archives/second.zip"});
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err,
            "invalid distribution metadata: cache quota exceeded; trim unused archives or increase the quota\n");
  auto trimmed = run({"cache-trim", cache, "1000"});
  EXPECT_EQ(trimmed.status, 0);
  EXPECT_EQ(trimmed.out, R"({"archive_bytes":1000,"partial_bytes":0,"archive_count":1,"partial_count":0,"maximum_bytes":1501000})"
                         "\n");
  auto unlimited = run({"cache-quota", cache, "unlimited"});
  EXPECT_NE(unlimited.out.find("\"maximum_bytes\":null"), std::string::npos);
  EXPECT_EQ(read_file(repo.cache_dir / "quota"), "unlimited");

  testing::write_file(repo.dir / "a-file", "x");
  auto not_dir = run({"cache-info", (repo.dir / "a-file").string()});
  EXPECT_EQ(not_dir.status, 1);
  EXPECT_EQ(not_dir.err, "invalid distribution metadata: archive cache must be a directory\n");
  auto fetch_not_dir = run({"fetch", repo.repository.string(), repo.root.string(), repo.state.string(),
                            (repo.dir / "a-file").string(), "top.zip"});
  EXPECT_EQ(fetch_not_dir.err, "invalid distribution metadata: archive cache must be a directory\n");
}

}  // namespace
}  // namespace qel::distribution
