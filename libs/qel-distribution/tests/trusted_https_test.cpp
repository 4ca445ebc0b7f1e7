// The trusted provider over HTTPS: a signed repository made by the independent
// generator, served by a loopback HTTPS server whose test CA only this process trusts.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "https/test_server.hpp"
#include "qel/distribution/trusted.hpp"
#include "tuf_fixtures.hpp"

namespace qel::distribution {
namespace {

namespace fs = std::filesystem;

// Prepares process-wide state once before the tests run: proxy variables cleared, the fixture
// generated, certificates made, then the test CA trusted. The members are static so that a test
// can read the certificates and directory without holding the instance.
struct Environment : ::testing::Environment {
  static inline fs::path dir;
  static inline testing::Certificates certificates;
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qel-trusted-https-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // A proxy inherited from the shell could take the loopback requests away from the test server.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    // Generated before any thread exists (the CA trust needs a single-threaded process).
    testing::scenario("consistent-ed25519");
    certificates = testing::make_certificates(dir);
    testing::trust_for_this_process(certificates.ca, dir);
  }
  void TearDown() override { fs::remove_all(dir); }
};
// GoogleTest owns the registered object and deletes it, so nothing here may. Initialising a global
// registers it before main runs the tests.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

TEST(TrustedHttps, OpensAndReadsASignedRepository) {
  testing::TempDir work;
  // Only repo-1 goes under the served directory; the root file stays beside it, so the provider
  // starts from a local root and not from one the server hands out.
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
  // Opening has already fetched metadata, so the log is emptied to leave only what read_target
  // requests.
  server.clear_log();
  auto bytes = provider->read_target(*catalog, 1 << 20);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, "{\"channel\":\"stable\",\"releases\":[]}\n");
  auto requests = server.requests();
  // One request means the read fetched the target alone, without metadata again. The digest
  // prefixes the file name, not the path: catalog/stable.json becomes
  // catalog/<sha256>.stable.json.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url,
            "/repo/consistent-ed25519/targets/catalog/" + catalog->sha256 + ".stable.json");

  auto expired = TrustedProvider::open_https(server.base() + "expired-timestamp/",
                                             work / "expired-timestamp.json", work / "trust");
  ASSERT_FALSE(expired);
  // Only the prefix is compared because the expiry time follows it.
  EXPECT_TRUE(expired.error().display().starts_with(
      "TUF verification failed: timestamp.json: timestamp metadata version 1 expired at "))
      << expired.error().display();
  // Nothing is served under absent/, and a valid root with its own trust directory leaves the
  // missing timestamp.json as the cause.
  auto missing = TrustedProvider::open_https(
      server.base() + "absent/", work / "consistent-ed25519.json", work / "other-trust");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "TUF verification failed: timestamp.json: cannot be fetched: file not found: " +
                server.base() + "absent/metadata/timestamp.json");
}

}  // namespace
}  // namespace qel::distribution
