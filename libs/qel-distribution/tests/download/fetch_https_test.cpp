// The verified fetch over HTTPS: real signed repositories served by the loopback
// HTTPS server, with its archive faults ("X.fault" beside a served file) and its
// request log.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "fixture.hpp"
#include "seams.hpp"
#include "test_ca_environment.hpp"

namespace qel::distribution {
namespace {

using testing::ArchiveRepository;
using testing::quick;
using testing::read_file;
using testing::Recorder;
using testing::signed_target;
using testing::Report;
using testing::write_file;
namespace stdfs = std::filesystem;

using Environment = testing::TestCaEnvironment;
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(
    new Environment("qel-download-https", [] { testing::scenario("archives"); }));

// A repository served over HTTPS from a copy the test may break.
struct Served : ArchiveRepository {
  testing::HttpsServer server;
  std::string scenario_name;

  explicit Served(const char* name = "archives")
      : ArchiveRepository(name),
        server(Environment::certificates.cert, Environment::certificates.key, Environment::dir,
               dir.path()),
        scenario_name(name) {}

  std::string base() const { return server.base() + "repository/"; }
  // Over HTTPS, in place of the local copy's provider.
  TrustedProvider open() const {
    return testing::value_of(TrustedProvider::open_https(base(), root, state));
  }
  void fault(const model::Target& target, const std::string& mode) const {
    write_file(served(target).string() + ".fault", mode);
  }
  // The requests for the archive's file since the log was cleared, with their range.
  std::vector<std::pair<std::string, std::string>> archive_requests() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : server.requests()) {
      if (r.url.find("/metadata/") != std::string::npos) continue;
      std::string range = "";
      for (const auto& [k, v] : r.headers)
        if (k == "range" || k == "Range") range = v;
      out.emplace_back(r.url, range);
    }
    return out;
  }
};

std::string url_path(const std::string& base_path, const model::Target& t, bool consistent) {
  const auto slash = t.path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : t.path.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
  return base_path + "targets/" + dir + (consistent ? t.sha256 + "." : "") + file;
}

// Leaves 100 bytes to resume from, for a server that answers the range by `mode`.
void resume_against(const testing::Fetching<Served>& fetching, const char* mode) {
  fetching.keep_partial(100);
  fetching.repo.fault(fetching.target, mode);
  fetching.repo.server.clear_log();
}

TEST(ArchiveFetchHttps, AConnectionCutMidBodyResumesWithOneRangedRequest) {
  testing::Fetching<Served> fetching("archives/engine.zip");
  auto& [repo, provider, cache, target] = fetching;
  repo.fault(target, "cut 400000");
  repo.server.clear_log();
  Recorder progress;
  auto fetched = cache.fetch(provider, target, progress.callback(), quick());
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(read_file(fetched->path()), read_file(repo.served(target)));

  const auto requests = repo.archive_requests();
  const std::string path = url_path("/repo/repository/", target, true);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], std::make_pair(path, std::string()));
  EXPECT_EQ(requests[1].first, path);
  ASSERT_TRUE(requests[1].second.starts_with("bytes=")) << requests[1].second;
  const std::uint64_t resumed = std::stoull(requests[1].second.substr(6));
  EXPECT_GT(resumed, 0u);
  EXPECT_LE(resumed, 400000u);
  EXPECT_EQ(requests[1].second, "bytes=" + std::to_string(resumed) + "-");
  // Attempt 1 reports its start at the offset it resumed from.
  EXPECT_NE(std::find(progress.reports.begin(), progress.reports.end(), Report(resumed, target.size)),
            progress.reports.end());
}

// The server sends part of the archive and then holds the connection open: the fetch
// waits inside the transport for the next piece, and a cancel from another thread
// must wake it there rather than leave it to the 30 s read timeout.
TEST(ArchiveFetchHttps, CancelWakesAFetchWaitingOnTheNetwork) {
  testing::Fetching<Served> fetching("archives/engine.zip");
  auto& [repo, provider, cache, target] = fetching;
  repo.fault(target, "stall 300000");
  auto options = quick();
  std::atomic<std::uint64_t> received{0};
  const pid_t reader = ::gettid();  // the fetch reads on the calling thread
  bool waited_on_the_network = false;
  std::thread canceller([&] {
    while (received.load() < 300000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Every byte the server sends is in: the reader's next wait is for the socket.
    waited_on_the_network = testing::blocked_in(reader, {SYS_poll, SYS_ppoll});
    options.cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto fetched = cache.fetch(
      provider, target, [&](std::uint64_t r, std::uint64_t) { received.store(r); }, options);
  const auto waited = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_TRUE(waited_on_the_network) << "the reader never waited for the socket";
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(download::is_cancelled(fetched.error())) << fetched.error().display();
  // Not the read timeout's end: that would come after 30 s and fail as `Trust`.
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(stdfs::file_size(repo.partial(target)), 300000u);
  EXPECT_TRUE(cache.trim(1u << 30));  // no lease left
}

// The server takes the archive's request and never answers it: the fetch waits in
// the transport for the response head, of a whole transfer and of a resumption alike,
// and a cancel from another thread ends it there as the cancel, long before the read
// timeout (30 s, then a retry) would. The partial file stays as it was.
TEST(ArchiveFetchHttps, CancelEndsAFetchWhoseArchiveIsNeverAnswered) {
  for (const std::size_t kept : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE(kept ? "resumed" : "whole");
    testing::Fetching<Served> fetching("archives/engine.zip");
    auto& [repo, provider, cache, target] = fetching;
    if (kept) fetching.keep_partial(kept);
    repo.fault(target, "silent");
    repo.server.clear_log();
    auto options = quick();
    std::promise<pid_t> reader;
    auto fetched = std::async(std::launch::async, [&] {
      reader.set_value(::gettid());
      return cache.fetch(provider, target, nullptr, options);
    });
    const pid_t tid = reader.get_future().get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (repo.archive_requests().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(repo.archive_requests().size(), 1u) << "the archive was never asked for";
    EXPECT_TRUE(testing::blocked_in(tid, {SYS_poll, SYS_ppoll})) << "the fetch never waited on the socket";
    options.cancel.cancel();
    ASSERT_EQ(fetched.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the cancel left the fetch waiting for the head";
    const auto outcome = fetched.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(download::is_cancelled(outcome.error())) << outcome.error().display();
    EXPECT_EQ(repo.archive_requests().size(), 1u) << "the cancelled fetch tried again";
    if (kept) {
      EXPECT_EQ(stdfs::file_size(repo.partial(target)), kept);
    }
    EXPECT_TRUE(cache.trim(1u << 30));  // no lease left
  }
}

TEST(ArchiveFetchHttps, AResumeAsksForTheRestAtTheRightPath) {
  struct Case {
    const char* scenario;
    const char* name;
    bool consistent;
  };
  for (const Case& c : {Case{"archives", "archives/engine.zip", true}, Case{"archives", "top.zip", true},
                        Case{"plain-ed25519", "archives/engine.zip", false}}) {
    testing::Fetching<Served> fetching(c.name, c.scenario);
    auto& [repo, provider, cache, target] = fetching;
    const std::string full = c.consistent ? read_file(repo.served(target))
                                          : read_file(repo.repository / "targets" / target.path);
    write_file(repo.partial(target), full.substr(0, 100));
    repo.server.clear_log();
    Recorder progress;
    auto fetched = cache.fetch(provider, target, progress.callback(), quick());
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().display();
    EXPECT_EQ(progress.reports.front(), Report(100, target.size));
    EXPECT_EQ(progress.reports.back(), Report(target.size, target.size));
    EXPECT_EQ(repo.archive_requests(),
              (std::vector<std::pair<std::string, std::string>>{
                  {url_path("/repo/repository/", target, c.consistent), "bytes=100-"}}))
        << c.scenario << " " << c.name;
    EXPECT_EQ(read_file(fetched->path()), full);
  }
}

TEST(ArchiveFetchHttps, ARangeRefusedIsAFullTransferInTheSameAttempt) {
  for (const char* mode : {"range-ignored", "range-416"}) {
    testing::Fetching<Served> fetching("archives/second.zip");
    auto& [repo, provider, cache, target] = fetching;
    resume_against(fetching, mode);
    Recorder progress;
    auto fetched = cache.fetch(provider, target, progress.callback(), quick());
    ASSERT_TRUE(fetched) << mode << ": " << fetched.error().display();
    const auto requests = repo.archive_requests();
    ASSERT_EQ(requests.size(), 2u) << mode;
    EXPECT_EQ(requests[0].second, "bytes=100-");
    EXPECT_EQ(requests[1].second, "");
    EXPECT_EQ(progress.reports[0], Report(100, target.size));
    EXPECT_EQ(progress.reports[1], Report(0, target.size));

    // Refused again with only the resumed bytes' room on the disk: the full size does
    // not fit, and the partial file is already gone.
    stdfs::remove(fetched->path());
    fetching.keep_partial(100);
    const auto free = testing::answer_free_bytes([&](int) -> std::optional<std::uint64_t> { return target.size - 100; });
    auto refused = cache.fetch(provider, target, nullptr, quick());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "invalid distribution metadata: insufficient free space for a full archive transfer");
    EXPECT_FALSE(stdfs::exists(repo.partial(target)));
  }
}

TEST(ArchiveFetchHttps, AWrongContentRangeEndsTheFetchAndKeepsThePartialFile) {
  testing::Fetching<Served> fetching("archives/second.zip");
  auto& [repo, provider, cache, target] = fetching;
  resume_against(fetching, "range-wrong");
  auto fetched = cache.fetch(provider, target, nullptr, quick());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().display(),
            "invalid distribution metadata: archive response does not match the signed byte range");
  EXPECT_EQ(stdfs::file_size(repo.partial(target)), 100u);
  EXPECT_EQ(repo.archive_requests().size(), 1u);  // not retried
}

TEST(ArchiveFetchHttps, AnOverlongRangeBodyRestartsFromZero) {
  testing::Fetching<Served> fetching("archives/second.zip");
  auto& [repo, provider, cache, target] = fetching;
  resume_against(fetching, "range-oversized");
  Recorder progress;
  auto fetched = cache.fetch(provider, target, progress.callback(), quick());
  ASSERT_TRUE(fetched) << fetched.error().display();
  // No report passes the size: the piece that would is never written.
  for (const auto& [received, total] : progress.reports) EXPECT_LE(received, total);
  const auto requests = repo.archive_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].second, "bytes=100-");
  EXPECT_EQ(requests[1].second, "");
  EXPECT_EQ(read_file(fetched->path()), read_file(repo.served(target)));
}

TEST(ArchiveFetchHttps, ARangeBodyEndingEarlyIsRetriedOnceAndKeptForLater) {
  testing::Fetching<Served> fetching("archives/second.zip");
  auto& [repo, provider, cache, target] = fetching;
  resume_against(fetching, "range-short");
  auto fetched = cache.fetch(provider, target, nullptr, quick());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), DistributionError::Kind::Trust) << fetched.error().display();
  const auto requests = repo.archive_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].second, "bytes=100-");
  // The second attempt resumes from what the first one wrote.
  ASSERT_TRUE(requests[1].second.starts_with("bytes="));
  EXPECT_GT(std::stoull(requests[1].second.substr(6)), 100u);
  const auto kept = stdfs::file_size(repo.partial(target));
  EXPECT_GT(kept, std::stoull(requests[1].second.substr(6)));
  EXPECT_LT(kept, target.size);

  // Once the server behaves, the next fetch finishes it from there.
  stdfs::remove(repo.served(target).string() + ".fault");
  repo.server.clear_log();
  ASSERT_TRUE(cache.fetch(provider, target, nullptr, quick()));
  EXPECT_EQ(repo.archive_requests(),
            (std::vector<std::pair<std::string, std::string>>{
                {url_path("/repo/repository/", target, true), "bytes=" + std::to_string(kept) + "-"}}));
}

TEST(ArchiveFetchHttps, RightSizeOtherContentLeavesNoArchiveFile) {
  testing::Fetching<Served> fetching("archives/tampered.zip");
  auto& [repo, provider, cache, target] = fetching;
  repo.server.clear_log();
  auto fetched = cache.fetch(provider, target, nullptr, quick());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), DistributionError::Kind::Trust);
  EXPECT_NE(fetched.error().display().find("hash of the received bytes does not match"), std::string::npos)
      << fetched.error().display();
  EXPECT_FALSE(stdfs::exists(repo.partial(target)));
  EXPECT_FALSE(stdfs::exists(repo.zip(target)));
  // Two whole transfers through the client, no ranged request (the partial file was
  // complete and failed verification before the second).
  const auto requests = repo.archive_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].second, "");
  EXPECT_EQ(requests[1].second, "");
}

TEST(ArchiveFetchHttps, QelrepoFetchesOverHttps) {
  Served repo;
  std::string engine;
  {
    auto provider = repo.open();
    engine = signed_target(provider, "archives/engine.zip").sha256;
  }
  auto fetched = testing::run({QEL_QELREPO, "fetch", repo.base(), repo.root.string(), repo.state.string(),
                               repo.cache_dir.string(), "archives/engine.zip"});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_TRUE(fetched.out.starts_with("progress 0 1500000\n")) << fetched.out;
  EXPECT_TRUE(fetched.out.ends_with("progress 1500000 1500000\ncached " +
                                    stdfs::canonical(repo.cache_dir).string() + "/" + engine + ".zip\n"))
      << fetched.out;
}

}  // namespace
}  // namespace qel::distribution
