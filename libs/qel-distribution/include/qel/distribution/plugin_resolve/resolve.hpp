// Plugin resolution: a project's plugin requirements and the verified candidates of
// a trusted repository become a `PluginLock` for one engine build.
//
// `resolve_plugins` drops the candidates that do not fit the build or that a
// repository pin of the previous lock rules out, refuses two different artifacts for
// one plugin version, orders the rest (locked first unless upgrading, releases before
// pre-releases, newest first, then build metadata and descriptor path ascending) and
// runs a depth-first search with backtracking: each level expands the unmet
// requirement with the fewest candidates, earlier ones winning ties. A search makes
// at most 10,000 tries and selects at most 256 plugins.
//
// Everything here is pure: no file, clock or randomness, so the same inputs give the
// same lock bytes or the same failure text. The search holds references to the
// caller's candidates and requirements, which must outlive it. Failures are
// `DistributionError::Invalid`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/plugin/artifact.hpp"
#include "qel/distribution/plugin/dependencies.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin_resolve/candidate.hpp"
#include "qel/distribution/error.hpp"

namespace qel::distribution::plugin::resolve {

inline constexpr std::uint64_t kStepLimit = 10'000;
inline constexpr std::size_t kSelectionLimit = 256;
// Nested failure texts are cut to this many Unicode scalar values.
inline constexpr std::size_t kNestedMessageLimit = 2'048;

// The selected candidate of each plugin, by plugin id in byte order.
using Selection = std::map<std::string_view, const VerifiedPluginArtifact*>;

// Something the selection must satisfy; refers to the requirements document or to a
// candidate and owns nothing.
class Requirement {
 public:
  enum class Kind : std::uint8_t { Plugin, Package, Capability };

  static Requirement plugin(const PluginId& id, const VersionRange& range) {
    return Requirement(Kind::Plugin, id.text(), &range);
  }
  static Requirement package(const std::string& name, const VersionRange& range) {
    return Requirement(Kind::Package, name, &range);
  }
  static Requirement capability(const std::string& id) {
    return Requirement(Kind::Capability, id, nullptr);
  }

  Kind kind() const { return kind_; }
  // The plugin id, the package name or the capability id.
  std::string_view name() const { return name_; }

  // A plugin by id and manifest version, a package by artifact package and artifact
  // version, a capability offered by a release (never a pre-release).
  bool accepts(const VerifiedPluginArtifact& candidate) const;
  // "plugin {} ({range debug})", "package {} ({range debug})" or "capability {}".
  std::string description() const;

 private:
  Requirement(Kind kind, std::string_view name, const VersionRange* range)
      : kind_(kind), name_(name), range_(range) {}
  Kind kind_;
  std::string_view name_;
  const VersionRange* range_;
};

// Whether a dependency applies on `platform`: no scope, no platform list, or a list
// naming it (an empty list names nothing).
bool in_scope(const PluginDependency& dependency, distribution::model::Platform platform);

// Every in-scope dependency on a selected plugin holds for the selected version
// (required and optional ones must match, incompatible ones must not); the first
// that breaks is "plugin {} selected at {} violates {mode} constraint {range}".
Status check_constraints(std::span<const PluginDependency> dependencies, const Selection& selection,
                         distribution::model::Platform platform);

class Solver {
 public:
  // `candidates` in the order in which each requirement tries them.
  Solver(std::vector<const VerifiedPluginArtifact*> candidates, NativeCompatibility native,
         std::uint64_t steps = 0);

  // One level of the search over `selection`, which it hands back unchanged.
  Result<PluginResolution> search(std::span<const PluginDependency> root_plugins,
                                  std::span<const std::string> root_capabilities,
                                  Selection& selection);
  // The resolution of a complete selection, in plugin id order, structurally valid.
  Result<PluginResolution> finish(const Selection& selection) const;

  std::uint64_t steps() const { return steps_; }

 private:
  // The unselected candidates `requirement` accepts, in candidate order; with
  // `stop_at`, counting stops there (only the count is then meaningful).
  std::size_t count(const Requirement& requirement, const Selection& selection,
                    std::size_t stop_at) const;
  std::vector<const VerifiedPluginArtifact*> candidates_of(const Requirement& requirement,
                                                           const Selection& selection) const;
  const std::vector<std::size_t>& indexed(const Requirement& requirement) const;

  std::vector<const VerifiedPluginArtifact*> candidates_;
  NativeCompatibility native_;
  std::uint64_t steps_;
  // Candidate positions by plugin id, artifact package and offered capability, each
  // in candidate order: the only candidates a requirement of that name can accept.
  std::map<std::string_view, std::vector<std::size_t>> by_plugin_;
  std::map<std::string_view, std::vector<std::size_t>> by_package_;
  std::map<std::string_view, std::vector<std::size_t>> by_capability_;
};

// The lock of `requirements` (the document's bytes, digested as given) for `build`
// from `candidates` (in listing order). `previous` (may be null) supplies repository
// pins and, unless `upgrade`, the preference for its locked artifacts; its
// resolutions for other targets are kept while the requirements are unchanged.
Result<PluginLock> resolve_plugins(std::string_view requirements,
                                   const distribution::model::BuildManifest& build,
                                   std::span<const VerifiedPluginArtifact> candidates,
                                   const PluginLock* previous, bool upgrade);

}  // namespace qel::distribution::plugin::resolve
