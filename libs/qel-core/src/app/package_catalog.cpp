/*
 * Builds what a package listing shows and what installing a project's locked packages would cost.
 * Offers combine signed metadata with two local facts: whether the package fits the given Engine
 * build and whether the store holds an installed receipt for its digest. A package that does not
 * fit stays in the list with the reason as text, while a failed store lookup or size calculation
 * ends the whole call with an error. The plan follows the same receipts, so it adds up only the
 * artifacts still to be installed.
 */
#include "qel/core/app/package_catalog.hpp"

#include <algorithm>
#include <optional>

#include "qel/base/digest.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::core::package_catalog {

namespace json = base::json;
namespace maintenance = distribution::plugin::store::maintenance;
using project::ProjectError;

namespace {

using project::ProjectError;


// Writes the elements one after another through their record codec into a single compact array; an
// empty span gives an empty array.
template <class T>
std::string many(std::span<const T> xs) {
  json::Writer w(json::Style::Compact);
  w.begin_array();
  for (const T& x : xs) base::record::Codec<T>::write(w, x);
  w.end_array();
  return w.take();
}

// Asks for the receipt by digest, so another version of the same package does not count as
// installed. A lookup failure stays an error and is not read as "not installed".
project::Result<bool> installed(const distribution::PluginPackageStore& store, std::string_view digest) {
  auto answer = store.has_installed_receipt(digest);
  if (!answer) return std::unexpected(ProjectError(std::move(answer).error()));
  return *answer;
}

}  // namespace

std::string to_json(const PluginOffer& offer) { return base::record::compact(offer); }
std::string to_json(const ContentOffer& offer) { return base::record::compact(offer); }
std::string to_json(const NativePackagePlan& plan) { return base::record::compact(plan); }
std::string to_json(std::span<const PluginOffer> offers) { return many(offers); }
std::string to_json(std::span<const ContentOffer> offers) { return many(offers); }

project::Result<PluginOffer> PluginOffer::make(const distribution::plugin::PluginArtifact& artifact,
                                               const distribution::plugin::PluginManifest& manifest,
                                               std::string digest, const distribution::model::BuildManifest& build,
                                               bool installed) {
  // The last value is a placeholder: the installed size is filled in below, once the inventory has
  // been added up, and an offer whose sum fails is not returned.
  PluginOffer offer{manifest, artifact.native, std::move(digest), std::nullopt, installed, artifact.archive.target.size,
                    0};
  if (auto fits = artifact.check_compatibility(manifest, build); !fits) offer.incompatibility = fits.error().display();
  auto bytes = maintenance::installed_bytes(artifact.inventory);
  if (!bytes) return std::unexpected(ProjectError(std::move(bytes).error()));
  offer.installed_bytes = *bytes;
  return offer;
}

void PluginOffer::sort(std::vector<PluginOffer>& offers) {
  // Thousands of offers: each id is written out once, and the offers (large records)
  // are moved once, into their places, after their order is known.
  std::vector<std::string> ids;
  ids.reserve(offers.size());
  for (const PluginOffer& offer : offers) ids.push_back(offer.manifest.id.to_string());
  std::vector<std::size_t> order(offers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts by id, then compatible before incompatible, then newest first, with the digest as the
  // last tie-break. For one id with 1.1.0 and 1.2.0 compatible and 2.0.0 not, the order is 1.2.0,
  // 1.1.0, 2.0.0. The indices refer to original positions in both ids and offers, so no offer may
  // move until the sort is done.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const PluginOffer& a = offers[x];
    const PluginOffer& b = offers[y];
    if (ids[x] != ids[y]) return ids[x] < ids[y];
    if (a.incompatibility.has_value() != b.incompatibility.has_value()) return !a.incompatibility.has_value();
    if (const auto rank = a.manifest.version <=> b.manifest.version; rank != 0) return rank > 0;
    return a.digest < b.digest;
  });
  std::vector<PluginOffer> sorted;
  sorted.reserve(offers.size());
  for (const std::size_t at : order) sorted.push_back(std::move(offers[at]));
  offers = std::move(sorted);
}

project::Result<std::vector<PluginOffer>> plugin_offers(
    std::span<const distribution::plugin::VerifiedPluginArtifact> artifacts,
    const distribution::model::BuildManifest& build, const distribution::PluginPackageStore& store,
    const base::Spread& spread) {
  // One receipt lookup and one compatibility check per artifact, each on its own: made
  // at once, then taken in order, so the first failure is the one a walk in order
  // meets. After a failure nothing more is started; what was left is made here.
  using Made = project::Result<PluginOffer>;
  // Calls of the first lambda may overlap, so it reads the shared inputs and writes nothing
  // outside its own result. The store must therefore accept lookups made at the same time. The
  // second lambda tells the helper which results count as success.
  base::MadeAhead<Made> made(
      artifacts.size(), spread,
      [&](std::size_t i) -> Made {
        const auto& verified = artifacts[i];
        auto has = installed(store, verified.descriptor.sha256);
        if (!has) return std::unexpected(std::move(has).error());
        return PluginOffer::make(verified.artifact, verified.manifest, verified.descriptor.sha256, build, *has);
      },
      [](const Made& done) { return done.has_value(); });
  std::vector<PluginOffer> offers;
  offers.reserve(artifacts.size());
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    Made offer = made.take(i);
    if (!offer) return std::unexpected(std::move(offer).error());
    offers.push_back(std::move(*offer));
  }
  PluginOffer::sort(offers);
  return offers;
}

// Makes one offer per package in the order given, without the sorting that plugin offers get.
// Compatibility here depends on the selected components as well as on the build.
project::Result<std::vector<ContentOffer>> content_offers(
    std::span<const distribution::VerifiedContentPackage> packages, const distribution::model::BuildManifest& build,
    std::span<const std::string> components, const distribution::PluginPackageStore& store) {
  std::vector<ContentOffer> offers;
  offers.reserve(packages.size());
  for (const auto& verified : packages) {
    const auto& p = verified.package;
    ContentOffer offer{p.id.to_string(), p.version.to_string(), p.name, verified.target.sha256,
                       p.required_components, p.archive.target.size, std::nullopt, false};
    if (auto fits = p.check_build(build, components); !fits) offer.incompatibility = fits.error().display();
    auto has = installed(store, offer.digest);
    if (!has) return std::unexpected(std::move(has).error());
    offer.installed = *has;
    offers.push_back(std::move(offer));
  }
  return offers;
}

// Works out what remains to be fetched for the first resolution in the lock whose native
// requirements accept this build. With two missing artifacts of 100 and 50 archive bytes and
// inventories of 300 and 200, the plan says 150 to download and 500 installed; an artifact already
// installed adds nothing.
project::Result<NativePackagePlan> package_plan(
    const distribution::plugin::PluginLock& lock, const distribution::model::BuildManifest& build,
    std::span<const distribution::plugin::VerifiedPluginArtifact> candidates,
    const distribution::PluginPackageStore& store) {
  const auto resolution = std::find_if(lock.resolutions.begin(), lock.resolutions.end(),
                                       [&](const auto& r) { return r.native.check_build(build).has_value(); });
  if (resolution == lock.resolutions.end())
    return std::unexpected(ProjectError(
        distribution::DistributionError::invalid("project lock has no resolution for this Engine installation")));
  auto bytes = lock.to_json();
  if (!bytes) return std::unexpected(ProjectError(std::move(bytes).error()));
  // The digest covers the lock as serialized here, so it identifies the content the plan was made
  // from.
  NativePackagePlan plan{base::sha256_hex(*bytes), resolution->plugins, 0, 0};
  for (const auto& artifact : resolution->artifacts) {
    // Path, digest and size must all match. The search comes before the receipt check, so an
    // artifact missing from the candidates is refused even if it is already installed.
    const auto candidate = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) {
      return c.descriptor.path == artifact.manifest.path && c.descriptor.sha256 == artifact.manifest.sha256 &&
             c.descriptor.size == artifact.manifest.size;
    });
    if (candidate == candidates.end())
      return std::unexpected(project::invalid("A selected artifact is absent from the signed catalog."));
    auto has = installed(store, candidate->descriptor.sha256);
    if (!has) return std::unexpected(std::move(has).error());
    if (*has) continue;
    auto inventory = maintenance::installed_bytes(candidate->artifact.inventory);
    if (!inventory) return std::unexpected(ProjectError(std::move(inventory).error()));
    auto download = add_bytes(plan.download_bytes, candidate->artifact.archive.target.size);
    if (!download) return std::unexpected(std::move(download).error());
    auto install = add_bytes(plan.installed_bytes, *inventory);
    if (!install) return std::unexpected(std::move(install).error());
    plan.download_bytes = *download;
    plan.installed_bytes = *install;
  }
  return plan;
}

// Sums go through the shared size validation instead of a plain addition, so a total it rejects
// becomes an error and not a wrong number in the plan.
project::Result<std::uint64_t> add_bytes(std::uint64_t total, std::uint64_t size) {
  auto sum = distribution::validation::add_size(total, size);
  if (!sum) return std::unexpected(ProjectError(std::move(sum).error()));
  return *sum;
}

}  // namespace qel::core::package_catalog
