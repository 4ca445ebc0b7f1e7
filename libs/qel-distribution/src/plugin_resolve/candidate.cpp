#include "qel/distribution/plugin_resolve/candidate.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "qel/distribution/base/decode.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::plugin {

LockedArtifact VerifiedPluginArtifact::selection() const {
  return LockedArtifact{artifact.plugin, artifact.package, artifact.artifact, descriptor,
                        PluginProvenance{Provenance::TrustedTuf, repository}};
}

}  // namespace qel::distribution::plugin

namespace qel::distribution::plugin::trust {

Result<VerifiedPluginArtifact> read_plugin_candidate(const TrustedProvider& provider,
                                                     const distribution::model::Target& descriptor) {
  auto artifact_bytes = provider.read_target(descriptor, decode::cap::plugin_artifact);
  if (!artifact_bytes) return std::unexpected(std::move(artifact_bytes).error());
  auto artifact = parse_plugin_artifact(*artifact_bytes);
  if (!artifact) return std::unexpected(std::move(artifact).error());
  auto manifest_bytes = provider.read_target(artifact->plugin_manifest, decode::cap::plugin_manifest);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes).error());
  auto manifest = parse_plugin_manifest(*manifest_bytes);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  if (artifact->plugin != manifest->id || artifact->version != manifest->version)
    return std::unexpected(invalid("signed plugin artifact and manifest identities differ"));
  QEL_TRY(provider.require_signed_target(artifact->archive.target));
  return VerifiedPluginArtifact{std::move(*artifact),       std::move(*manifest),
                                descriptor,                 provider.root_identity(),
                                std::move(*artifact_bytes), std::move(*manifest_bytes)};
}

Result<std::vector<VerifiedPluginArtifact>> verified_plugin_catalog(const TrustedProvider& provider,
                                                                    std::string_view build_id,
                                                                    bool include_other_builds, const Spread& spread) {
  QEL_TRY(validation::identifier(build_id));
  std::string prefix(kArtifactsPrefix);
  if (!include_other_builds) prefix.append(build_id).append("/");
  auto listed = provider.signed_targets(prefix, "/artifact.json", kCatalogTargetLimit);
  if (!listed) return std::unexpected(std::move(listed).error());

  // The documents are read ahead, possibly at once, each into its place; the checks
  // below still take them in target order, so the catalog and its first failure are
  // those of reading one after another. A failure, or documents past the budget, stop
  // the reading ahead; whatever was not read by then is read here, in order, when it
  // is reached.
  const std::size_t count = listed->size();
  std::vector<VerifiedPluginArtifact> catalog(count);
  std::vector<std::optional<DistributionError>> failures(count);
  std::vector<char> read(count, 0);
  const auto read_one = [&](std::size_t i) -> bool {
    auto candidate = read_plugin_candidate(provider, (*listed)[i]);
    read[i] = 1;
    if (!candidate) {
      failures[i] = std::move(candidate).error();
      return false;
    }
    catalog[i] = std::move(*candidate);
    return true;
  };
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> charged{0};
  spread(count, [&](std::size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    if (!read_one(i)) {
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    const std::uint64_t charge = catalog[i].artifact_bytes.size() + catalog[i].manifest_bytes.size();
    if (charged.fetch_add(charge, std::memory_order_relaxed) + charge > kCatalogBudget)
      stop.store(true, std::memory_order_relaxed);
  });

  std::uint64_t budget = kCatalogBudget;
  for (std::size_t i = 0; i < count; ++i) {
    const distribution::model::Target& target = (*listed)[i];
    if (!read[i]) read_one(i);
    if (failures[i]) return std::unexpected(std::move(*failures[i]));
    const VerifiedPluginArtifact& candidate = catalog[i];
    // Each document is at most 17 MiB, so the sum cannot overflow.
    const std::uint64_t charge = candidate.artifact_bytes.size() + candidate.manifest_bytes.size();
    if (budget < charge) return std::unexpected(invalid("plugin catalog exceeds its metadata budget"));
    budget -= charge;
    const std::string base = std::string(kArtifactsPrefix) + candidate.artifact.native.engine_build +
                             "/" + candidate.artifact.artifact;
    if (target.path != base + "/artifact.json" ||
        candidate.artifact.plugin_manifest.path != base + "/plugin.json" ||
        candidate.artifact.archive.target.path != base + "/payload.zip") {
      return std::unexpected(invalid("plugin targets do not match the signed artifact namespace"));
    }
  }
  return catalog;
}

Result<std::vector<VerifiedPluginArtifact>> verified_plugin_candidates(
    const TrustedProvider& provider, const distribution::model::BuildManifest& build) {
  auto catalog = verified_plugin_catalog(provider, build.build_id, false, in_order);
  if (!catalog) return catalog;
  std::erase_if(*catalog, [&](const VerifiedPluginArtifact& c) {
    return !c.artifact.check_compatibility(c.manifest, build).has_value();
  });
  return catalog;
}

}  // namespace qel::distribution::plugin::trust
