// Installation profiles of signed releases on the generator's "release-profiles"
// repositories of release_profiles_fixture.hpp, with a real package store and archive
// cache. Fingerprints are checked against a digest that Python computes.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel/core/app/engine_installation.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/core/app/install.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/download/cache.hpp"
#include "release_profiles_fixture.hpp"

namespace qel::core::release_profiles {
namespace {

using namespace testing;
using errors::ErrorCode;
namespace model = distribution::model;

// Offers come back in the order of the manifest's profiles, so the tests here may address them by
// index: 0 minimal, 1 minimal-renamed, 2 studio, 3 samples.
TEST(ReleaseProfiles, OffersFollowTheManifestAndPriceWhatIsNotInstalled) {
  World world;
  auto provider = world.provider();
  const auto release = release_of(provider);
  auto offers = release_profiles(*world.app, provider, release.manifest);
  ASSERT_TRUE(offers) << offers.error().display();
  ASSERT_EQ(offers->size(), 4u);
  EXPECT_EQ((*offers)[0].profile.id, "minimal");
  EXPECT_EQ((*offers)[1].profile.id, "minimal-renamed");
  EXPECT_EQ((*offers)[2].profile.id, "studio");
  EXPECT_EQ((*offers)[3].profile.id, "samples");

  const ProfileOffer& minimal = (*offers)[0];
  // Pins the whole JSON text, including the order of its keys. The fingerprint is spliced in from
  // the offer itself, since its value is checked by the digest tests. With neither plugins nor
  // content both lists are empty and both sums are 0.
  EXPECT_EQ(to_json(minimal), R"({"profile":{"id":"minimal","name":"Minimal","components":["runtime"]},"fingerprint":")" +
                                  minimal.fingerprint +
                                  R"(","plugins":[],"content":[],"download_bytes":0,"installed_bytes":0})");
  // Only the name differs, and the name is signed.
  EXPECT_NE(minimal.fingerprint, (*offers)[1].fingerprint);

  const ProfileOffer& studio = (*offers)[2];
  // The signed profile names only acme.store.render, as the head test below shows. The core plugin
  // comes from resolving the plugin plan, so an offer lists what will be installed and not just
  // what the profile names.
  EXPECT_EQ(ids(studio.plugins), "acme.store.core@1.0.0,acme.store.render@1.2.0");
  // Content is listed by display name and version, not by package id, in the order in which the
  // profile declares it: sample, then template.
  EXPECT_EQ(studio.content, (std::vector<std::string>{"Store sample 1.0.0", "Editor template 1.0.0"}));
  // Nothing is installed: every payload of the profile is still to be downloaded.
  std::uint64_t payloads = 0;
  auto plugin_payloads = provider.signed_targets("plugins/artifacts/qel-5.4.0-linux/", "/payload.zip", 100);
  ASSERT_TRUE(plugin_payloads);
  // The prefix must match just the two plugins of the studio profile; a further artifact below it
  // would make the sum differ from the offer's price.
  EXPECT_EQ(plugin_payloads->size(), 2u);
  for (const auto& t : *plugin_payloads) payloads += t.size;
  payloads += provider.signed_target("content/sample/com.example.store/1.0.0/payload.zip").value().size;
  payloads += provider.signed_target("content/template/com.example.editor/1.0.0/payload.zip").value().size;
  EXPECT_EQ(studio.download_bytes, payloads);
  EXPECT_GT(studio.installed_bytes, 0u);

  const ProfileOffer& samples = (*offers)[3];
  EXPECT_TRUE(samples.plugins.empty());
  EXPECT_EQ(samples.content, std::vector<std::string>{"Store sample 1.0.0"});
  // The sample is priced in full here although the studio offer counts it as well: each offer
  // stands for itself and assumes no other profile is installed.
  EXPECT_EQ(samples.download_bytes,
            provider.signed_target("content/sample/com.example.store/1.0.0/payload.zip").value().size);
  // The store was opened for its receipts only.
  EXPECT_EQ(world.objects(), 0u);
}

// Content sums stop where the plugin plan's do: at 2^53 - 1, the largest count the
// interface reads exactly.
TEST(ReleaseProfiles, ContentByteCountsAreSummedWithTheOverflowCheck) {
  World world;
  const fs::path scenario = distribution::testing::scenario("profile-sizes");
  auto provider = distribution::TrustedProvider::open(scenario / "repo-1", scenario / "root.json", world.app->trust_base());
  ASSERT_TRUE(provider) << provider.error().display();
  const auto release = release_of(*provider);
  auto one = resolve_release_profile(*world.app, *provider, release.manifest, profile_of(release, "one"));
  ASSERT_TRUE(one) << one.error().display();
  // The single size is 2^52, which is below the limit. A second package of that size would bring
  // the sum to 2^53, one more than 2^53 - 1, although it would still fit easily into 64 bits.
  EXPECT_EQ(one->offer.installed_bytes, std::uint64_t{1} << 52);
  auto both = resolve_release_profile(*world.app, *provider, release.manifest, profile_of(release, "both"));
  // The streamed value is evaluated only if the assertion fails, which is when the result does
  // hold an offer, so the dereference is valid there. The messages that stream error() rely on the
  // same rule the other way round.
  ASSERT_FALSE(both) << both->offer.installed_bytes;
  EXPECT_EQ(both.error().display(), "invalid distribution metadata: aggregate package size overflow");
  EXPECT_EQ(errors::classify_error(both.error()), ErrorCode::Metadata);
  // The profile "one" resolves by itself, as shown above, yet the preview as a whole fails with
  // the error of "both".
  auto offers = release_profiles(*world.app, *provider, release.manifest);
  ASSERT_FALSE(offers);
  EXPECT_EQ(offers.error().display(), "invalid distribution metadata: aggregate package size overflow");
}

TEST(ReleaseProfiles, HeadIsTheCompactArrayWithFixedEscapes) {
  World world;
  auto provider = world.provider();
  const auto release = release_of(provider);
  // The head holds the release id, the build id and the profile; the first two are equal in this
  // fixture. Quotes, backslash, tab and the control character are escaped, while the slash and the
  // two UTF-8 bytes C3 A9 stay as they are. Those bytes need an ordinary literal between the raw
  // ones, since a raw literal does not process \x. The text has to equal what Python's json.dumps
  // writes with compact separators and ensure_ascii=False, or the digests part.
  EXPECT_EQ(ProfileFingerprint::head(kRelease, kRelease, profile_of(release, "studio")),
            R"(["qel-5.4.0-linux","qel-5.4.0-linux",{"id":"studio","name":"Studio \"Pro\" \\ 5.4\t/)"
            "\xc3\xa9"
            R"(\u0001","components":["editor"],"plugins":[{"id":"acme.store.render","version":"1.2.0"}],)"
            R"("content":[{"type":"sample","id":"com.example.store","version":"1.0.0"},)"
            R"({"type":"template","id":"com.example.editor","version":"1.0.0"}]}])");
  // A profile of neither plugins nor content: the digest of its head alone.
  auto minimal = resolve_release_profile(*world.app, provider, release.manifest, profile_of(release, "minimal"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->offer.fingerprint,
            base::sha256_hex(ProfileFingerprint::head(kRelease, kRelease, profile_of(release, "minimal"))));
  // No lock at all, rather than an empty one: the text of an empty lock would add a digest to the
  // fingerprint.
  EXPECT_FALSE(minimal->lock);
  EXPECT_TRUE(minimal->content.empty());
}

// Python starts from the signed release bytes, not from the parsed manifest, so a field that the
// C++ side drops or rewrites shows up as a different digest. The lock text and the content
// manifests are taken from the resolved profile, in the order in which they are hashed.
TEST(ReleaseProfiles, FingerprintsMatchAnIndependentDigest) {
  if (!core::testing::have_python3()) GTEST_SKIP() << core::testing::kNoPython;
  World world;
  auto provider = world.provider();
  const auto release = release_of(provider);
  for (const std::string_view id : {"minimal", "minimal-renamed", "studio", "samples"}) {
    auto resolved = resolve_release_profile(*world.app, provider, release.manifest, profile_of(release, id));
    ASSERT_TRUE(resolved) << id << ": " << resolved.error().display();
    // Only studio has plugins, so only it has a lock. For samples the digest of the content
    // manifest follows the head directly.
    EXPECT_EQ(resolved->lock.has_value(), id == "studio") << id;
    EXPECT_EQ(resolved->offer.fingerprint, world.python_fingerprint(release, id, *resolved)) << id;
  }
}

TEST(ReleaseProfiles, FingerprintPinsTheSignedPackagesButNotWhatIsInstalled) {
  World world;
  const auto before = offers_of(world, "repo-1");
  // Render signed again as another artifact: only the profile naming it changes.
  const auto resigned = offers_of(world, "repo-2");
  // The head names a plugin by id and version only. A new artifact for the same version reaches
  // the fingerprint through the lock text, which is why minimal and samples, having no lock, keep
  // theirs.
  EXPECT_NE(resigned.at("studio").fingerprint, before.at("studio").fingerprint);
  EXPECT_EQ(resigned.at("minimal").fingerprint, before.at("minimal").fingerprint);
  EXPECT_EQ(resigned.at("samples").fingerprint, before.at("samples").fingerprint);
  // The sample's manifest changed: both profiles holding it change.
  const auto renamed = offers_of(world, "repo-3");
  // Compared with repo-2 and not with repo-1: repo-3 also carries the render plugin signed again,
  // so against repo-1 the studio fingerprint would differ even if the sample's manifest were left
  // out of it.
  EXPECT_NE(renamed.at("samples").fingerprint, resigned.at("samples").fingerprint);
  EXPECT_NE(renamed.at("studio").fingerprint, resigned.at("studio").fingerprint);
  EXPECT_EQ(renamed.at("samples").content, std::vector<std::string>{"Store sample, revised 1.0.0"});

  // Installing the profile's packages changes its prices, not its fingerprint; the
  // installed sample keeps its entry in the other profile and costs nothing there.
  auto provider = world.provider("repo-3");
  const auto release = release_of(provider);
  const ProfileOffer& studio = renamed.at("studio");
  // The approval uses the fingerprint offered by repo-3, the repository the provider reads; one
  // from an earlier repository would be refused.
  auto lease = prepare_release_profile(*world.app, provider, release, {"studio", studio.fingerprint},
                                       std::vector<std::string>{"editor"}, studio.installed_bytes);
  ASSERT_TRUE(lease) << lease.error().display();
  drop(lease);
  auto after = release_profiles(*world.app, provider, release.manifest);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[2].fingerprint, studio.fingerprint);
  // All four packages are in the store now, so studio has nothing left to fetch or unpack, while
  // its fingerprint above is unchanged. An approval given before an installation therefore stays
  // valid after it.
  EXPECT_EQ((*after)[2].download_bytes, 0u);
  EXPECT_EQ((*after)[2].installed_bytes, 0u);
  EXPECT_EQ((*after)[3].fingerprint, renamed.at("samples").fingerprint);
  EXPECT_EQ((*after)[3].content, renamed.at("samples").content);
  EXPECT_EQ((*after)[3].download_bytes, 0u);
  EXPECT_EQ((*after)[3].installed_bytes, 0u);
}

// The preview is all or nothing: a profile that cannot be resolved fails the call instead of being
// left out of the list, so a caller does not mistake a shortened list for the full one.
TEST(ReleaseProfiles, OneUnresolvableProfileFailsThePreview) {
  World world;
  auto provider = world.provider();
  auto broken = release_profiles(*world.app, provider, release_of(provider, "qel-5.4.0-linux-broken").manifest);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "invalid distribution metadata: content package needs Engine component editor");
  EXPECT_EQ(errors::classify_error(broken.error()), ErrorCode::Metadata);

  // A release that declares no profiles is a success with an empty list, which callers have to
  // tell apart from the failure above.
  auto none = release_profiles(*world.app, provider, release_of(provider, "qel-5.4.1-linux").manifest);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(to_json(std::span<const ProfileOffer>(*none)), "[]");
}

// The repository a newcomer tries the program with installs the same way.
TEST(ReleaseProfiles, TheDemoRepositoryOffersAndInstallsItsProfiles) {
  World world;
  // The demo is written below the World's own temporary directory, beside the home that the
  // application uses.
  distribution::testing::demo_repository(world.dir / "demo");
  auto provider = distribution::TrustedProvider::open(world.dir / "demo" / "repository",
                                                      world.dir / "demo" / "root.json", world.app->trust_base());
  ASSERT_TRUE(provider) << provider.error().display();
  const auto release = release_of(*provider);
  auto offers = release_profiles(*world.app, *provider, release.manifest);
  ASSERT_TRUE(offers) << offers.error().display();
  ASSERT_EQ(offers->size(), 2u);
  const ProfileOffer& starter = (*offers)[0];
  EXPECT_EQ(starter.profile.id, "starter");
  EXPECT_EQ(ids(starter.plugins), "acme.store.core@1.0.0");
  EXPECT_EQ(starter.content, std::vector<std::string>{"Starter sample 1.0.0"});
  const std::vector<std::string> selected{"editor"};
  auto plan = release.manifest.plan(selected);
  ASSERT_TRUE(plan) << plan.error().display();
  // Selecting the editor alone brings in runtime and tools, listed ahead of it. The profile stage
  // below is still given the selection as made, not this expanded list.
  EXPECT_EQ(plan->components, (std::vector<std::string>{"runtime", "tools", "editor"}));
  auto lease = prepare_release_profile(*world.app, *provider, release, {"starter", starter.fingerprint}, selected,
                                       starter.installed_bytes);
  ASSERT_TRUE(lease) << lease.error().display();
  // One plugin and one sample, the whole content of the starter profile.
  EXPECT_EQ(world.objects(), 2u);
  drop(lease);
  // The demo engine declares the object leases: the plugin has a lease file as the
  // sample does, so nothing holds either once no project or engine process uses it.
  std::size_t leases = 0;
  for (const auto& entry : fs::directory_iterator(world.store_root() / "leases")) leases += entry.is_regular_file();
  EXPECT_EQ(leases, 2u);
  // The callback reports an empty set of references, as if no project used any package. With the
  // stage's lease dropped as well, neither object may name anything that retains it.
  auto report = world.store().maintain(std::nullopt, false, 256, [] {
    return distribution::Result<distribution::plugin::store::PackageReferences>(
        distribution::plugin::store::PackageReferences{});
  });
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->objects.size(), 2u);
  for (const auto& object : report->objects) EXPECT_EQ(object.retained_by, std::vector<std::string>{}) << object.id;
  // The same archive directory under the application's cache that the refusal tests below expect
  // to be absent. The engine's archives are fetched through it after the profile's packages are in
  // place.
  auto cache = distribution::DownloadCache::open(world.app->paths().cache / "distribution-archives");
  ASSERT_TRUE(cache);
  auto archives = cache->fetch_plan(*provider, *plan, [](const std::string&, std::uint64_t, std::uint64_t) {});
  ASSERT_TRUE(archives) << archives.error().display();
  // The budget is exactly the plan's installed size, the smallest that can pass. The profile's
  // packages are already in the store and are not part of this sum.
  auto installed = install::install_verified(*world.app, release, selected, *archives, plan->installed_bytes);
  ASSERT_TRUE(installed) << installed.error().display();
}

// ---- the profile stage ---------------------------------------------------------

TEST(ReleaseProfileStage, RefusalsLeaveNothingBehind) {
  // The temporary World lives until the end of this statement, and the returned map owns its
  // strings. The fingerprints stay usable in other Worlds because they depend on the signed
  // documents and not on the home.
  const auto offers = offers_of(World{});
  const std::string studio = offers.at("studio").fingerprint;
  const std::uint64_t studio_bytes = offers.at("studio").installed_bytes;
  std::string upper = studio;
  // Takes unsigned char because std::toupper is undefined for negative values other than EOF. Only
  // the case of the hex letters changes, so the case below shows that fingerprints are compared as
  // exact text.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // store_opened records how far the stage got. Host, profile id and components are checked from
  // the manifest alone, before the store is opened; the fingerprint and the budget need the
  // resolved profile, and so the store.
  struct Case {
    std::string_view name;
    std::string_view release;
    ApprovedProfile approved;
    std::vector<std::string> selected;
    std::uint64_t budget;
    std::string_view message;
    bool store_opened;
  };
  // Each case spoils one thing and keeps the rest acceptable where it can, so the message
  // identifies the check. "One byte short" carries the right fingerprint and components and fails
  // on the budget alone. Ids are matched exactly, so "Studio" does not find "studio", and an empty
  // selection counts as missing components.
  const std::vector<Case> cases = {
      {"another architecture", "qel-5.4.0-linux-arm", {"minimal", offers.at("minimal").fingerprint}, {"runtime"},
       100, kHostMismatch, false},
      {"unknown profile", kRelease, {"studio-x", studio}, {"editor"}, studio_bytes, kUndeclaredProfile, false},
      {"id differs in case", kRelease, {"Studio", studio}, {"editor"}, studio_bytes, kUndeclaredProfile, false},
      {"component missing", kRelease, {"studio", studio}, {"runtime", "tools"}, studio_bytes, kMissingComponents,
       false},
      {"nothing selected", kRelease, {"studio", studio}, {}, studio_bytes, kMissingComponents, false},
      {"upper-case fingerprint", kRelease, {"studio", upper}, {"editor"}, studio_bytes, kProfileChanged, true},
      {"fingerprint of another profile", kRelease, {"studio", offers.at("samples").fingerprint}, {"editor"},
       studio_bytes, kProfileChanged, true},
      {"one byte short", kRelease, {"studio", studio}, {"editor"}, studio_bytes - 1, kOverBudget, true},
      {"no budget left", kRelease, {"samples", offers.at("samples").fingerprint}, {"runtime"}, 0, kOverBudget, true},
  };
  for (const Case& c : cases) {
    // A fresh World for each case, so that a store directory created by one refusal cannot show up
    // in the next.
    World world;
    auto provider = world.provider();
    const auto release = release_of(provider, c.release);
    auto lease = prepare_release_profile(*world.app, provider, release, c.approved, c.selected, c.budget);
    ASSERT_FALSE(lease) << c.name;
    EXPECT_EQ(lease.error().display(), c.message) << c.name;
    EXPECT_EQ(errors::classify_error(lease.error()), ErrorCode::InvalidInput) << c.name;
    EXPECT_EQ(fs::exists(world.store_root()), c.store_opened) << c.name;
    EXPECT_EQ(world.objects(), 0u) << c.name;
    // Even the refusals that open the store come before the archive cache is created, so nothing
    // has been downloaded.
    EXPECT_FALSE(fs::exists(world.app->paths().cache / "distribution-archives")) << c.name;
    // Asking for the lease opens the store itself, so it is done only where the stage had opened
    // it, and after the check on the store directory.
    if (c.store_opened) {
      EXPECT_TRUE(world.lease_free()) << c.name;
    }
  }
}

// The road holds the plan to the budget itself: a plan past it gives the profile no
// budget at all (not what would be left after wrapping around) and fetches nothing.
TEST(ReleaseProfileStage, ThePlanPastTheBudgetIsRefusedBeforeTheProfileStage) {
  // The approval is genuine, so the refusals below are due to the engine plan's size and not to
  // the profile.
  const auto offers = offers_of(World{});
  const std::vector<std::string> selected{"editor"};
  for (const bool one_byte_short : {true, false}) {
    World world;
    auto provider = world.provider();
    const auto release = release_of(provider);
    auto plan = release.manifest.plan(selected);
    ASSERT_TRUE(plan) << plan.error().display();
    // A plan of 0 bytes would make the subtraction below wrap around, and a budget of 0 would then
    // be enough.
    ASSERT_GT(plan->installed_bytes, 0u);
    // With a plan of 1000 bytes the budgets are 999 and 0. Subtracting the plan from them in
    // unsigned 64-bit arithmetic would leave 2^64 - 1 and 2^64 - 1000, which would let any profile
    // through; the comparison therefore has to come before the subtraction.
    const std::uint64_t budget = one_byte_short ? plan->installed_bytes - 1 : 0;
    std::size_t stages = 0, reports = 0;
    engine_installation::Hooks hooks;
    hooks.profile_stage = [&] { ++stages; };
    hooks.progress = [&](const std::string&, std::uint64_t, std::uint64_t) { ++reports; };
    auto refused = engine_installation::install_release(*world.app, provider, release, selected, *plan, budget, hooks,
                                                        ApprovedProfile{"studio", offers.at("studio").fingerprint});
    ASSERT_FALSE(refused) << one_byte_short;
    // The road's own refusal, which each caller words; staging's is never reached.
    EXPECT_EQ(refused.error().kind(), engine_installation::ErrorKind::OverBudget) << one_byte_short;
    // Neither hook ran: the refusal comes before the profile stage is announced and before any
    // progress is reported.
    EXPECT_EQ(stages, 0u) << one_byte_short;
    EXPECT_EQ(reports, 0u) << one_byte_short;
    EXPECT_FALSE(fs::exists(world.store_root())) << one_byte_short;
    EXPECT_FALSE(fs::exists(world.app->paths().cache / "distribution-archives")) << one_byte_short;
    EXPECT_FALSE(fs::exists(world.app->paths().data / "engines")) << one_byte_short;
  }
}

// The returned lease stands for the stage's claim on the store. It is shared, so other installs
// may run beside it, while work that needs the store exclusively has to wait until it is dropped.
TEST(ReleaseProfileStage, InstallsTheApprovedPackagesOnceAndHoldsTheSharedLease) {
  World world;
  const auto offers = offers_of(world);
  const ProfileOffer& studio = offers.at("studio");
  auto provider = world.provider();
  const auto release = release_of(provider);
  // Exactly the budget passes; components beyond the profile's are allowed.
  auto lease = prepare_release_profile(*world.app, provider, release, {"studio", studio.fingerprint},
                                       std::vector<std::string>{"runtime", "editor"}, studio.installed_bytes);
  ASSERT_TRUE(lease) << lease.error().display();
  EXPECT_EQ(world.objects(), 4u);  // two plugins, the sample and the template
  // lease_free() tries to take the exclusive lease, which fails while the shared one is held. The
  // shared lease taken on the next line is a temporary and is gone at the end of its statement.
  EXPECT_FALSE(world.lease_free());
  EXPECT_TRUE(world.store().operation_lease(false));  // shared with other installs
  drop(lease);
  EXPECT_TRUE(world.lease_free());

  std::vector<fs::path> installed;
  for (const auto& entry : fs::directory_iterator(world.store_root() / "objects")) installed.push_back(entry.path());
  // Directory iteration has no specified order, so both listings are sorted before they are
  // compared.
  std::ranges::sort(installed);
  // The same approval again installs nothing new, within a budget of 0 now.
  auto again = prepare_release_profile(*world.app, provider, release, {"studio", studio.fingerprint},
                                       std::vector<std::string>{"editor"}, 0);
  // Both halves of the approval still hold: the fingerprint does not depend on the store, and the
  // remaining installed size is 0, which a budget of 0 covers.
  ASSERT_TRUE(again) << again.error().display();
  std::vector<fs::path> now;
  for (const auto& entry : fs::directory_iterator(world.store_root() / "objects")) now.push_back(entry.path());
  std::ranges::sort(now);
  EXPECT_EQ(now, installed);
}

// A profile without packages needs 0 bytes and passes a budget of 0, but the stage still returns a
// held lease, so a caller handles it like any other profile.
TEST(ReleaseProfileStage, AnEmptyProfileTakesTheLeaseWithNoBudget) {
  World world;
  const auto offers = offers_of(world);
  auto provider = world.provider();
  auto lease = prepare_release_profile(*world.app, provider, release_of(provider),
                                       {"minimal", offers.at("minimal").fingerprint}, std::vector<std::string>{"runtime"},
                                       0);
  ASSERT_TRUE(lease) << lease.error().display();
  EXPECT_FALSE(world.lease_free());
  EXPECT_EQ(world.objects(), 0u);
}

TEST(ReleaseProfileStage, ExclusiveStoreWorkAndCancelStopTheStage) {
  World world;
  const auto offers = offers_of(world);
  const ProfileOffer& studio = offers.at("studio");
  auto provider = world.provider();
  const auto release = release_of(provider);
  const std::vector<std::string> selected{"editor"};
  {
    // Held only within this block. If it lived on, the cancelled call below would run into the
    // exclusive lease as well, and the two causes could not be told apart.
    auto held = world.store().operation_lease(true);
    ASSERT_TRUE(held);
    auto busy = prepare_release_profile(*world.app, provider, release, {"studio", studio.fingerprint}, selected,
                                        studio.installed_bytes);
    ASSERT_FALSE(busy);
    EXPECT_EQ(errors::classify_error(busy.error()), ErrorCode::Busy) << busy.error().display();
  }
  distribution::download::CancelToken cancel;
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel.cancel();
  auto cancelled = prepare_release_profile(*world.app, provider, release, {"studio", studio.fingerprint}, selected,
                                           studio.installed_bytes, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "distribution I/O: Download cancelled");
  // The text reads like an I/O error, yet it has to be classified as a cancellation, so callers
  // should go by the code and not by the wording.
  EXPECT_EQ(errors::classify_error(cancelled.error()), ErrorCode::Cancelled);
  EXPECT_EQ(world.objects(), 0u);
  // Checked while the failed result is still in scope: a stage that fails keeps no lease behind
  // its error.
  EXPECT_TRUE(world.lease_free());
  // A later approval of the same profile completes.
  auto lease = prepare_release_profile(*world.app, provider, release, {"studio", studio.fingerprint}, selected,
                                       studio.installed_bytes);
  // This call passes no token; the cancelled attempt left nothing that stops a full installation
  // of all four objects.
  ASSERT_TRUE(lease) << lease.error().display();
  EXPECT_EQ(world.objects(), 4u);
}

// Release id, profile id and components still match in repo-2, so the approval gets past the
// manifest checks. Only the fingerprint reveals that the render plugin is now another artifact
// than the one approved.
TEST(ReleaseProfileStage, AnApprovalFromBeforeARepublicationIsRefused) {
  World world;
  const auto before = offers_of(world, "repo-1");
  auto provider = world.provider("repo-2");
  auto lease = prepare_release_profile(*world.app, provider, release_of(provider),
                                       {"studio", before.at("studio").fingerprint}, std::vector<std::string>{"editor"},
                                       before.at("studio").installed_bytes);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().display(), kProfileChanged);
  // The refusal comes before any package is installed, including those that did not change between
  // the two repositories.
  EXPECT_EQ(world.objects(), 0u);
}

}  // namespace
}  // namespace qel::core::release_profiles
