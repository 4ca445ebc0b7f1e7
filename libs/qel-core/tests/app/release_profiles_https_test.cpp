// Release profiles of a repository served by the loopback HTTPS server: the offers
// equal those of the same repository read from its directory, and the profile stage
// fetches its packages over HTTPS.
#include <gtest/gtest.h>

#include "release_profiles_fixture.hpp"
#include "test_ca_environment.hpp"

namespace qel::core::release_profiles {
namespace {

using namespace testing;
using Environment = distribution::testing::TestCaEnvironment;
// Registered while statics are initialized, because gtest has to know an environment before the
// tests start. gtest takes ownership of the raw pointer and deletes it, so no test may.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(
    new Environment("qel-release-profiles-https", [] { repositories(); }));

TEST(ReleaseProfilesHttps, OffersAndTheStageWorkOverHttps) {
  World world;
  // Read from the directory in the same World, whose store is still empty, so both sets of offers
  // are priced against the same state and must agree in their byte counts too.
  const auto local = offers_of(world);
  distribution::testing::HttpsServer server(Environment::certificates.cert, Environment::certificates.key,
                                            Environment::dir, repositories());
  auto provider = distribution::TrustedProvider::open_https(server.base() + "repo-1/", repositories() / "root.json",
                                                            world.app->trust_base());
  ASSERT_TRUE(provider) << provider.error().display();
  const auto release = release_of(*provider);
  auto offers = release_profiles(*world.app, *provider, release.manifest);
  ASSERT_TRUE(offers) << offers.error().display();
  ASSERT_EQ(offers->size(), local.size());
  for (const ProfileOffer& offer : *offers) {
    EXPECT_EQ(offer.fingerprint, local.at(offer.profile.id).fingerprint) << offer.profile.id;
    EXPECT_EQ(to_json(offer), to_json(local.at(offer.profile.id))) << offer.profile.id;
  }
  const ProfileOffer& studio = local.at("studio");
  // Opening the provider and resolving the offers have made requests of their own; the log is
  // emptied so that only the stage's are counted.
  server.clear_log();
  auto lease = prepare_release_profile(*world.app, *provider, release, {"studio", studio.fingerprint},
                                       std::vector<std::string>{"editor"}, studio.installed_bytes);
  ASSERT_TRUE(lease) << lease.error().display();
  EXPECT_EQ(world.objects(), 4u);
  std::size_t payloads = 0;
  for (const auto& request : server.requests())
    if (request.url.ends_with("payload.zip")) ++payloads;
  // One payload request for each of the four installed objects: two plugins, the sample and the
  // template. A repeated download would raise the count.
  EXPECT_EQ(payloads, 4u);
}

}  // namespace
}  // namespace qel::core::release_profiles
