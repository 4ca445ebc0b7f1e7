// Verified plugin candidates read from signed repositories made by the independent
// generator (tuf-repo/make-repositories.js, scenario "plugins").
#include "qel/distribution/plugin_resolve/candidate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "candidates.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/plugin_resolve/resolve.hpp"
#include "tuf_fixtures.hpp"

namespace qel::distribution::plugin::trust {
namespace {

namespace fs = std::filesystem;
using testing::display;
using testing::scenario;
using testing::TempDir;

// Checks that plugin candidates read through a TrustedProvider carry their signed documents, come
// in a fixed order, and fail as a whole when one artifact is bad or a limit is passed. A test
// opens a prepared repository with open(), reads it as a catalog or as candidates for a build, and
// compares descriptor paths or the full error text. Repository keeps the trust directory and the
// provider together; members are destroyed in reverse order, so the provider goes before the
// directory it works in.
struct Repository {
  std::unique_ptr<TempDir> dir;  // outlives the provider's trust state
  TrustedProvider provider;
};

// Each test opens its repository with a trust state of its own.
std::unique_ptr<Repository> open(const char* name) {
  auto dir = std::make_unique<TempDir>();
  // The repositories of the scenario share one root document, so candidates from different ones
  // have the same repository identity.
  const fs::path root = scenario("plugins") / "root.json";
  auto provider = TrustedProvider::open(scenario("plugins") / name, root, dir->path() / "trust");
  if (!provider) {
    // ASSERT macros need a void function, so the failure is recorded here and null is returned.
    // Callers must assert on the pointer before using it.
    ADD_FAILURE() << provider.error().display();
    return nullptr;
  }
  // Moving the pointer leaves the TempDir object in place, so the trust path given to the provider
  // still holds.
  return std::unique_ptr<Repository>(new Repository{std::move(dir), std::move(*provider)});
}

// Keeps the order of the list, so comparing the result checks the order of the catalog as well as
// its content.
std::vector<std::string> paths(const std::vector<VerifiedPluginArtifact>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.descriptor.path);
  return out;
}

TEST(VerifiedPluginCandidates, CatalogOfOneBuildAndOfAll) {
  auto repo = open("repo-1");
  ASSERT_TRUE(repo);
  auto catalog = verified_plugin_catalog(repo->provider, "qel-5.4.0-linux", false);
  ASSERT_TRUE(catalog) << catalog.error().display();
  // The catalog is filtered by build but not by engine API: future-2.0.0 is listed here, while
  // verified_plugin_candidates leaves it out.
  EXPECT_EQ(paths(*catalog), (std::vector<std::string>{
                                 "plugins/artifacts/qel-5.4.0-linux/core-1.0.0-linux/artifact.json",
                                 "plugins/artifacts/qel-5.4.0-linux/future-2.0.0-linux/artifact.json",
                                 "plugins/artifacts/qel-5.4.0-linux/render-1.2.0-linux/artifact.json"}));
  auto all = verified_plugin_catalog(repo->provider, "qel-5.4.0-linux", true);
  ASSERT_TRUE(all) << all.error().display();
  // The three artifacts above plus one of build 5.5.0, which sorts last by path.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->back().descriptor.path, "plugins/artifacts/qel-5.5.0-linux/render-1.3.0-linux/artifact.json");
  // The build id is checked even when every build is listed.
  EXPECT_EQ(display(verified_plugin_catalog(repo->provider, "Bad/Build", true)),
            "invalid distribution metadata: invalid identifier: Bad/Build");
  // A well-formed id that no artifact was made for gives an empty list, not an error.
  EXPECT_EQ(verified_plugin_catalog(repo->provider, "qel-9.9.9-linux", false).value().size(), 0u);
}

TEST(VerifiedPluginCandidates, CandidateCarriesItsSignedDocumentsAndRepository) {
  auto repo = open("repo-1");
  ASSERT_TRUE(repo);
  auto candidates = verified_plugin_candidates(repo->provider, testing::plugins::build());
  ASSERT_TRUE(candidates) << candidates.error().display();
  // The one needing Engine API 6 is left out.
  ASSERT_EQ(paths(*candidates).size(), 2u);
  const VerifiedPluginArtifact& core = candidates->front();
  EXPECT_EQ(core.manifest.id.text(), "acme.tools.core");
  EXPECT_EQ(core.manifest.version.to_string(), "1.0.0+build.7");
  // Descriptor and bytes must agree because the bytes are kept for later use. The artifact
  // document in turn names the digest of the plugin manifest, which ties the two documents
  // together.
  EXPECT_EQ(core.descriptor.size, core.artifact_bytes.size());
  EXPECT_EQ(core.descriptor.sha256, base::sha256_hex(core.artifact_bytes));
  EXPECT_EQ(core.artifact.plugin_manifest.sha256, base::sha256_hex(core.manifest_bytes));
  // A repository is identified by the SHA-256 of the root document it was opened with, and a lock
  // pins that value.
  const std::string identity =
      base::sha256_hex(testing::read_file(scenario("plugins") / "root.json"));
  EXPECT_EQ(core.repository, identity);
  const LockedArtifact selected = core.selection();
  EXPECT_EQ(selected.plugin.text(), "acme.tools.core");
  EXPECT_EQ(selected.package, "acme.tools.core-linux");
  EXPECT_EQ(selected.artifact, "core-1.0.0-linux");
  // The manifest field of a locked artifact describes the artifact document, not the plugin
  // manifest, which is reached through artifact.plugin_manifest.
  EXPECT_EQ(selected.manifest, core.descriptor);
  EXPECT_EQ(selected.provenance.mode, Provenance::TrustedTuf);
  EXPECT_EQ(selected.provenance.repository, identity);

  // The same candidate again through the target a lock would name.
  auto again = read_plugin_candidate(repo->provider, selected.manifest);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->artifact_bytes, core.artifact_bytes);
  auto changed = selected.manifest;
  // Path and size stay right, so only the digest can cause the failure: the caller's target is
  // checked, not just the signed one.
  changed.sha256 = std::string(64, '0');
  EXPECT_EQ(display(read_plugin_candidate(repo->provider, changed)),
            "target integrity check failed: " + changed.path);

  // The verified candidates resolve into a lock pinned to this repository.
  const std::string want = testing::plugins::requirements(
      {testing::plugins::dependency("acme.tools.render", testing::plugins::range("1.0.0"))});
  auto lock = resolve::resolve_plugins(want, testing::plugins::build(), *candidates, nullptr, false);
  ASSERT_TRUE(lock) << lock.error().display();
  // The resolution for the current build is the last in the lock. One artifact means that render
  // pulled nothing else in.
  ASSERT_EQ(lock->resolutions.back().artifacts.size(), 1u);
  EXPECT_EQ(lock->resolutions.back().artifacts[0].provenance.repository, identity);
}

TEST(VerifiedPluginCandidates, EmptyRepositoryHasAnEmptyCatalog) {
  auto repo = open("repo-empty");
  ASSERT_TRUE(repo);
  // An empty repository is a success with no entries, so value() can be taken directly.
  EXPECT_EQ(verified_plugin_catalog(repo->provider, "qel-5.4.0-linux", true).value().size(), 0u);
  EXPECT_EQ(verified_plugin_candidates(repo->provider, testing::plugins::build()).value().size(), 0u);
}

TEST(VerifiedPluginCandidates, OneBadArtifactFailsTheWholeCatalog) {
  const std::string base = "plugins/artifacts/qel-5.4.0-linux/bare-1.0.0/payload.zip";
  struct Row {
    const char* repository;
    std::string display;
  };
  // Each row holds the complete error text. The first four break the layout under the build and
  // artifact directory in different ways and share one message; the others get past that check and
  // fail on identities, on a missing target or on the archive's content.
  const std::vector<Row> rows = {
      {"repo-wrong-build", "invalid distribution metadata: plugin targets do not match the signed artifact namespace"},
      {"repo-wrong-artifact", "invalid distribution metadata: plugin targets do not match the signed artifact namespace"},
      {"repo-flat", "invalid distribution metadata: plugin targets do not match the signed artifact namespace"},
      {"repo-manifest-elsewhere", "invalid distribution metadata: plugin targets do not match the signed artifact namespace"},
      {"repo-build-metadata", "invalid distribution metadata: signed plugin artifact and manifest identities differ"},
      {"repo-unsigned-archive", "invalid distribution metadata: target is absent from top-level signed metadata: " + base},
      {"repo-archive-differs", "target integrity check failed: " + base},
  };
  for (const Row& row : rows) {
    auto repo = open(row.repository);
    ASSERT_TRUE(repo) << row.repository;
    EXPECT_EQ(display(verified_plugin_catalog(repo->provider, "qel-5.4.0-linux", false)), row.display)
        << row.repository;
    // The candidate list must fail just like the catalog, so that filtering for a build cannot
    // hide a bad artifact.
    EXPECT_EQ(display(verified_plugin_candidates(repo->provider, testing::plugins::build())), row.display)
        << row.repository;
  }
}

// A descriptor read through a lock is read wherever it lies.
TEST(VerifiedPluginCandidates, ReadThroughALockIgnoresTheNamespace) {
  auto repo = open("repo-manifest-elsewhere");
  ASSERT_TRUE(repo);
  // Takes the signed descriptor by path, as a lock would supply it. Listing this same repository
  // fails with the namespace message in the test above.
  auto target = repo->provider.signed_target("plugins/artifacts/qel-5.4.0-linux/moved-1.0.0/artifact.json");
  ASSERT_TRUE(target);
  auto candidate = read_plugin_candidate(repo->provider, *target);
  ASSERT_TRUE(candidate) << candidate.error().display();
  EXPECT_EQ(candidate->artifact.plugin_manifest.path, "plugins/manifests/moved.json");
}

// The spread least like reading one after another.
void backwards_at_once(std::size_t count, const std::function<void(std::size_t)>& item) {
  // The catalog supplies the number of reads and a callable for one index. Results must be placed
  // by index, since the order of completion says nothing here.
  testing::backwards_on_threads(count, item);
}

// Read at once, the catalog is the one read in turn: the same documents in the same
// order, the same first failure (a later bad artifact read first included), the same
// budget decision.
TEST(VerifiedPluginCandidates, ReadingAtOnceGivesTheCatalogReadInTurn) {
  // Covers a good repository, the bad ones from the table above and both sides of the metadata
  // budget, so successes and failures are compared.
  for (const char* repository : {"repo-1", "repo-wrong-build", "repo-wrong-artifact", "repo-flat",
                                 "repo-manifest-elsewhere", "repo-build-metadata", "repo-unsigned-archive",
                                 "repo-archive-differs", "repo-budget", "repo-budget-over"}) {
    auto repo = open(repository);
    ASSERT_TRUE(repo) << repository;
    for (const bool all : {false, true}) {
      auto in_turn = verified_plugin_catalog(repo->provider, "qel-5.4.0-linux", all);
      auto at_once = verified_plugin_catalog(repo->provider, "qel-5.4.0-linux", all, backwards_at_once);
      // Compared before the lists are touched: if one way fails, the other must fail with the same
      // text.
      ASSERT_EQ(display(at_once), display(in_turn)) << repository << " " << all;
      // An equal failure is all there is to compare, as no list exists to look into.
      if (!in_turn) continue;
      EXPECT_EQ(paths(*at_once), paths(*in_turn)) << repository;
      for (std::size_t i = 0; i < in_turn->size(); ++i) {
        EXPECT_EQ((*at_once)[i].artifact_bytes, (*in_turn)[i].artifact_bytes) << repository << " " << i;
        EXPECT_EQ((*at_once)[i].manifest_bytes, (*in_turn)[i].manifest_bytes) << repository << " " << i;
        EXPECT_EQ((*at_once)[i].repository, (*in_turn)[i].repository) << repository << " " << i;
      }
    }
  }
}

// A null failure means the catalog must open with `count` entries; otherwise the error text must
// match and `count` is ignored. An ASSERT here ends this helper but not the test that calls it.
void expect_catalog(const char* repository, std::size_t count, const char* failure) {
  auto repo = open(repository);
  ASSERT_TRUE(repo) << repository;
  auto catalog = verified_plugin_catalog(repo->provider, "qel-5.4.0-linux", false);
  if (failure) {
    EXPECT_EQ(display(catalog), failure) << repository;
    return;
  }
  ASSERT_TRUE(catalog) << repository << ": " << catalog.error().display();
  EXPECT_EQ(catalog->size(), count) << repository;
}

// 4,097 descriptors fail before any is read. (Exactly 4,096 is the listing's own
// boundary; reading that many documents takes minutes under the sanitizers.)
TEST(VerifiedPluginCandidates, ListingLimit) {
  // One more than the limit of 4,096, and the message comes from the target selection rather than
  // from a document.
  expect_catalog("repo-4097", 0, "invalid distribution metadata: signed target selection exceeds its count limit");
}

TEST(VerifiedPluginCandidates, MetadataBudget) {
  // The two repositories lie on either side of the budget: four artifacts fit in the first, and
  // the second gets an error instead of a shortened list.
  expect_catalog("repo-budget", 4, nullptr);
  expect_catalog("repo-budget-over", 0, "invalid distribution metadata: plugin catalog exceeds its metadata budget");
}

}  // namespace
}  // namespace qel::distribution::plugin::trust
