/*
 * Loads plugin artifacts from the directories listed in an index file and checks locks against
 * what was loaded. discover reads the index, then the descriptor and the manifest of each root,
 * and fills a registry keyed by artifact id. validate_resolution later finds the resolution in a
 * lock that fits a build and compares its artifacts with the registry, hashing the module files at
 * that point and not during discovery. In both, the first failure ends the whole operation.
 */
#include "qel/distribution/plugin_store/environment.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "file.hpp"
#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"
#include "qel/distribution/plugin_store/local.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::plugin::local {

namespace {

// Refuses empty text and control characters, and measures length in characters. The bytes C3 A9 2F
// 61 count as 3, because A9 continues the character begun by C3.
bool acceptable_root(std::string_view root) {
  if (root.empty()) return false;
  std::size_t characters = 0;
  for (unsigned char c : root) {
    if (c < 0x20 || c == 0x7F) return false;
    // The reader hands over valid UTF-8: count the bytes that begin a character.
    if ((c & 0xC0) != 0x80) ++characters;
  }
  return characters <= kMaxRootCharacters;
}

Result<std::filesystem::path> resolved(const std::filesystem::path& path) {
  QEL_TRY_ASSIGN(auto resolved, base::fs::canonical(path));
  return resolved;
}

}  // namespace

// Compares roots as text, so one directory written in two ways passes here; discover catches that
// on the real paths. The views in seen point into index->roots, which must not change while they
// are in use.
Result<PluginEnvironmentIndex> parse_plugin_environment(std::string_view bytes) {
  auto index = base::decode::decode<PluginEnvironmentIndex>(bytes, cap::plugin_environment);
  if (!index) return index;
  if (index->schema_version != 1 || index->roots.size() > kMaxRoots)
    return std::unexpected(invalid("invalid plugin environment schema version or root count"));
  std::set<std::string_view> seen;
  for (const std::string& root : index->roots) {
    if (!acceptable_root(root) || !seen.insert(root).second)
      return std::unexpected(invalid("invalid or duplicate plugin environment root"));
  }
  return index;
}

std::string environment_json(const PluginEnvironmentIndex& index) {
  return base::record::pretty(index) + "\n";
}

Result<LocalPluginRegistry> LocalPluginRegistry::discover(const std::filesystem::path& index_path) {
  // Links are resolved first, so relative roots start from the directory of the real index file
  // and not from that of a link to it.
  auto index_file = resolved(index_path);
  if (!index_file) return std::unexpected(std::move(index_file).error());
  auto index_bytes = read_bounded(*index_file, cap::plugin_environment);
  if (!index_bytes) return std::unexpected(std::move(index_bytes).error());
  auto index = parse_plugin_environment(*index_bytes);
  if (!index) return std::unexpected(std::move(index).error());
  // The parent of a root path is that path itself, so the parent_path call below would not fail on
  // its own.
  if (*index_file == index_file->root_path())
    return std::unexpected(invalid("environment index has no parent"));
  const std::filesystem::path base = index_file->parent_path();

  LocalPluginRegistry registry;
  std::set<std::filesystem::path> directories;
  // One allowance shared by all roots, on top of the limit for each single file.
  std::uint64_t budget = kDiscoveryBudget;
  for (const std::string& root : index->roots) {
    std::filesystem::path directory;
    // Parsing has refused empty roots, so front() below has a character to read.
    if (root == ".") {
      directory = base;
    } else if (root.front() == '/') {
      directory = root;
    } else {
      QEL_TRY(validation::relative_path(root));
      directory = base / root;
    }
    // Has to look at the path before it is made canonical; afterwards no link is left in it to be
    // noticed.
    QEL_TRY(inspect_path(directory, true));
    auto real = resolved(directory);
    if (!real) return std::unexpected(std::move(real).error());
    // With the index in /x, the roots "a" and "/x/a" differ as text but meet here as one
    // directory.
    if (!directories.insert(*real).second)
      return std::unexpected(invalid("duplicate physical plugin artifact directory"));

    // The descriptor comes first because it names the path of the manifest and the size and digest
    // expected of it.
    auto descriptor = read_bounded(*real / kArtifactDescriptor, kDescriptorLimit);
    if (!descriptor) return std::unexpected(std::move(descriptor).error());
    auto artifact = parse_plugin_artifact(*descriptor);
    if (!artifact) return std::unexpected(std::move(artifact).error());
    auto manifest_bytes = read_bounded(*real / artifact->plugin_manifest.path, kManifestLimit);
    if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes).error());
    const std::uint64_t charge = descriptor->size() + manifest_bytes->size();
    // Compared before subtracting, since the budget is unsigned: with 100 left, a charge of 120
    // would wrap to a huge remainder.
    if (budget < charge)
      return std::unexpected(invalid("plugin discovery metadata exceeds its aggregate size limit"));
    budget -= charge;
    // The bytes are checked against the descriptor before they are parsed, so a manifest that was
    // swapped or damaged is reported as such and not as a syntax error.
    QEL_TRY(verify_target_bytes(artifact->plugin_manifest, *manifest_bytes));
    auto manifest = parse_plugin_manifest(*manifest_bytes);
    if (!manifest) return std::unexpected(std::move(manifest).error());
    if (artifact->plugin != manifest->id || artifact->version != manifest->version)
      return std::unexpected(invalid("artifact and authored plugin identity do not match"));

    // Copied before the artifact is moved into local, because the key and the message below still
    // need it.
    std::string id = artifact->artifact;
    LocalArtifact local{std::move(*real), std::move(*artifact), std::move(*manifest),
                        base::sha256_hex(*descriptor), descriptor->size()};
    if (!registry.artifacts.try_emplace(id, std::move(local)).second)
      return std::unexpected(invalid("artifact ID " + id + " occurs in several explicit roots"));
  }
  return registry;
}

// The result points into the lock and into this registry, so both must outlive it and stay
// unchanged.
Result<LocalResolution> LocalPluginRegistry::validate_resolution(
    const PluginLock& lock, const distribution::model::BuildManifest& build) const {
  // The first resolution that fits the build is taken; later ones are not considered.
  const auto fits = std::ranges::find_if(lock.resolutions, [&](const PluginResolution& r) {
    return r.native.check_build(build).has_value();
  });
  if (fits == lock.resolutions.end())
    return std::unexpected(invalid("lock has no resolution for the selected Engine build"));

  LocalResolution result{&*fits, {}};
  for (const LockedArtifact& locked : fits->artifacts) {
    const auto found = artifacts.find(locked.artifact);
    if (found == artifacts.end()) {
      return std::unexpected(invalid("missing locked artifact " + locked.artifact + " for " +
                                     locked.plugin.text() +
                                     "; restore it into an explicit local environment"));
    }
    const LocalArtifact& local = found->second;
    // A locked artifact does not carry the version compared below; its plugin's entry does, so
    // that entry has to exist.
    const auto owner = std::ranges::find_if(
        fits->plugins, [&](const LockedPlugin& p) { return p.id == locked.plugin; });
    if (owner == fits->plugins.end())
      return std::unexpected(invalid("artifact has no selected owning plugin"));
    // The size and digest are those of the descriptor file. Once they agree, the inventory inside
    // the descriptor is the one that was locked, and the module checks below can build on it.
    if (local.artifact.plugin != locked.plugin || local.artifact.package != locked.package ||
        local.artifact.version != owner->version || local.size != locked.manifest.size ||
        local.sha256 != locked.manifest.sha256) {
      return std::unexpected(DistributionError::integrity(locked.artifact));
    }
    // Follows the integrity test, so a local copy that differs from the lock is reported as
    // different first, whatever its provenance.
    if (locked.provenance.mode != Provenance::ExplicitLocal) {
      return std::unexpected(DistributionError::trust(
          "artifact " + locked.artifact +
          " needs an explicitly trusted local environment or a verified managed installation"));
    }
    QEL_TRY(local.artifact.check_compatibility(local.manifest, build));
    // Modules alone are hashed; other inventory files are not read here.
    for (const ModuleFile& module_file : local.artifact.modules) {
      const auto entry = std::ranges::find_if(local.artifact.inventory, [&](const distribution::model::FileEntry& e) {
        return e.path == module_file.path;
      });
      if (entry == local.artifact.inventory.end())
        return std::unexpected(invalid("module absent from artifact inventory"));
      const std::filesystem::path file = local.directory / entry->path;
      QEL_TRY(inspect_path(file, false));
      // Size and content are both taken from this one open file, so they describe the same file
      // even if the path is replaced in between.
      auto open = detail::open_regular(file);
      if (!open) return std::unexpected(std::move(open).error());
      auto size = detail::file_size(open->get());
      if (!size) return std::unexpected(std::move(size).error());
      // A wrong length is refused before the file is hashed.
      if (*size != entry->size) return std::unexpected(DistributionError::integrity(entry->path));
      QEL_TRY_ASSIGN(const bool same,
                     base::content_matches(open->get(), entry->size, entry->sha256));
      if (!same) return std::unexpected(DistributionError::integrity(entry->path));
    }
    // A resource directory is inspected as a path, and its files are not compared with the
    // inventory.
    for (const ResourceMount& mount : local.artifact.resources)
      QEL_TRY(inspect_path(local.directory / mount.source, true));
    result.artifacts.push_back(&local);
  }
  return result;
}

}  // namespace qel::distribution::plugin::local
