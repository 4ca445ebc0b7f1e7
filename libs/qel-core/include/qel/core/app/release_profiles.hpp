// Installation profiles of signed engine releases: what a profile would add beside
// the engine (plugin and content packages, with their sizes), the profile fingerprint
// that pins everything signed deciding it, and the profile stage of an installation,
// which installs the packages of the profile the user approved.
//
// The fingerprint is one SHA-256 over, with nothing between the parts:
//   1. the compact JSON array [release_id, build_id, profile] (the profile in its
//      compact form: "id", "name", "components", then "plugins" and "content" unless
//      empty; versions in canonical text; the JSON writer's fixed escaping);
//   2. when the profile names plugins, the 64 hexadecimal characters of the plugin
//      package plan's fingerprint (the SHA-256 of the lock's JSON text);
//   3. for each content entry in the profile's order, the 64 hexadecimal characters of
//      its signed content manifest's digest.
// Digests enter as their ASCII text. The fingerprint does not depend on what is
// installed: the byte counts of an offer may change while it stays the same.
//
// Resolving writes nothing; the package store is opened only to ask for receipts.
// Everything here blocks its caller: signed documents are read and, in the profile
// stage, archives fetched on the calling thread. The repository stays the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel/core/project/error.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::release_profiles {

// The refusals of the profile stage, all `ProjectError::Invalid`.
inline constexpr std::string_view kHostMismatch = "The release platform or architecture does not match this host.";
inline constexpr std::string_view kUndeclaredProfile = "The signed release does not declare this profile.";
inline constexpr std::string_view kMissingComponents = "Select all required profile components.";
inline constexpr std::string_view kProfileChanged = "The signed profile changed. Review its dependencies again.";
inline constexpr std::string_view kOverBudget = "The profile packages exceed the remaining installation budget.";

// What one profile of a release adds. JSON: {"profile", "fingerprint", "plugins",
// "content", "download_bytes", "installed_bytes"}.
struct ProfileOffer {
  distribution::model::InstallationProfile profile;
  std::string fingerprint;  // 64 lower-case hexadecimal digits
  std::vector<distribution::plugin::LockedPlugin> plugins;  // as the package plan lists them
  std::vector<std::string> content;  // "<name> <version>" per content entry, profile order
  std::uint64_t download_bytes = 0;   // of the packages not installed yet
  std::uint64_t installed_bytes = 0;  // their inventories
};

// A profile worked out against the repository: the offer, the lock of its plugins
// (none when it names none) and its verified content packages in the profile's order.
struct ResolvedProfile {
  ProfileOffer offer;
  std::optional<distribution::plugin::PluginLock> lock;
  std::vector<distribution::VerifiedContentPackage> content;
};

// The profile the user approved in the release preview: its id and the fingerprint
// the preview showed.
struct ApprovedProfile {
  std::string id;
  std::string fingerprint;
};

// The fingerprint computation, fed in stream order.
class ProfileFingerprint {
 public:
  // Starts the digest with the head array of the release, build and profile.
  ProfileFingerprint(std::string_view release_id, std::string_view build_id,
                     const distribution::model::InstallationProfile& profile);
  // A digest's hexadecimal text: the plugin plan's, then each content manifest's.
  void add(std::string_view hex_digest) { sha_.update(hex_digest); }
  // The 64 hexadecimal digits; ends the computation.
  std::string finish() { return sha_.hex(); }

  // The bytes of the head array.
  static std::string head(std::string_view release_id, std::string_view build_id,
                          const distribution::model::InstallationProfile& profile);

 private:
  base::Sha256 sha_;
};

std::string to_json(const ProfileOffer& offer);
// A JSON array of the offers, in order.
std::string to_json(std::span<const ProfileOffer> offers);

// The first checks of the profile stage, on the signed release alone: the release is
// built for this host (linux, x86_64), declares a profile with exactly the approved
// id (the first such), and every component the profile lists is among `selected`.
// The profile found.
project::Result<const distribution::model::InstallationProfile*> approved_profile(
    const distribution::model::ReleaseManifest& release, const ApprovedProfile& approved,
    std::span<const std::string> selected);

// The checks of a fresh resolution against the approval: the fingerprint equal byte
// for byte, then the installed bytes within `remaining_budget` (equal passes).
project::Result<void> check_resolution(const ProfileOffer& offer, const ApprovedProfile& approved,
                                 std::uint64_t remaining_budget);

// Works out `profile` of `release` against `repository`: the profile's component
// closure, its plugins resolved exactly for the release's build with their package
// plan, and its content packages verified and checked against the build and that
// closure. The first failure is returned unchanged.
project::Result<ResolvedProfile> resolve_release_profile(const Application& app,
                                                         const distribution::TrustedProvider& repository,
                                                         const distribution::model::ReleaseManifest& release,
                                                         const distribution::model::InstallationProfile& profile);

// The offer of every profile of `release`, in the manifest's order; the first profile
// that cannot be resolved fails the whole list.
project::Result<std::vector<ProfileOffer>> release_profiles(const Application& app,
                                                            const distribution::TrustedProvider& repository,
                                                            const distribution::model::ReleaseManifest& release);

// The profile stage of an installation: `approved_profile`, then under the package
// store's shared operation lease a fresh resolution, `check_resolution`, and the
// profile's plugins restored and content packages installed into the store from
// `repository` through the archive cache. Returns the lease, which the installation
// keeps to its end. A lease held exclusively elsewhere fails at once (busy). `cancel`
// stops a transfer mid-way (the cache keeps its partial file) and the stage at its
// next step, with the cache's cancelled error. Packages installed before a failure
// stay in the store.
project::Result<distribution::plugin::store::LeaseGuard> prepare_release_profile(
    const Application& app, const distribution::TrustedProvider& repository,
    const distribution::VerifiedRelease& release, const ApprovedProfile& approved,
    std::span<const std::string> selected, std::uint64_t remaining_budget,
    const distribution::download::CancelToken& cancel = {});

}  // namespace qel::core::release_profiles

namespace qel::base::record {

template <>
struct Fields<core::release_profiles::ProfileOffer> {
  using R = core::release_profiles::ProfileOffer;
  static constexpr std::string_view name = "ProfileOffer";
  static constexpr auto fields =
      std::tuple{required("profile", &R::profile),           required("fingerprint", &R::fingerprint),
                 required("plugins", &R::plugins),           required("content", &R::content),
                 required("download_bytes", &R::download_bytes), required("installed_bytes", &R::installed_bytes)};
};

template <>
struct Fields<core::release_profiles::ApprovedProfile> {
  using R = core::release_profiles::ApprovedProfile;
  static constexpr std::string_view name = "ApprovedProfile";
  // The page may send the offer's other keys along.
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::tuple{required("id", &R::id), required("fingerprint", &R::fingerprint)};
};

}  // namespace qel::base::record
