/*
 * Turns a release's installation profiles into offers with a fingerprint and byte totals, and
 * later installs one approved offer. Both paths go through `resolve_with`, which resolves the
 * plugins, verifies the content packages and feeds what it finds into one fingerprint. Listing the
 * offers shares a single `Candidates` between profiles and keeps just the offer part of each
 * result. Preparing takes a store lease first, resolves the profile afresh, compares the result
 * with the approval and the budget, and only then restores plugins and installs content. The lease
 * goes to the caller on success.
 */
#include "qel/core/app/release_profiles.hpp"

#include <algorithm>
#include <optional>

#include "qel/core/app/application.hpp"
#include "qel/core/app/package_catalog.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/plugin_resolve/candidate.hpp"
#include "qel/distribution/plugin_resolve/resolve.hpp"

namespace qel::core::release_profiles {

namespace json = base::json;
namespace model = distribution::model;
namespace plugin = distribution::plugin;
using project::ProjectError;
using project::invalid;

namespace {

// The requirements of a profile's plugins: each required at exactly its version.
plugin::ProjectPluginRequirements exact_requirements(const model::InstallationProfile& profile) {
  plugin::ProjectPluginRequirements requirements;
  for (const model::ProfilePlugin& p : profile.plugins) {
    plugin::VersionRange exact;
    exact.exact = p.version;
    requirements.plugins.push_back({p.id, std::move(exact), plugin::DependencyMode::Required, std::nullopt});
  }
  return requirements;
}

// Turns the token's state into a `Result`, so a stop request leaves `prepare_release_profile` by
// the same error path as a failed step.
project::Result<void> cancelled(const distribution::download::CancelToken& cancel) {
  if (cancel.cancelled()) return std::unexpected(ProjectError(distribution::download::cancelled_error()));
  return {};
}

}  // namespace

// Seeds the hash with the release, build and profile, so two profiles that resolve to the same
// packages still start from different input. `resolve_with` adds the resolved packages afterwards.
ProfileFingerprint::ProfileFingerprint(std::string_view release_id, std::string_view build_id,
                                       const model::InstallationProfile& profile) {
  sha_.update(head(release_id, build_id, profile));
}

// The parts are written as one JSON array because its quoting keeps their borders: ids "ab" and
// "c" give ["ab","c",...], while "a" and "bc" give ["a","bc",...]. Plain concatenation would yield
// the same text for both.
std::string ProfileFingerprint::head(std::string_view release_id, std::string_view build_id,
                                     const model::InstallationProfile& profile) {
  json::Writer w(json::Style::Compact);
  w.begin_array();
  w.string(release_id);
  w.string(build_id);
  base::record::Codec<model::InstallationProfile>::write(w, profile);
  w.end_array();
  return w.take();
}

std::string to_json(const ProfileOffer& offer) { return base::record::compact(offer); }

// Writes each offer with the record codec inside one array; an empty span gives "[]".
std::string to_json(std::span<const ProfileOffer> offers) {
  json::Writer w(json::Style::Compact);
  w.begin_array();
  for (const ProfileOffer& offer : offers) base::record::Codec<ProfileOffer>::write(w, offer);
  w.end_array();
  return w.take();
}

// The returned pointer refers into `release.profiles`, so the manifest must outlive it and its
// profiles must stay unmodified meanwhile. Each refusal has its own message: wrong host, unknown
// id, then missing components.
project::Result<const model::InstallationProfile*> approved_profile(const model::ReleaseManifest& release,
                                                                    const ApprovedProfile& approved,
                                                                    std::span<const std::string> selected) {
  if (release.build.platform != model::Platform::Linux || release.build.architecture != model::Architecture::X86_64)
    return std::unexpected(invalid(kHostMismatch));
  const auto profile = std::ranges::find(release.profiles, approved.id, &model::InstallationProfile::id);
  if (profile == release.profiles.end()) return std::unexpected(invalid(kUndeclaredProfile));
  // Every component the profile names must be among the selected ones; extra selections are
  // accepted. A profile of {a, b} passes with {a, b, c} and fails with {a, c}.
  for (const std::string& component : profile->components)
    if (std::ranges::find(selected, component) == selected.end()) return std::unexpected(invalid(kMissingComponents));
  return &*profile;
}

// The fingerprint is compared first, so a changed profile is reported as changed even when it is
// also over budget. The budget is inclusive: with 1000 bytes remaining, 1000 passes and 1001 is
// refused.
project::Result<void> check_resolution(const ProfileOffer& offer, const ApprovedProfile& approved,
                                       std::uint64_t remaining_budget) {
  if (offer.fingerprint != approved.fingerprint) return std::unexpected(invalid(kProfileChanged));
  if (offer.installed_bytes > remaining_budget) return std::unexpected(invalid(kOverBudget));
  return {};
}

namespace {

// The signed plugin artifacts published for one build, read and verified at the first
// profile that names plugins and kept for the other profiles of the same release: the
// caller holds the repository's trust state throughout, so reading them again would
// verify the very same signed targets again.
class Candidates {
 public:
  // Holds references only, so the provider and the build manifest must outlive this object.
  Candidates(const distribution::TrustedProvider& repository, const model::BuildManifest& build)
      : repository_(repository), build_(build) {}

  // A failed read leaves `read_` empty, so the next call tries again. On success the pointer stays
  // valid as long as this object does, because `read_` is filled once and not replaced.
  project::Result<const std::vector<plugin::VerifiedPluginArtifact>*> get() {
    if (!read_) {
      auto candidates = plugin::trust::verified_plugin_candidates(repository_, build_);
      if (!candidates) return std::unexpected(ProjectError(std::move(candidates).error()));
      read_.emplace(std::move(*candidates));
    }
    return &*read_;
  }

 private:
  const distribution::TrustedProvider& repository_;
  const model::BuildManifest& build_;
  std::optional<std::vector<plugin::VerifiedPluginArtifact>> read_;
};

// Any failing step ends the resolution with its error and no partial offer comes back. The
// components planned here are also the ones each content package is checked against below.
project::Result<ResolvedProfile> resolve_with(const Application& app, const distribution::TrustedProvider& repository,
                                              const model::ReleaseManifest& release,
                                              const model::InstallationProfile& profile, Candidates& signed_plugins) {
  auto closure = release.plan(profile.components);
  if (!closure) return std::unexpected(ProjectError(std::move(closure).error()));
  const std::vector<std::string>& components = closure->components;
  auto store = project_packages::package_store(app.paths().data);
  if (!store) return std::unexpected(ProjectError(std::move(store).error()));

  ProfileFingerprint fingerprint(release.release_id, release.build.build_id, profile);
  ResolvedProfile resolved{ProfileOffer{profile, {}, {}, {}, 0, 0}, std::nullopt, {}};
  ProfileOffer& offer = resolved.offer;

  // Without plugins the signed candidates are not read at all, and `resolved.lock` stays empty,
  // which tells `prepare_release_profile` to skip the restore.
  if (!profile.plugins.empty()) {
    const std::string requirements = base::record::compact(exact_requirements(profile));
    auto candidates = signed_plugins.get();
    if (!candidates) return std::unexpected(std::move(candidates).error());
    auto lock = plugin::resolve::resolve_plugins(requirements, release.build, **candidates, nullptr, false);
    if (!lock) return std::unexpected(ProjectError(std::move(lock).error()));
    auto plan = package_catalog::package_plan(*lock, release.build, **candidates, *store);
    if (!plan) return std::unexpected(std::move(plan).error());
    fingerprint.add(plan->fingerprint);
    offer.plugins = std::move(plan->plugins);
    // Assigned, not added, since both totals are still zero here; the content loop below adds to
    // them.
    offer.download_bytes = plan->download_bytes;
    offer.installed_bytes = plan->installed_bytes;
    resolved.lock = std::move(*lock);
  }

  for (const model::ProfileContent& entry : profile.content) {
    const std::string version = entry.version.to_string();
    auto verified = repository.verified_content_package(entry.type, entry.id.text(), version);
    if (!verified) return std::unexpected(ProjectError(std::move(verified).error()));
    const distribution::content::ContentPackage& package = verified->package;
    if (auto fits = package.check_build(release.build, components); !fits)
      return std::unexpected(ProjectError(std::move(fits).error()));
    // Added before the store is asked for a receipt, so a content package contributes the same
    // hash whether or not it is already installed.
    fingerprint.add(verified->target.sha256);
    offer.content.push_back(package.name + " " + package.version.to_string());
    auto installed = store->has_installed_receipt(verified->target.sha256);
    if (!installed) return std::unexpected(ProjectError(std::move(installed).error()));
    // Only content without a receipt counts towards the totals. With plugins needing 100 download
    // bytes, an installed package of 50 and a new one of 30, the offer says 130.
    if (!*installed) {
      auto bytes = plugin::store::maintenance::installed_bytes(package.inventory);
      if (!bytes) return std::unexpected(ProjectError(std::move(bytes).error()));
      // The archive size counts as download and the inventory's size as installed bytes; if either
      // sum fails, the whole resolution fails.
      auto download = package_catalog::add_bytes(offer.download_bytes, package.archive.target.size);
      if (!download) return std::unexpected(std::move(download).error());
      auto install = package_catalog::add_bytes(offer.installed_bytes, *bytes);
      if (!install) return std::unexpected(std::move(install).error());
      offer.download_bytes = *download;
      offer.installed_bytes = *install;
    }
    // Must stay last in the loop, because `package` refers into `*verified`. Content already
    // installed is kept too, so the list covers the full profile.
    resolved.content.push_back(std::move(*verified));
  }

  // Taken after the plugin plan and all content, in profile order. Repeating that order on each
  // resolution is what makes the value comparable with an approved one.
  offer.fingerprint = fingerprint.finish();
  return resolved;
}

}  // namespace

project::Result<ResolvedProfile> resolve_release_profile(const Application& app,
                                                         const distribution::TrustedProvider& repository,
                                                         const model::ReleaseManifest& release,
                                                         const model::InstallationProfile& profile) {
  Candidates signed_plugins(repository, release.build);
  return resolve_with(app, repository, release, profile, signed_plugins);
}

// Offers come back in the manifest's order. One profile that cannot be resolved fails the whole
// list.
project::Result<std::vector<ProfileOffer>> release_profiles(const Application& app,
                                                            const distribution::TrustedProvider& repository,
                                                            const model::ReleaseManifest& release) {
  std::vector<ProfileOffer> offers;
  offers.reserve(release.profiles.size());
  Candidates signed_plugins(repository, release.build);
  for (const model::InstallationProfile& profile : release.profiles) {
    auto resolved = resolve_with(app, repository, release, profile, signed_plugins);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    offers.push_back(std::move(resolved->offer));
  }
  return offers;
}

project::Result<plugin::store::LeaseGuard> prepare_release_profile(
    const Application& app, const distribution::TrustedProvider& repository,
    const distribution::VerifiedRelease& release, const ApprovedProfile& approved,
    std::span<const std::string> selected, std::uint64_t remaining_budget, const distribution::download::CancelToken& cancel) {
  auto profile = approved_profile(release.manifest, approved, selected);
  if (!profile) return std::unexpected(std::move(profile).error());
  auto store = project_packages::package_store(app.paths().data);
  if (!store) return std::unexpected(ProjectError(std::move(store).error()));
  // Taken before resolving and held through the installation. An early return drops it with this
  // local.
  auto lease = store->operation_lease(false);
  if (!lease) return std::unexpected(ProjectError(std::move(lease).error()));

  // Resolved again instead of relying on the approved offer: the lock and verified content needed
  // below come from here, and the new fingerprint shows whether anything changed since approval.
  auto resolved = resolve_release_profile(app, repository, release.manifest, **profile);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  if (auto checked = check_resolution(resolved->offer, approved, remaining_budget); !checked)
    return std::unexpected(std::move(checked).error());
  // The last stop before the cache is opened and installation begins.
  if (auto stop = cancelled(cancel); !stop) return std::unexpected(std::move(stop).error());

  auto cache = distribution::DownloadCache::open(app.paths().archive_cache());
  if (!cache) return std::unexpected(ProjectError(std::move(cache).error()));
  distribution::download::FetchOptions options;
  options.cancel = cancel;
  if (resolved->lock) {
    auto restored = store->restore(*resolved->lock, release.manifest.build, &repository, *cache, false, options);
    if (!restored) return std::unexpected(ProjectError(std::move(restored).error()));
  }
  for (const distribution::VerifiedContentPackage& package : resolved->content) {
    // Asked again before each package, so a stop between two packages takes effect there. Packages
    // installed earlier in the loop are not undone here.
    if (auto stop = cancelled(cancel); !stop) return std::unexpected(std::move(stop).error());
    auto installed = store->install_content(package, repository, *cache, options);
    if (!installed) return std::unexpected(ProjectError(std::move(installed).error()));
  }
  // `*lease` is not a plain local name, so without the explicit move the guard would be copied
  // rather than handed over.
  return std::move(*lease);
}

}  // namespace qel::core::release_profiles
