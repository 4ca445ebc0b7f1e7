/*
 * Reads plugin artifacts from a provider of signed targets and builds the catalog from them. For
 * one candidate, the artifact document leads to the manifest and to the payload archive. The
 * catalog lists the matching artifact documents, reads them ahead, possibly in parallel, and then
 * accepts them strictly in target order under a total size budget. The candidate list for one
 * build is that catalog minus the incompatible entries.
 */
#include "qel/distribution/plugin_resolve/candidate.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <atomic>
#include <utility>

#include "qel/base/decode.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::plugin {

// Sets the mode and the repository together, the pairing that the lock validator demands for
// TrustedTuf.
LockedArtifact VerifiedPluginArtifact::selection() const {
  return LockedArtifact{artifact.plugin, artifact.package, artifact.artifact, descriptor,
                        PluginProvenance{Provenance::TrustedTuf, repository}};
}

}  // namespace qel::distribution::plugin

namespace qel::distribution::plugin::trust {

Result<VerifiedPluginArtifact> read_plugin_candidate(const TrustedProvider& provider,
                                                     const distribution::model::Target& descriptor) {
  auto artifact_bytes = provider.read_target(descriptor, cap::plugin_artifact);
  if (!artifact_bytes) return std::unexpected(std::move(artifact_bytes).error());
  auto artifact = parse_plugin_artifact(*artifact_bytes);
  if (!artifact) return std::unexpected(std::move(artifact).error());
  auto manifest_bytes = provider.read_target(artifact->plugin_manifest, cap::plugin_manifest);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes).error());
  auto manifest = parse_plugin_manifest(*manifest_bytes);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  // The two documents are read separately, so their plugin ID and version must agree before they
  // are treated as one candidate.
  if (artifact->plugin != manifest->id || artifact->version != manifest->version)
    return std::unexpected(invalid("signed plugin artifact and manifest identities differ"));
  // The archive target is checked here, but this function does not call read_target for it, so a
  // catalog is built without loading payloads that way.
  QEL_TRY(provider.require_signed_target(artifact->archive.target));
  return VerifiedPluginArtifact{std::move(*artifact),       std::move(*manifest),
                                descriptor,                 provider.root_identity(),
                                std::move(*artifact_bytes), std::move(*manifest_bytes)};
}

Result<std::vector<VerifiedPluginArtifact>> verified_plugin_catalog(const TrustedProvider& provider,
                                                                    std::string_view build_id,
                                                                    bool include_other_builds,
                                                                    const base::Spread& spread) {
  QEL_TRY(validation::identifier(build_id));
  std::string prefix(kArtifactsPrefix);
  // The trailing slash ends the build segment, so asking for "b1" does not also match "b10".
  if (!include_other_builds) prefix.append(build_id).append("/");
  auto listed = provider.signed_targets(prefix, "/artifact.json", kCatalogTargetLimit);
  if (!listed) return std::unexpected(std::move(listed).error());

  // The documents are read ahead, possibly at once, each into its place; the checks
  // below still take them in target order, so the catalog and its first failure are
  // those of reading one after another. A failure, or documents past the budget, stop
  // the reading ahead; whatever was not read by then is read here, in order, when it
  // is reached.
  using Read = Result<VerifiedPluginArtifact>;
  const std::size_t count = listed->size();
  // Updated from whichever threads do the reading. Relaxed order is enough, because just the sum
  // matters and no other data is handed over through it.
  std::atomic<std::uint64_t> charged{0};
  // The callbacks hold references to listed, charged and provider. The two locals are declared
  // earlier and so are destroyed after this object.
  base::MadeAhead<Read> read(
      count, spread, [&](std::size_t i) { return read_plugin_candidate(provider, (*listed)[i]); },
      [&](const Read& done) {
        if (!done) return false;
        const std::uint64_t charge = done->artifact_bytes.size() + done->manifest_bytes.size();
        // fetch_add returns the sum before the addition, hence the second "+ charge". With a
        // budget of 100, documents of 60 and then 50 give 60, which goes on, and 110, which stops
        // the reading ahead.
        return charged.fetch_add(charge, std::memory_order_relaxed) + charge <= kCatalogBudget;
      });

  std::vector<VerifiedPluginArtifact> catalog;
  catalog.reserve(count);
  // Counted apart from charged, which depends on the order in which reads finish. This one goes
  // down in target order and alone decides whether the catalog is rejected.
  std::uint64_t budget = kCatalogBudget;
  for (std::size_t i = 0; i < count; ++i) {
    const distribution::model::Target& target = (*listed)[i];
    Read candidate = read.take(i);
    if (!candidate) return std::unexpected(std::move(candidate).error());
    // Each document is at most 17 MiB, so the sum cannot overflow.
    const std::uint64_t charge = candidate->artifact_bytes.size() + candidate->manifest_bytes.size();
    // Compared before subtracting, since the unsigned budget would wrap around. A charge equal to
    // the rest is accepted and leaves zero.
    if (budget < charge) return std::unexpected(invalid("plugin catalog exceeds its metadata budget"));
    budget -= charge;
    // The build comes from the document itself, so the check also works when other builds are
    // included. For build "b1" and artifact "x", all three files must lie under "b1/x/" after the
    // common prefix.
    const std::string base = std::string(kArtifactsPrefix) + candidate->artifact.native.engine_build +
                             "/" + candidate->artifact.artifact;
    if (target.path != base + "/artifact.json" ||
        candidate->artifact.plugin_manifest.path != base + "/plugin.json" ||
        candidate->artifact.archive.target.path != base + "/payload.zip") {
      return std::unexpected(invalid("plugin targets do not match the signed artifact namespace"));
    }
    catalog.push_back(std::move(*candidate));
  }
  return catalog;
}

Result<std::vector<VerifiedPluginArtifact>> verified_plugin_candidates(
    const TrustedProvider& provider, const distribution::model::BuildManifest& build) {
  auto catalog = verified_plugin_catalog(provider, build.build_id, false, base::in_order);
  if (!catalog) return catalog;
  // Incompatible candidates are dropped without an error, whereas one that cannot be read or
  // checked has already failed the whole catalog above.
  std::erase_if(*catalog, [&](const VerifiedPluginArtifact& c) {
    return !c.artifact.check_compatibility(c.manifest, build).has_value();
  });
  return catalog;
}

}  // namespace qel::distribution::plugin::trust
