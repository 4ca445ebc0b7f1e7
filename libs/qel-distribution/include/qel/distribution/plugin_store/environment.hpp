// Explicit local plugin environments: an index document listing artifact directories
// the user trusts explicitly, the discovery of the artifacts in them, and the check
// of a plugin lock's resolution against what was discovered, module files hashed
// against each artifact's inventory.
//
// Synchronous file-system work for the blocking pool; nothing is written or cached.
// Every path passes `inspect_path` and every document `read_bounded`, so no link is
// trusted on the way to a root, a descriptor, a manifest or a module. Discovery reads
// at most 1 MiB of index, 16 MiB per descriptor, 1 MiB per manifest and 64 MiB of
// descriptors and manifests in all, for at most 1,024 roots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/plugin/artifact.hpp"
#include "qel/distribution/plugin/environment_index.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin/manifest.hpp"
#include "qel/distribution/error.hpp"

namespace qel::distribution::plugin::local {

inline constexpr std::string_view kArtifactDescriptor = "qelPluginArtifact.json";
inline constexpr std::size_t kMaxRoots = 1'024;
inline constexpr std::size_t kMaxRootCharacters = 4'096;
inline constexpr std::uint64_t kDescriptorLimit = 16'777'216;
inline constexpr std::uint64_t kManifestLimit = 1'048'576;
inline constexpr std::uint64_t kDiscoveryBudget = 67'108'864;

// The index document: schema 1, at most 1,024 roots, each 1 to 4,096 characters
// without control characters and not repeated.
Result<PluginEnvironmentIndex> parse_plugin_environment(std::string_view bytes);

// The written form: pretty-printed, keys in order, followed by one line feed.
std::string environment_json(const PluginEnvironmentIndex& index);

struct LocalArtifact {
  std::filesystem::path directory;  // canonical
  PluginArtifact artifact;
  PluginManifest manifest;
  std::string sha256;  // of the exact descriptor bytes
  std::uint64_t size = 0;
};

struct LocalPluginRegistry;

// A lock's resolution for one build with the local artifacts it selects; both refer
// into the lock and the registry they came from.
struct LocalResolution {
  const PluginResolution* resolution = nullptr;
  std::vector<const LocalArtifact*> artifacts;  // in the resolution's artifact order
};

struct LocalPluginRegistry {
  std::map<std::string, LocalArtifact> artifacts;  // by artifact id, in byte order

  // Every artifact of the index at `index_path`. Relative roots and "." resolve
  // against the directory that really holds the index, links resolved.
  static Result<LocalPluginRegistry> discover(const std::filesystem::path& index_path);

  // The first resolution of `lock` for `build`, each of its artifacts present here
  // with the locked identity, of explicit-local provenance, compatible with the
  // build, every module file of the exact inventory size and digest and every
  // resource mount a real directory.
  Result<LocalResolution> validate_resolution(const PluginLock& lock,
                                              const distribution::model::BuildManifest& build) const;
};

}  // namespace qel::distribution::plugin::local
