// The trusted provider over HTTPS: a signed repository made by the independent
// generator, served by a loopback HTTPS server whose test CA only this process trusts.
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "qel/distribution/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "https/test_ca_environment.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "support.hpp"
#include "tuf_fixtures.hpp"

namespace qel::distribution {
namespace {

namespace fs = std::filesystem;

using Environment = testing::TestCaEnvironment;
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(
    new Environment("qel-trusted-https", [] { testing::scenario("consistent-ed25519"); }));

TEST(TrustedHttps, OpensAndReadsASignedRepository) {
  testing::TempDir work;
  for (const char* name : {"consistent-ed25519", "expired-timestamp"}) {
    testing::copy_tree(testing::scenario(name) / "repo-1", work / "served" / name);
    fs::copy_file(testing::scenario(name) / "root.json", work / (std::string(name) + ".json"));
  }
  testing::HttpsServer server(Environment::certificates.cert, Environment::certificates.key,
                              Environment::dir, work / "served");
  auto provider = TrustedProvider::open_https(server.base() + "consistent-ed25519/",
                                              work / "consistent-ed25519.json", work / "trust");
  ASSERT_TRUE(provider) << provider.error().display();
  EXPECT_TRUE(provider->https());
  EXPECT_EQ(provider->targets(), server.base() + "consistent-ed25519/targets/");
  auto catalog = provider->signed_target("catalog/stable.json");
  ASSERT_TRUE(catalog);
  server.clear_log();
  auto bytes = provider->read_target(*catalog, 1 << 20);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, "{\"channel\":\"stable\",\"releases\":[]}\n");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url,
            "/repo/consistent-ed25519/targets/catalog/" + catalog->sha256 + ".stable.json");

  auto expired = TrustedProvider::open_https(server.base() + "expired-timestamp/",
                                             work / "expired-timestamp.json", work / "trust");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().display().starts_with(
      "TUF verification failed: timestamp.json: timestamp metadata version 1 expired at "))
      << expired.error().display();
  auto missing = TrustedProvider::open_https(
      server.base() + "absent/", work / "consistent-ed25519.json", work / "other-trust");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "TUF verification failed: timestamp.json: cannot be fetched: file not found: " +
                server.base() + "absent/metadata/timestamp.json");
}

// A server error on any file the load needs fails the open with the status's standard
// text (never the server's own phrase), and a later open succeeds once it is answered.
TEST(TrustedHttps, AServerErrorDuringTheLoadFailsTheOpen) {
  testing::TempDir work;
  testing::copy_tree(testing::scenario("rotation") / "repo-1", work / "served");
  testing::HttpsServer server(Environment::certificates.cert, Environment::certificates.key,
                              Environment::dir, work / "served");
  const fs::path root = testing::scenario("rotation") / "root.json";
  struct Case {
    const char* file;
    const char* status;
  };
  const Case cases[] = {
      {"2.root.json", "503"},     {"4.root.json", "500"},    {"timestamp.json", "503"},
      {"1.snapshot.json", "502"}, {"1.targets.json", "503"},
  };
  const std::map<std::string, std::string> reasons = {{"500", "500 Internal Server Error"},
                                                      {"502", "502 Bad Gateway"},
                                                      {"503", "503 Service Unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path marker = work / "served" / "metadata" / (std::string(c.file) + ".status");
    testing::write_file(marker, c.status);
    auto failed = TrustedProvider::open_https(server.base(), root, work / "trust");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), std::string("TUF verification failed: ") + c.file +
                                            ": cannot be fetched: " + server.base() + "metadata/" +
                                            c.file + ": unexpected HTTP status " +
                                            reasons.at(c.status));
    fs::remove(marker);
  }
  auto provider = TrustedProvider::open_https(server.base(), root, work / "trust");
  ASSERT_TRUE(provider) << provider.error().display();

  // Once loaded, a target answered with an error is a failed read, not an empty one.
  auto top = provider->signed_target("top.txt");
  ASSERT_TRUE(top);
  testing::write_file(work / "served" / "targets" / (top->sha256 + ".top.txt.status"), "503");
  auto bytes = provider->read_target(*top, 1 << 20);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().display().ends_with(": unexpected HTTP status 503 Service Unavailable"))
      << bytes.error().display();
}

// Every file of a datastore, with its bytes.
std::map<std::string, std::string> stored_copies(const fs::path& datastore) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(datastore))
    out[entry.path().filename().string()] = testing::read_file(entry.path());
  return out;
}

// The refresh of an opening waits on the server (for the head of a metadata file that
// never comes, for the rest of one whose first bytes came) and a cancel from another
// thread ends it there at once, as the cancelled transfer, long before the read timeout
// would. The datastore keeps its verified copies and takes nothing of the file on its
// way: only a whole file that verified before the cancel replaced its copy. The lock is
// released: once the server answers, the same trust state opens.
TEST(TrustedHttps, ACancelEndsAnOpeningWhoseRefreshWaitsOnTheServer) {
  struct Case {
    const char* file;
    const char* fault;
    std::vector<std::string> renewed;  // copies that verified before the held file
  };
  const Case cases[] = {
      {"timestamp.json", "silent", {}},
      {"timestamp.json", "stall 40", {}},
      {"2.snapshot.json", "stall 40", {"timestamp.json"}},
  };
  const fs::path root = testing::scenario("targets-resigned") / "root.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.fault);
    testing::TempDir work;
    testing::copy_tree(testing::scenario("targets-resigned"), work / "served");
    testing::HttpsServer server(Environment::certificates.cert, Environment::certificates.key,
                                Environment::dir, work / "served");
    // repo-1 verified and stored; repo-2 is its next version.
    fs::path datastore;
    {
      auto first = TrustedProvider::open_https(server.base() + "repo-1/", root, work / "trust");
      ASSERT_TRUE(first) << first.error().display();
      datastore = work / "trust" / first->root_identity() / "metadata";
    }
    auto expected = stored_copies(datastore);
    for (const auto& name : c.renewed)
      expected[name] = testing::read_file(work / "served" / "repo-2" / "metadata" / name);
    const fs::path held = work / "served" / "repo-2" / "metadata" / c.file;
    testing::write_file(held.string() + ".fault", c.fault);
    server.clear_log();

    tuf::CancelToken cancel;
    std::promise<pid_t> opener;
    auto opening = std::async(std::launch::async, [&] {
      opener.set_value(::gettid());
      return TrustedProvider::open_https(server.base() + "repo-2/", root, work / "trust", cancel);
    });
    const pid_t tid = opener.get_future().get();
    const std::string held_url = "/repo/repo-2/metadata/" + std::string(c.file);
    auto asked = [&] {
      for (const auto& request : server.requests())
        if (request.url == held_url) return true;
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!asked() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(asked()) << c.file << " was never asked for";
    EXPECT_TRUE(testing::blocked_in(tid, {SYS_poll, SYS_ppoll})) << "the opening never waited on the socket";
    cancel.cancel();
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the cancel left the opening waiting on the server";
    const auto opened = opening.get();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "distribution I/O: Download cancelled");
    EXPECT_EQ(server.requests().back().url, held_url) << "the cancelled refresh went on";
    EXPECT_EQ(stored_copies(datastore), expected);

    fs::remove(held.string() + ".fault");
    auto again = TrustedProvider::open_https(server.base() + "repo-2/", root, work / "trust");
    ASSERT_TRUE(again) << again.error().display();
  }
}

// The test driver takes an HTTPS base wherever it takes a repository directory.
TEST(TrustedHttps, QelrepoReadsAnHttpsRepository) {
  testing::TempDir work;
  testing::copy_tree(testing::scenario("consistent-ed25519") / "repo-1", work / "served");
  testing::HttpsServer server(Environment::certificates.cert, Environment::certificates.key,
                              Environment::dir, work / "served");
  const std::string root = (testing::scenario("consistent-ed25519") / "root.json").string();
  const std::string state = (work / "trust").string();
  auto listed = testing::run({QEL_QELREPO, "targets", server.base(), root, state});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_TRUE(listed.out.starts_with("archives/engine.zip 300000 ")) << listed.out;
  EXPECT_NE(listed.out.find("\ncatalog/stable.json 35 "), std::string::npos) << listed.out;

  auto read =
      testing::run({QEL_QELREPO, "read", server.base(), root, state, "catalog/stable.json"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "{\"channel\":\"stable\",\"releases\":[]}\n");

  // Anything with "://" is an HTTPS base, whatever the case of its scheme, and the
  // base's own checks answer for it.
  const std::string base = server.base();  // "https://127.0.0.1:{port}/repo/"
  const std::string authority = base.substr(8, base.size() - 8 - 6);
  const std::string upper = "HTTPS://" + authority + "/x/../repo/";
  auto cased = testing::run({QEL_QELREPO, "read", upper, root, state, "catalog/stable.json"});
  EXPECT_EQ(cased.status, 0) << cased.err;
  EXPECT_EQ(cased.out, "{\"channel\":\"stable\",\"releases\":[]}\n");
  for (const std::string& other : {std::string("http://127.0.0.1/repo/"), std::string("Ftp://h/repo/"),
                                   server.base() + "?q"}) {
    auto refused = testing::run({QEL_QELREPO, "targets", other, root, state});
    EXPECT_EQ(refused.status, 1) << other;
    EXPECT_EQ(refused.out,
              "invalid distribution metadata: repository URL must be HTTPS with a trailing slash "
              "and no credentials, query, or fragment\n")
        << other;
  }

  testing::write_file(work / "served" / "metadata" / "timestamp.json.status", "503");
  auto refused = testing::run({QEL_QELREPO, "targets", server.base(), root, state});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out,
            "TUF verification failed: timestamp.json: cannot be fetched: " + server.base() +
                "metadata/timestamp.json: unexpected HTTP status 503 Service Unavailable\n");
}

}  // namespace
}  // namespace qel::distribution
