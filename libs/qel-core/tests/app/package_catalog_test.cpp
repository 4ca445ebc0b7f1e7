// Offers and package plans: the order of plugin offers, and offers and plans over a
// real signed repository and a real package store.
#include <gtest/gtest.h>

#include "content_fixture.hpp"
#include "qel/core/app/package_catalog.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/plugin_resolve/resolve.hpp"

namespace qel::core::testing {
namespace {

using package_catalog::PluginOffer;
namespace plugin = distribution::plugin;

// Builds an offer holding only the id, version, incompatibility and digest; its other fields keep
// their defaults. The digest is a short label here, not a real hash, so that a sorted list can be
// read back as a list of labels.
PluginOffer offer(std::string_view id, std::string_view version, bool compatible, std::string digest) {
  PluginOffer o;
  o.manifest.id = plugin::PluginId::parse(id).value();
  o.manifest.version = plugin::Version::parse(version).value();
  // A present incompatibility text is what marks an offer as incompatible; a compatible offer
  // leaves the field unset.
  if (!compatible) o.incompatibility = "plugin does not support Engine API or target";
  o.digest = std::move(digest);
  return o;
}

// Sorting goes by id ascending, then compatible before incompatible, then version descending, then
// digest ascending. Each case passes its offers in an order that differs from the expected one, so
// a sort that does nothing fails them all.
TEST(PluginOffers, OrderByIdThenCompatibilityThenNewestThenDigest) {
  struct Case {
    const char* name;
    std::vector<PluginOffer> offers;
    std::vector<std::string> order;  // digests after sorting
  };
  // Labels are chosen so that a wrong rule shows. With rc.2 as "1" and rc.10 as "2", comparing the
  // identifiers as text would put rc.2 above rc.10, while 10 > 2 by value gives "2", "1". In the
  // build metadata case, falling through to the digest would give "1", "2", so build.2 must win
  // before digests are compared.
  const std::vector<Case> cases = {
      {"another plugin first, then the compatible version before the newer incompatible one",
       {offer("acme.tools.x", "2.0.0", false, "1"), offer("acme.tools.x", "1.5.0", true, "2"), offer("acme.tools.w", "1.0.0", true, "3")},
       {"3", "2", "1"}},
      {"a shorter id that is a prefix comes first",
       {offer("acme.tools.ab", "1.0.0", true, "1"), offer("acme.tools.a", "1.0.0", true, "2")},
       {"2", "1"}},
      {"a release above its pre-release", {offer("acme.tools.x", "1.0.0-beta.1", true, "1"), offer("acme.tools.x", "1.0.0", true, "2")},
       {"2", "1"}},
      {"numeric pre-release identifiers by value", {offer("acme.tools.x", "1.0.0-rc.2", true, "1"), offer("acme.tools.x", "1.0.0-rc.10", true, "2")},
       {"2", "1"}},
      {"build metadata as the last descending tie-break",
       {offer("acme.tools.x", "1.0.0+build.1", true, "1"), offer("acme.tools.x", "1.0.0+build.2", true, "2")},
       {"2", "1"}},
      {"same plugin and version: by digest",
       {offer("acme.tools.x", "1.0.0", true, "b"), offer("acme.tools.x", "1.0.0", true, "a")},
       {"a", "b"}},
      {"same plugin and version, both incompatible: by digest",
       {offer("acme.tools.x", "1.0.0", false, "b"), offer("acme.tools.x", "1.0.0", false, "a")},
       {"a", "b"}},
      {"only one compatible: it comes first whatever the digests",
       {offer("acme.tools.x", "1.0.0", false, "a"), offer("acme.tools.x", "1.0.0", true, "b")},
       {"b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and the sort works in place, so it needs a copy.
    auto offers = c.offers;
    PluginOffer::sort(offers);
    std::vector<std::string> order;
    for (const auto& o : offers) order.push_back(o.digest);
    EXPECT_EQ(order, c.order);
  }
}

// Member order matters: candidates is initialised from repo and build, so both must be declared
// before it. The store starts without the plugin package; tests that need it installed restore it
// themselves.
struct CatalogWorld : ContentWorld {
  distribution::TrustedProvider repo = provider();
  distribution::model::BuildManifest build = build_manifest();
  distribution::PluginPackageStore store = distribution::PluginPackageStore::open(data() / "package-store").value();
  std::vector<plugin::VerifiedPluginArtifact> candidates =
      plugin::trust::verified_plugin_candidates(repo, build).value();

  // Resolves one required plugin in the range from 1.0.0 up to but excluding 2.0.0 against this
  // world's build and candidates, which gives a lock with a resolution for that build.
  plugin::PluginLock lock() const {
    const std::string requirements =
        R"({"schema_version":1,"kind":"plugin-requirements","plugins":[{"plugin":"acme.store.core",)"
        R"("version":{"min_inclusive":"1.0.0","max_exclusive":"2.0.0"},"mode":"required"}],)"
        R"("required_capabilities":[],"local_manifests":[]})";
    auto resolved = plugin::resolve::resolve_plugins(requirements, build, candidates, nullptr, false);
    EXPECT_TRUE(resolved) << resolved.error().display();
    return *resolved;
  }
};

// The steps share one store and build on each other: the restore in the middle changes what every
// later plan finds installed.
TEST(PackagePlan, CountsWhatIsNotInstalledAndFingerprintsTheWholeLock) {
  CatalogWorld w;
  // With exactly one candidate, the plan's totals must equal that artifact's own sizes.
  ASSERT_EQ(w.candidates.size(), 1u);
  const plugin::PluginLock lock = w.lock();
  const auto& core = w.candidates[0];
  std::uint64_t inventory = 0;
  // Installed size is the sum of the unpacked files, while download size is that of the archive.
  for (const auto& entry : core.artifact.inventory) inventory += entry.size;

  auto before = package_catalog::package_plan(lock, w.build, w.candidates, w.store);
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(before->fingerprint, base::sha256_hex(lock.to_json().value()));
  ASSERT_EQ(before->plugins.size(), 1u);
  EXPECT_EQ(before->download_bytes, core.artifact.archive.target.size);
  EXPECT_EQ(before->installed_bytes, inventory);
  // Only the start of the JSON is compared, which fixes the order of its leading keys.
  EXPECT_TRUE(package_catalog::to_json(*before).starts_with("{\"fingerprint\":\"" + before->fingerprint +
                                                             "\",\"plugins\":[{\"id\":\"acme.store.core\""))
      << package_catalog::to_json(*before);

  // Installed: nothing more to fetch, the fingerprint and the plugins stay.
  auto cache = distribution::DownloadCache::open(w.archives()).value();
  ASSERT_TRUE(w.store.restore(lock, w.build, &w.repo, cache, false));
  auto after = package_catalog::package_plan(lock, w.build, w.candidates, w.store);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->download_bytes, 0u);
  EXPECT_EQ(after->installed_bytes, 0u);
  EXPECT_EQ(after->fingerprint, before->fingerprint);
  EXPECT_EQ(after->plugins, before->plugins);

  // A resolution for another target ahead of the fitting one: the fitting one is
  // planned and the fingerprint covers both.
  plugin::PluginLock two = lock;
  // This is a copy, so changing its engine build leaves the fitting resolution intact; nothing
  // else differs between the two.
  plugin::PluginResolution other = two.resolutions[0];
  other.native.engine_build = "qel-9.9.9-linux";
  two.resolutions.insert(two.resolutions.begin(), other);
  auto planned = package_catalog::package_plan(two, w.build, w.candidates, w.store);
  ASSERT_TRUE(planned) << planned.error().display();
  EXPECT_EQ(planned->plugins, before->plugins);
  // Still zero, because the fitting resolution selects the package restored above.
  EXPECT_EQ(planned->download_bytes, 0u);
  EXPECT_EQ(planned->fingerprint, base::sha256_hex(two.to_json().value()));
  // The plugins are the same but the lock is not, so a change that concerns only another target
  // still gives a new fingerprint.
  EXPECT_NE(planned->fingerprint, before->fingerprint);

  // No resolution fits; an artifact the repository no longer signs.
  distribution::model::BuildManifest elsewhere = w.build;
  // The lock was resolved for the original build id, so changing that alone leaves it without a
  // match.
  elsewhere.build_id = "qel-5.5.0-linux";
  auto unfit = package_catalog::package_plan(lock, elsewhere, w.candidates, w.store);
  ASSERT_FALSE(unfit);
  EXPECT_EQ(unfit.error().display(),
            "invalid distribution metadata: project lock has no resolution for this Engine installation");
  // The package is installed by now, yet an empty candidate list still fails the plan: presence in
  // the store does not replace a signed catalog entry.
  auto unsigned_artifact = package_catalog::package_plan(lock, w.build, {}, w.store);
  ASSERT_FALSE(unsigned_artifact);
  EXPECT_EQ(unsigned_artifact.error().kind(), project::ProjectError::Kind::Invalid);
  EXPECT_EQ(unsigned_artifact.error().display(), "A selected artifact is absent from the signed catalog.");
}

TEST(Offers, PluginAndContentOffersCarryCompatibilityAndTheInstalledFlag) {
  CatalogWorld w;
  auto plugins = package_catalog::plugin_offers(w.candidates, w.build, w.store);
  ASSERT_TRUE(plugins) << plugins.error().display();
  ASSERT_EQ(plugins->size(), 1u);
  EXPECT_FALSE((*plugins)[0].installed);
  // A plugin offer's digest is that of the artifact's descriptor.
  EXPECT_EQ((*plugins)[0].digest, w.candidates[0].descriptor.sha256);
  const std::string json = package_catalog::to_json(std::span<const PluginOffer>(*plugins));
  EXPECT_TRUE(json.find("\"digest\":\"" + w.candidates[0].descriptor.sha256 +
                        "\",\"incompatibility\":null,\"installed\":false,\"archive_bytes\":") != std::string::npos)
      << json;

  // The order of insertion matters below: index 0 is the plain sample, index 1 the editor
  // template.
  std::vector<distribution::VerifiedContentPackage> packages;
  for (auto [kind, id] : {std::pair{distribution::content::ContentKind::Sample, kPlain},
                          std::pair{distribution::content::ContentKind::Template, kEditorTemplate}})
    packages.push_back(w.repo.verified_content_package(kind, id, "1.0.0").value());
  // The template requires "runtime" and "editor", so offering only "runtime" makes it incompatible
  // by exactly one component.
  const std::vector<std::string> components{"runtime"};
  // Only the first package is installed, so the two offers must differ in their installed flag.
  ASSERT_TRUE(w.store.install_content(packages[0], w.repo, distribution::DownloadCache::open(w.archives()).value()));
  auto content = package_catalog::content_offers(packages, w.build, components, w.store);
  ASSERT_TRUE(content) << content.error().display();
  ASSERT_EQ(content->size(), 2u);
  EXPECT_EQ((*content)[0].id, kPlain);
  EXPECT_EQ((*content)[0].incompatibility, std::nullopt);
  EXPECT_TRUE((*content)[0].installed);
  EXPECT_EQ((*content)[1].id, kEditorTemplate);
  // An incompatible package stays in the list and carries its reason.
  EXPECT_EQ((*content)[1].incompatibility, "invalid distribution metadata: content package needs Engine component editor");
  EXPECT_FALSE((*content)[1].installed);
  // The whole text is compared, so key order and punctuation count; the digest and archive size
  // are taken from the package itself.
  EXPECT_EQ(package_catalog::to_json((*content)[1]),
            "{\"id\":\"com.example.editor\",\"version\":\"1.0.0\",\"name\":\"Editor template\",\"digest\":\"" +
                packages[1].target.sha256 + "\",\"required_components\":[\"runtime\",\"editor\"],\"archive_bytes\":" +
                std::to_string(packages[1].package.archive.target.size) +
                ",\"incompatibility\":\"invalid distribution metadata: content package needs Engine component editor\",\"installed\":false}");

  // A store that cannot answer stops the whole list.
  fs::create_directories(w.data() / "package-store" / "inventory" / (packages[1].target.sha256 + ".json"));
  auto broken = package_catalog::content_offers(packages, w.build, components, w.store);
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace qel::core::testing
