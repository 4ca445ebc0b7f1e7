// Verified plugin candidates: the plugin artifacts a trusted repository signs, each
// read with its manifest, the two checked against each other and the artifact's
// archive required to be signed exactly as the artifact declares it.
//
// A repository keeps the artifacts of one engine build under
// "plugins/artifacts/<engine build>/<artifact>/" as "artifact.json", "plugin.json" and
// "payload.zip". Only the catalog insists on that place; a candidate named by a lock
// is read wherever its descriptor lies. Archives are never fetched here.
//
// The reads go through an open `TrustedProvider`, one document after another or, for
// the catalog, several at once; they write nothing and leave the provider usable
// after a failure. A
// `VerifiedPluginArtifact` is a plain value owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/plugin/artifact.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin/manifest.hpp"
#include "qel/distribution/error.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::distribution::plugin {

struct VerifiedPluginArtifact {
  PluginArtifact artifact;
  PluginManifest manifest;
  distribution::model::Target descriptor;     // the signed "artifact.json" that was read
  std::string repository;       // the reading provider's root identity
  std::string artifact_bytes;   // exact bytes of "artifact.json"
  std::string manifest_bytes;   // exact bytes of "plugin.json"

  // What a lock records of this candidate: plugin, package and artifact, the
  // descriptor's target, and "trusted-tuf" provenance pinned to `repository`.
  LockedArtifact selection() const;
};

}  // namespace qel::distribution::plugin

namespace qel::distribution::plugin::trust {

inline constexpr std::string_view kArtifactsPrefix = "plugins/artifacts/";
inline constexpr std::size_t kCatalogTargetLimit = 4'096;
inline constexpr std::uint64_t kCatalogBudget = 67'108'864;

// The candidate whose descriptor is `descriptor`: the descriptor (16 MiB) and its
// manifest (1 MiB) read as signed, naming one plugin at one exact version, and the
// declared archive signed as declared.
Result<VerifiedPluginArtifact> read_plugin_candidate(const TrustedProvider& provider,
                                                     const distribution::model::Target& descriptor);

// Every artifact published for engine build `build_id` (with `include_other_builds`,
// for every build), in target-name order: at most 4,096 descriptors and 64 MiB of
// documents, each artifact in its own place under its native engine build. The
// documents are read through `spread` (the same catalog and the same first failure
// whichever way it runs them).
Result<std::vector<VerifiedPluginArtifact>> verified_plugin_catalog(
    const TrustedProvider& provider, std::string_view build_id, bool include_other_builds,
    const base::Spread& spread = base::in_order);

// The catalog of the build's own engine build, without the artifacts that are not
// compatible with the build.
Result<std::vector<VerifiedPluginArtifact>> verified_plugin_candidates(
    const TrustedProvider& provider, const distribution::model::BuildManifest& build);

}  // namespace qel::distribution::plugin::trust
