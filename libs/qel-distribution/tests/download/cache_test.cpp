// The archive cache store on real directories: layout, quota file, listing, admission,
// summary, trimming and the locks, including locks held by another process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "qel/base/json/value.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/error.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qel/base/digest.hpp"
#include "qel/distribution/download/cache.hpp"
#include "fixture.hpp"
#include "support.hpp"

namespace qel::distribution {
namespace {

using testing::LockHolder;
using testing::TempDir;
using testing::write_file;
namespace stdfs = std::filesystem;

// These serve as file name stems. They sort in the order a, b, c, which the test of equal times
// depends on.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// Sets access and modification time alike, to the nanosecond, and acts on a link itself rather
// than on its target. ASSERT returns only from this helper, so after a failure the calling test is
// marked failed but runs on.
void set_mtime(const stdfs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// For tests that start from a working cache. The test of open itself calls DownloadCache::open
// directly, since it must look at refusals.
DownloadCache open_cache(const stdfs::path& dir) {
  return testing::value_of(DownloadCache::open(dir));
}

TEST(DownloadCacheStore, OpenCreatesParentsAndRefusesAFile) {
  TempDir tmp;
  auto cache = DownloadCache::open(tmp / "a/b/distribution-archives");
  ASSERT_TRUE(cache) << cache.error().display();
  EXPECT_TRUE(stdfs::is_directory(tmp / "a/b/distribution-archives"));
  // The expected path is resolved as well, because the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(cache->directory(), stdfs::canonical(tmp / "a/b/distribution-archives"));

  write_file(tmp / "file", "x");
  // An existing file in the directory's place is a metadata error, while a path beneath a file is
  // an I/O error.
  auto refused = DownloadCache::open(tmp / "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid distribution metadata: archive cache must be a directory");
  // Under a file there is nothing to create or resolve.
  auto below = DownloadCache::open(tmp / "file/below");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind(), DistributionError::Kind::Io);
}

TEST(DownloadCacheStore, EmptyCacheSummary) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  auto info = cache.info();
  ASSERT_TRUE(info) << info.error().display();
  // A null maximum means no quota. That differs from 0, which is a quota that leaves no room for
  // any bytes.
  EXPECT_EQ(
      download::to_json(*info, base::json::Style::Compact),
      R"({"archive_bytes":0,"partial_bytes":0,"archive_count":0,"partial_count":0,"maximum_bytes":null})");
  // Changes only the returned summary, so the number seen below does not come from a quota file.
  info->maximum_bytes = 7;
  EXPECT_EQ(download::to_json(*info, base::json::Style::Pretty),
            "{\n  \"archive_bytes\": 0,\n  \"partial_bytes\": 0,\n  \"archive_count\": 0,\n"
            "  \"partial_count\": 0,\n  \"maximum_bytes\": 7\n}");
}

TEST(DownloadCacheStore, DigestRule) {
  EXPECT_TRUE(download::validate_digest(kA));
  // One character short, one too long, upper case, one letter outside the hex range, and empty.
  for (const std::string& bad : std::vector<std::string>{std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                std::string(63, 'a') + "g", std::string()}) {
    auto r = download::validate_digest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid archive SHA-256");
  }
}

TEST(DownloadCacheStore, QuotaFileTable) {
  // An unlimited quota and a refused text both have no value, so the valid flag is what tells them
  // apart.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;  // nothing: no quota
    bool valid;
  };
  // The file must hold exactly the word or a plain decimal number: a sign, a leading zero, a space
  // or a final newline is refused. 18446744073709551615 is 2^64 - 1, the largest value that fits,
  // and the next number up is an error rather than a wrapped 0.
  const std::vector<Case> cases = {
      {"unlimited", std::nullopt, true},
      {"0", 0, true},
      {"1000", 1000, true},
      {"18446744073709551615", UINT64_MAX, true},
      {"18446744073709551616", std::nullopt, false},
      {"+5", std::nullopt, false},
      {"05", std::nullopt, false},
      {"00", std::nullopt, false},
      {"5\n", std::nullopt, false},
      {" 5", std::nullopt, false},
      {"-5", std::nullopt, false},
      {"", std::nullopt, false},
      {"unlimited\n", std::nullopt, false},
      {"Unlimited", std::nullopt, false},
      {"5x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so no quota or lock file carries over.
    TempDir tmp;
    auto cache = open_cache(tmp.path());
    write_file(tmp / "quota", c.text);
    auto quota = cache.quota();
    if (c.valid) {
      ASSERT_TRUE(quota) << c.text << ": " << quota.error().display();
      EXPECT_EQ(*quota, c.value) << c.text;
    } else {
      ASSERT_FALSE(quota) << c.text;
      EXPECT_EQ(quota.error().display(), "invalid distribution metadata: invalid cache quota") << c.text;
    }
  }
}

TEST(DownloadCacheStore, QuotaFileReadLimitsAndKinds) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  auto none = cache.quota();
  ASSERT_TRUE(none);
  // The result has two levels: the read succeeded, and the optional inside it is empty because
  // there is no quota file.
  EXPECT_FALSE(*none);

  write_file(tmp / "quota", "\xff\xfe");
  auto bad = cache.quota();
  ASSERT_FALSE(bad);
  // The byte 0xff cannot occur in UTF-8. The fault is reported as I/O from reading the text,
  // before its content is judged as a quota.
  EXPECT_EQ(bad.error().display(), "distribution I/O: stream did not contain valid UTF-8");

  // Only 32 bytes are read: a long run of digits is no value.
  write_file(tmp / "quota", std::string(40, '1'));
  EXPECT_EQ(cache.quota().error().message(), "invalid cache quota");

  stdfs::remove(tmp / "quota");
  stdfs::create_directory(tmp / "quota");
  // A directory in the file's place is an error and is not taken for a missing quota, which would
  // mean unlimited.
  EXPECT_EQ(cache.quota().error().message(), "cache entry is not a regular file");
}

TEST(DownloadCacheStore, SetQuotaWritesTheFileAndClearingWritesUnlimited) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  auto set = cache.set_quota(1234);
  ASSERT_TRUE(set) << set.error().display();
  // The summary returned by set_quota already shows the new value, so callers need not ask again.
  EXPECT_EQ(set->maximum_bytes, 1234u);
  EXPECT_EQ(testing::read_file(tmp / "quota"), "1234");
  auto cleared = cache.set_quota(std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->maximum_bytes);
  // Clearing keeps the file and writes the word into it rather than deleting it.
  EXPECT_EQ(testing::read_file(tmp / "quota"), "unlimited");
  // Only the owner may read or write the quota, and a file that others could write is
  // replaced by one they cannot.
  const mode_t mask = ::umask(022);
  ::chmod((tmp / "quota").c_str(), 0666);
  auto rewritten = cache.set_quota(7);
  ::umask(mask);
  // The mask was put back before this check because it belongs to the whole process, and a failing
  // ASSERT leaves the test at once.
  ASSERT_TRUE(rewritten) << rewritten.error().display();
  // Exactly 0600, although the file had been opened up to 0666 just before.
  EXPECT_EQ(stdfs::status(tmp / "quota").permissions(), static_cast<stdfs::perms>(0600));
  // Nothing but the quota and the lock is left behind.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"maintenance.lock", "quota"}));

  stdfs::remove(tmp / "quota");
  stdfs::create_directory(tmp / "quota");
  EXPECT_EQ(cache.set_quota(5).error().message(), "cache entry is not a regular file");
}

TEST(DownloadCacheStore, ListingFilterTable) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  // The two sizes differ, 5 and 3 bytes, so a mix-up of archive and partial totals would show in
  // the summary.
  write_file(tmp / (kA + ".zip"), "12345");
  write_file(tmp / (kB + ".partial"), "123");
  // Not listed, not counted.
  for (const std::string& name : std::vector<std::string>{std::string(64, 'A') + ".zip", std::string(63, 'a') + ".zip", kA + ".zip.old", kA + ".lock",
        kC + ".tmp", ".tmpabcdef", "admission.lock", std::string(64, 'g') + ".partial",
        "x" + kA + ".zip"}) {
    // Each ignored file holds 13 bytes, so counting even one of them would change the sums checked
    // below.
    write_file(tmp / name, "ignored bytes");
  }
  auto listed = cache.entries();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  auto info = cache.info_locked();
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, (download::CacheInfo{5, 3, 1, 1, std::nullopt}));
  // The listing order is not checked. Each entry is judged by its own digest, which says what its
  // kind and path must be.
  for (const auto& e : *listed) {
    EXPECT_EQ(e.partial, e.digest == kB);
    EXPECT_EQ(e.path, tmp / (e.digest + (e.partial ? ".partial" : ".zip")));
  }

  // A well-named directory or link fails the listing.
  stdfs::create_directory(tmp / (kC + ".zip"));
  // A name that fits the pattern must belong to a regular file. Otherwise the whole listing fails,
  // rather than skipping the entry and returning totals that leave it out.
  EXPECT_EQ(cache.entries().error().message(), "cache entry is not a regular file");
  stdfs::remove(tmp / (kC + ".zip"));
  stdfs::create_symlink(tmp / (kA + ".zip"), tmp / (kC + ".partial"));
  // The link points to a good archive and is still refused, so the entry itself is examined and
  // not what it leads to.
  EXPECT_EQ(cache.info().error().message(), "cache entry is not a regular file");
}

TEST(DownloadCacheStore, ListingStopsAtOneHundredThousandEntries) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  // The longest name takes 64 digits, a dot, "partial" and the closing NUL, 73 bytes in all.
  char name[80];
  // Odd numbers become archives and even ones partials, so the limit is reached by both kinds
  // together and not by one alone.
  for (unsigned i = 0; i < download::kMaxEntries; ++i) {
    std::snprintf(name, sizeof name, "%064x.%s", i, i % 2 ? "zip" : "partial");
    const int fd = ::open((tmp.path() / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto full = cache.info();
  ASSERT_TRUE(full) << full.error().display();
  // A cache holding exactly the limit is still listed in full.
  EXPECT_EQ(full->archive_count + full->partial_count, download::kMaxEntries);
  // Foreign names do not count; one more well-named file does.
  write_file(tmp / "foreign.zip", "");
  EXPECT_TRUE(cache.entries());
  // A digest of 64 f's cannot match a generated one, since those are small numbers padded with
  // zeros. This is therefore a new entry, the first one over the limit.
  write_file(tmp / (std::string(64, 'f') + ".zip"), "");
  EXPECT_EQ(cache.entries().error().message(), "archive cache entry limit exceeded");
}

// A large cache may be looked at on several threads: the sums, the entries and a bad
// entry among them come out the same as when each entry is looked at in turn.
TEST(DownloadCacheStore, LargeListingIsTheSameHoweverItsLooksAreSpread) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  char name[80];
  // Filled in alongside the files, so the expected totals come from the loop and not from the code
  // under test.
  download::CacheInfo expected;
  for (unsigned i = 0; i < 3000; ++i) {
    // Of 3000 files, each third one is a partial: 1000 partials and 2000 archives.
    const bool partial = i % 3 == 0;
    std::snprintf(name, sizeof name, "%064x.%s", i, partial ? "partial" : "zip");
    // Sizes run from 0 to 16 bytes, so empty files are among them, and neighbours differ in size.
    // A result stored under the wrong entry would show.
    write_file(tmp / name, std::string(i % 17, 'x'));
    (partial ? expected.partial_bytes : expected.archive_bytes) += i % 17;
    // The conditional picks a member and the increment applies to that member, as the addition
    // does for the bytes.
    ++(partial ? expected.partial_count : expected.archive_count);
  }
  // A spread takes the number of items and a function to call with each index. The first takes
  // them in order, and the second passes them to the fixture's threaded helper.
  const base::Spread spreads[] = {base::in_order,
                                  [](std::size_t n, const std::function<void(std::size_t)>& item) {
                                    testing::backwards_on_threads(n, item);
                                  }};
  for (const base::Spread& spread : spreads) {
    auto info = cache.info(spread);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(*info, expected);
  }
  auto listed = cache.entries();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 3000u);
  std::vector<std::string> digests;
  for (const auto& e : *listed) {
    // The digest is the loop number in hex, so reading it back gives the size and kind this entry
    // must have. The leading zeros do no harm to the conversion.
    const unsigned i = static_cast<unsigned>(std::stoul(e.digest, nullptr, 16));
    EXPECT_EQ(e.size, i % 17) << e.digest;
    EXPECT_EQ(e.partial, i % 3 == 0) << e.digest;
    digests.push_back(e.digest);
  }
  std::sort(digests.begin(), digests.end());
  // std::unique only finds equal neighbours, hence the sort above. It returns the end when no
  // digest occurs twice.
  EXPECT_EQ(std::unique(digests.begin(), digests.end()), digests.end()) << "each entry once";

  // One well-named link among thousands fails the listing, however it is spread.
  stdfs::create_symlink(tmp / (std::string(63, '0') + "1.zip"), tmp / (kA + ".zip"));
  // The link's target is the regular archive made for i = 1, and no generated digest equals the
  // link's own. Being a link is thus the only thing wrong with it, and each spread must report it
  // with the same message.
  for (const base::Spread& spread : spreads) {
    auto info = cache.info(spread);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "cache entry is not a regular file");
  }
}

TEST(DownloadCacheStore, AdmissionAtTheQuota) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  EXPECT_TRUE(cache.check_admission(UINT64_MAX));  // no quota: nothing listed
  write_file(tmp / (kA + ".zip"), std::string(600, 'x'));
  write_file(tmp / (kB + ".partial"), std::string(400, 'x'));
  // 600 bytes of archive and 400 of partial fill this quota exactly, so partials count towards it
  // too.
  write_file(tmp / "quota", "1000");
  EXPECT_TRUE(cache.check_admission(0));
  // 1000 + 1 is over the quota of 1000, while adding 0 just above still fits.
  auto over = cache.check_admission(1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "cache quota exceeded; trim unused archives or increase the quota");
  // 1000 + UINT64_MAX would wrap to 999 and seem to fit the quota, so the overflow has to be
  // caught before the comparison.
  EXPECT_EQ(cache.check_admission(UINT64_MAX).error().message(), "cache size overflow");
  write_file(tmp / "quota", "0");
  stdfs::remove(tmp / (kA + ".zip"));
  stdfs::remove(tmp / (kB + ".partial"));
  // With a quota of 0 an empty cache admits nothing but zero bytes, whereas a missing quota file
  // admits any size.
  EXPECT_TRUE(cache.check_admission(0));
  EXPECT_FALSE(cache.check_admission(1));
}

TEST(DownloadCacheStore, TrimRemovesPartialsFirstThenLeastRecentlyUsed) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  const std::string kD(64, 'd');
  write_file(tmp / (kA + ".zip"), std::string(100, 'x'));
  write_file(tmp / (kB + ".zip"), std::string(100, 'x'));
  write_file(tmp / (kC + ".partial"), std::string(100, 'x'));
  write_file(tmp / (kD + ".zip"), std::string(100, 'x'));
  // The times give the archives the order d, b, a from oldest to newest. Files a and b differ only
  // in nanoseconds, so comparing whole seconds would not separate them.
  set_mtime(tmp / (kA + ".zip"), 2000, 5);
  set_mtime(tmp / (kB + ".zip"), 2000, 4);  // same second, older nanoseconds
  set_mtime(tmp / (kC + ".partial"), 9000);  // the newest, yet removed first
  set_mtime(tmp / (kD + ".zip"), 1000);

  // The four files hold exactly 400 bytes, so the target is already met and nothing is removed.
  auto none = cache.trim(400);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(none->archive_count + none->partial_count, 4u);

  // From 400 bytes the partial goes first, leaving 300, then d leaves 200 and b leaves 100. That
  // is within 150, so a stays.
  auto trimmed = cache.trim(150);
  ASSERT_TRUE(trimmed) << trimmed.error().display();
  EXPECT_EQ(*trimmed, (download::CacheInfo{100, 0, 1, 0, std::nullopt}));
  EXPECT_TRUE(stdfs::exists(tmp / (kA + ".zip")));
  // Trimming takes the lock of the entry it removes, which creates this file, and leaves it in
  // place afterwards.
  EXPECT_TRUE(stdfs::exists(tmp / (kB + ".lock")));  // lock files stay

  auto all = cache.trim(0);
  ASSERT_TRUE(all);
  // A default summary has zero totals and no maximum, which is what an emptied cache without a
  // quota reports.
  EXPECT_EQ(*all, download::CacheInfo{});
}

TEST(DownloadCacheStore, TrimWithEqualTimesOrdersByPath) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  // The b file is written first, so an order that followed creation would remove it and fail the
  // checks below.
  write_file(tmp / (kB + ".zip"), std::string(10, 'x'));
  write_file(tmp / (kA + ".zip"), std::string(10, 'x'));
  set_mtime(tmp / (kA + ".zip"), 3000);
  set_mtime(tmp / (kB + ".zip"), 3000);
  // 20 bytes must shrink to 10, so one file goes. With equal times the smaller path is taken
  // first, which is the a file.
  ASSERT_TRUE(cache.trim(10));
  EXPECT_FALSE(stdfs::exists(tmp / (kA + ".zip")));
  EXPECT_TRUE(stdfs::exists(tmp / (kB + ".zip")));
}

TEST(DownloadCacheStore, TrimFailsOnAnInvalidQuotaBeforeRemovingAnything) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  write_file(tmp / (kA + ".zip"), "x");
  write_file(tmp / "quota", "01");
  // A target of 0 would remove the archive, so its survival shows that the quota is read before
  // the first removal. The leading zero is what makes "01" invalid.
  EXPECT_EQ(cache.trim(0).error().message(), "invalid cache quota");
  EXPECT_TRUE(stdfs::exists(tmp / (kA + ".zip")));
}

TEST(DownloadCacheStore, LocksHeldByAnotherProcess) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  write_file(tmp / (kA + ".zip"), "x");
  {
    // Trimming and setting a quota need this lock exclusively, so a shared holder is enough to
    // stop both. The lock is given up at the end of the block.
    LockHolder transfer(tmp / "maintenance.lock", LOCK_SH);
    for (auto result : {cache.trim(0), cache.set_quota(1)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), DistributionError::Kind::Io);
      // The attempt fails at once instead of waiting for the holder, so a caller has to be ready
      // to try again later.
      EXPECT_EQ(result.error().io_code(), std::errc::operation_would_block);
      EXPECT_EQ(result.error().message(),
                std::string(std::strerror(EWOULDBLOCK)) + " (held by a download or a read of the archive cache)");
    }
    EXPECT_TRUE(stdfs::exists(tmp / (kA + ".zip")));
    // The refused set_quota wrote nothing, so the lock is taken before the file is touched.
    EXPECT_FALSE(stdfs::exists(tmp / "quota"));
    EXPECT_TRUE(cache.info());  // shared with the holder
  }
  {
    // An exclusive holder stops even the summary, which only reads. The message names a change as
    // the cause, where the one above names a download or a read.
    LockHolder change(tmp / "maintenance.lock", LOCK_EX);
    auto info = cache.info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), std::string(std::strerror(EWOULDBLOCK)) + " (held by a change of the archive cache)");
  }
  {
    // The maintenance lock is free here, so trim gets past it and stops at the lock of the one
    // archive it would have to remove.
    LockHolder entry(tmp / (kA + ".lock"), LOCK_EX);
    auto held = cache.lock(kA);
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().message().starts_with("archive cache entry is in use: ")) << held.error().message();
    auto trimmed = cache.trim(0);
    ASSERT_FALSE(trimmed);
    EXPECT_TRUE(trimmed.error().message().starts_with("archive cache entry is in use: "));
    // The archive is removed only once its lock is held, so a refusal leaves it intact.
    EXPECT_TRUE(stdfs::exists(tmp / (kA + ".zip")));
  }
  // The .lock file is still on disk. What blocks others is the lock held on it, not its existence.
  EXPECT_TRUE(cache.trim(0));
}

TEST(DownloadCacheStore, LockFilesAreRegularFilesOnly) {
  TempDir tmp;
  auto cache = open_cache(tmp.path());
  write_file(tmp / "elsewhere", "");
  stdfs::create_symlink(tmp / "elsewhere", tmp / "maintenance.lock");
  // The link leads to a regular file, yet each of the three calls refuses it, the shared lock for
  // reading included. Following the link would lock a file outside the cache's own names.
  for (auto result : {cache.info(), cache.trim(0), cache.set_quota(1)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cache entry is not a regular file");
  }
  stdfs::create_directory(tmp / (kA + ".lock"));
  EXPECT_EQ(cache.lock(kA).error().message(), "cache entry is not a regular file");
  // A lock file is created the launcher's own, 0600 before the mask, and never
  // truncated.
  write_file(tmp / "admission.lock", "kept");
  ASSERT_TRUE(cache.named_lock("admission.lock", true));
  EXPECT_EQ(testing::read_file(tmp / "admission.lock"), "kept");
  // The mask can only be read by setting it, so it is set to 0 and put back at once, before any
  // file is created.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(cache.lock(kB));
  // The expected mode takes the current mask into account, so the test holds whatever mask it is
  // run under.
  EXPECT_EQ(stdfs::status(tmp / (kB + ".lock")).permissions(),
            static_cast<stdfs::perms>(0600 & ~mask));
}

TEST(DownloadCacheStore, RegularFileKinds) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  stdfs::create_symlink(tmp / "file", tmp / "link");
  stdfs::create_directory(tmp / "dir");
  // There are three outcomes: true for a regular file, false when nothing is there, and an error
  // for anything else. Callers must not treat the error as absence.
  EXPECT_EQ(download::regular_file(tmp / "file"), true);
  EXPECT_EQ(download::regular_file(tmp / "absent"), false);
  EXPECT_EQ(download::regular_file(tmp / "link").error().message(), "cache entry is not a regular file");
  EXPECT_EQ(download::regular_file(tmp / "dir").error().message(), "cache entry is not a regular file");
  EXPECT_EQ(download::regular_file("/dev/null").error().message(), "cache entry is not a regular file");
  // Looking beneath a regular file fails with a "not a directory" error, which is passed on as I/O
  // and not reported as a missing file.
  EXPECT_EQ(download::regular_file(tmp / "file/below").error().kind(), DistributionError::Kind::Io);
}

TEST(DownloadCacheStore, VerifyFileTable) {
  TempDir tmp;
  const std::string bytes = "archive bytes";
  write_file(tmp / "f", bytes);
  // The path in the target differs from the name of the file on disk, and the check still passes:
  // only size and digest are compared with the content.
  const model::Target right{"a/f.zip", bytes.size(), base::sha256_hex(bytes)};
  EXPECT_EQ(download::verify_file(tmp / "f", right), true);
  EXPECT_EQ(download::verify_file(tmp / "absent", right), false);
  // Here only the size is wrong and in the next line only the digest, so each is shown to be
  // checked by itself. A mismatch is false, not an error.
  EXPECT_EQ(download::verify_file(tmp / "f", model::Target{"a/f.zip", bytes.size() + 1, right.sha256}), false);
  EXPECT_EQ(download::verify_file(tmp / "f", model::Target{"a/f.zip", bytes.size(), std::string(64, '0')}), false);
  write_file(tmp / "empty", "");
  // An empty file has a digest like any other, so zero bytes are a valid match and not a special
  // case.
  EXPECT_EQ(download::verify_file(tmp / "empty", model::Target{"e", 0, base::sha256_hex("")}),
            true);
  stdfs::create_directory(tmp / "dir");
  EXPECT_EQ(download::verify_file(tmp / "dir", right).error().message(), "cache entry is not a regular file");
}

}  // namespace
}  // namespace qel::distribution
