// Package offers and package plans: the plugin and content packages a signed
// repository offers for one engine build, in the order the interface shows them, and
// what a plugin lock would still cost to download and install.
//
// Offers and plans do no file or network work of their own besides one receipt
// lookup in the package store per artifact or package; a store that cannot answer
// stops the whole list or plan. An incompatible artifact or package is not an error:
// it is offered with the display text of its incompatibility. Sizes are summed with
// the store's overflow check (below 2^53). Synchronous (the per-artifact work may be
// spread over threads, in the same order and with the same first failure); pure apart
// from the lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel/core/project/error.hpp"
#include "qel/base/record.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/documents/content.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/plugin/artifact.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin/manifest.hpp"
#include "qel/distribution/plugin_resolve/candidate.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::core::package_catalog {

// One plugin artifact offered for a build. JSON: {"manifest", "native", "digest",
// "incompatibility" (text or null), "installed", "archive_bytes", "installed_bytes"}.
struct PluginOffer {
  distribution::plugin::PluginManifest manifest;
  distribution::plugin::NativeCompatibility native;
  std::string digest;  // of the signed artifact descriptor
  std::optional<std::string> incompatibility;
  bool installed = false;
  std::uint64_t archive_bytes = 0;
  std::uint64_t installed_bytes = 0;

  static project::Result<PluginOffer> make(const distribution::plugin::PluginArtifact& artifact,
                                           const distribution::plugin::PluginManifest& manifest, std::string digest,
                                           const distribution::model::BuildManifest& build, bool installed);
  // Stable: by plugin id (bytes), compatible before incompatible, version descending
  // (precedence, then build metadata), digest ascending.
  static void sort(std::vector<PluginOffer>& offers);
};

// One sample or template offered for an installation. JSON: {"id", "version", "name",
// "digest", "required_components", "archive_bytes", "incompatibility" (text or null),
// "installed"}.
struct ContentOffer {
  std::string id;
  std::string version;
  std::string name;
  std::string digest;  // of the signed package document
  std::vector<std::string> required_components;
  std::uint64_t archive_bytes = 0;
  std::optional<std::string> incompatibility;
  bool installed = false;
};

// What a lock still costs for a build. JSON: {"fingerprint", "plugins",
// "download_bytes", "installed_bytes"}.
struct NativePackagePlan {
  std::string fingerprint;  // SHA-256 of the whole lock's JSON
  std::vector<distribution::plugin::LockedPlugin> plugins;
  std::uint64_t download_bytes = 0;   // archives of the artifacts not installed yet
  std::uint64_t installed_bytes = 0;  // their inventories
};

std::string to_json(const PluginOffer& offer);
std::string to_json(const ContentOffer& offer);
std::string to_json(const NativePackagePlan& plan);
// A JSON array of the offers, in order.
std::string to_json(std::span<const PluginOffer> offers);
std::string to_json(std::span<const ContentOffer> offers);

// The sorted offers of `artifacts` for `build`, each made through `spread` (the same
// offers and the same first failure whichever way it runs them).
project::Result<std::vector<PluginOffer>> plugin_offers(
    std::span<const distribution::plugin::VerifiedPluginArtifact> artifacts,
    const distribution::model::BuildManifest& build, const distribution::PluginPackageStore& store,
    const base::Spread& spread = base::in_order);

// The offers of `packages` for a build and its installed components, in the given
// order.
project::Result<std::vector<ContentOffer>> content_offers(
    std::span<const distribution::VerifiedContentPackage> packages, const distribution::model::BuildManifest& build,
    std::span<const std::string> components, const distribution::PluginPackageStore& store);

// The plan of the lock's first resolution that fits `build`, its artifacts found
// among `candidates` by their descriptor's path, digest and size.
project::Result<NativePackagePlan> package_plan(
    const distribution::plugin::PluginLock& lock, const distribution::model::BuildManifest& build,
    std::span<const distribution::plugin::VerifiedPluginArtifact> candidates,
    const distribution::PluginPackageStore& store);

// `total` + `size`, refused as "aggregate package size overflow" beyond 2^53 - 1, the
// largest byte count the interface reads exactly.
project::Result<std::uint64_t> add_bytes(std::uint64_t total, std::uint64_t size);

}  // namespace qel::core::package_catalog

namespace qel::base::record {

// Offers are written, never read back: their descriptions fix the keys and their
// order.
template <>
struct Fields<core::package_catalog::PluginOffer> {
  using R = core::package_catalog::PluginOffer;
  static constexpr std::string_view name = "PluginOffer";
  static constexpr auto fields = std::tuple{required("manifest", &R::manifest),
                                            required("native", &R::native),
                                            required("digest", &R::digest),
                                            nullable("incompatibility", &R::incompatibility),
                                            required("installed", &R::installed),
                                            required("archive_bytes", &R::archive_bytes),
                                            required("installed_bytes", &R::installed_bytes)};
};

template <>
struct Fields<core::package_catalog::ContentOffer> {
  using R = core::package_catalog::ContentOffer;
  static constexpr std::string_view name = "ContentOffer";
  static constexpr auto fields =
      std::tuple{required("id", &R::id),
                 required("version", &R::version),
                 required("name", &R::name),
                 required("digest", &R::digest),
                 required("required_components", &R::required_components),
                 required("archive_bytes", &R::archive_bytes),
                 nullable("incompatibility", &R::incompatibility),
                 required("installed", &R::installed)};
};

// Also part of a dependency plan; written, never read back.
template <>
struct Fields<core::package_catalog::NativePackagePlan> {
  using R = core::package_catalog::NativePackagePlan;
  static constexpr std::string_view name = "NativePackagePlan";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("fingerprint", &R::fingerprint), required("plugins", &R::plugins),
                 required("download_bytes", &R::download_bytes),
                 required("installed_bytes", &R::installed_bytes)};
};

}  // namespace qel::base::record
