/*
 * Reads, checks and writes the plugin lock, and ties it to the requirements document it was made
 * from. Reading and writing share one validator, because to_json() parses its own output again.
 * That validator hands each resolution to validate_resolution(), which has external linkage so
 * that a single resolution can be checked without a whole lock.
 */
#include "qel/distribution/plugin/lock.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <set>

#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/documents/validation.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/plugin/rules.hpp"
#include "sha256_digits.hpp"

namespace qel::distribution::plugin {

namespace {

constexpr std::size_t kMaxResolutions = 32;
constexpr std::size_t kMaxPlugins = 256;
constexpr std::size_t kMaxArtifacts = 1024;
constexpr std::size_t kMaxRequires = 256;

Status validate_lock(const PluginLock& lock) {
  QEL_TRY(validation::require(lock.schema_version == 1, "unsupported plugin schema version"));
  QEL_TRY(validation::require(validation::hex(lock.requirements_sha256, detail::kSha256Digits),
                              "invalid requirements digest"));
  QEL_TRY(items(lock.resolutions, 1, kMaxResolutions));
  for (std::size_t i = 0; i < lock.resolutions.size(); ++i) {
    const PluginResolution& resolution = lock.resolutions[i];
    QEL_TRY(resolution.native.validate());
    // Comparing with the earlier entries covers each pair once. At the limit of 32 resolutions
    // that is 32 * 31 / 2 = 496 comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      QEL_TRY(validation::require(lock.resolutions[j].native != resolution.native,
                                  "duplicate lock target"));
    }
    QEL_TRY(validate_resolution(resolution));
  }
  return {};
}

Status validate_provenance(const PluginProvenance& provenance) {
  const bool trusted = provenance.mode == Provenance::TrustedTuf;
  // The repository digest must be present exactly when the mode is TrustedTuf. A digest under
  // another mode fails just as a missing one does, and the dereference below relies on this test.
  QEL_TRY(validation::require(trusted == provenance.repository.has_value(),
                              "invalid plugin artifact trust provenance"));
  if (trusted) {
    QEL_TRY(validation::require(validation::hex(*provenance.repository, detail::kSha256Digits),
                                "invalid pinned TUF root digest"));
  }
  return {};
}

}  // namespace

// Works in two passes: the plugins become a graph keyed by ID, then the artifacts are matched
// against it. An empty resolution, with no plugins and no artifacts, passes.
Status validate_resolution(const PluginResolution& resolution) {
  QEL_TRY(items(resolution.plugins, 0, kMaxPlugins));
  QEL_TRY(items(resolution.artifacts, 0, kMaxArtifacts));
  Graph selected;
  for (const LockedPlugin& plugin : resolution.plugins) {
    QEL_TRY(items(plugin.requires_, 0, kMaxRequires));
    std::vector<std::string> requires_;
    requires_.reserve(plugin.requires_.size());
    for (const PluginId& id : plugin.requires_) requires_.push_back(id.text());
    QEL_TRY(validation::require(selected.emplace(plugin.id.text(), std::move(requires_)).second,
                                "duplicate selected plugin"));
  }
  // Must wait until all plugins are in, since a plugin may require one that comes later in the
  // list.
  QEL_TRY(graph(selected));

  std::set<std::string_view> packages;
  std::set<std::string_view> artifacts;
  std::set<std::string_view> owners;
  for (const LockedArtifact& artifact : resolution.artifacts) {
    QEL_TRY(validation::identifier(artifact.package));
    QEL_TRY(validation::identifier(artifact.artifact));
    QEL_TRY(validation::target(artifact.manifest));
    // Package and artifact names must be unique across the whole resolution, not just within one
    // plugin.
    const bool owned = selected.contains(artifact.plugin.text()) &&
                       packages.insert(artifact.package).second &&
                       artifacts.insert(artifact.artifact).second;
    QEL_TRY(validation::require(owned, "duplicate package/artifact or missing owning plugin"));
    QEL_TRY(validate_provenance(artifact.provenance));
    owners.insert(artifact.plugin.text());
  }
  // Owners were all found in selected above, so equal sizes mean that no plugin is left without an
  // artifact. With plugins a, b, c and artifacts owned by a, a, b, the sizes are 2 and 3 and the
  // check fails.
  return validation::require(owners.size() == selected.size(),
                             "selected plugin has no package artifact");
}

Result<PluginLock> parse_plugin_lock(std::string_view bytes) {
  return base::decode::checked<PluginLock>(bytes, cap::plugin_lock, validate_lock);
}

Status PluginLock::check_requirements(std::string_view requirements) const {
  // Parsed first so that a malformed document reports its own error instead of a stale lock.
  auto parsed = parse_plugin_requirements(requirements);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The digest covers the raw bytes, so even a change of whitespace in the requirements makes the
  // lock stale.
  return validation::require(base::sha256_hex(requirements) == requirements_sha256,
                             "stale plugin lockfile");
}

Result<std::string> PluginLock::to_json() const {
  // A caller can fill in a PluginLock without going through the parser. Reading the text back
  // applies the size cap and validate_lock, so a lock that could not be loaded again comes back as
  // an error.
  std::string bytes = base::record::pretty(*this);
  auto reread = parse_plugin_lock(bytes);
  if (!reread) return std::unexpected(std::move(reread.error()));
  return bytes;
}


}  // namespace qel::distribution::plugin
