/*
 * Picks one artifact per plugin id by backtracking search and turns the result into a lock.
 * resolve_plugins parses the requirements, filters and sorts the candidates and gives them to a
 * Solver; search then grows one shared Selection, adding an entry before it recurses and erasing
 * it afterwards, until nothing required is open and finish builds the resolution. The order in
 * which the Solver receives candidates is the order of preference, because its indexes store
 * ascending positions. The step counter runs across the whole search, so it bounds the total work
 * and not the depth.
 */
#include "qel/distribution/plugin_resolve/resolve.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <compare>
#include <optional>
#include <set>
#include <utility>

#include "qel/base/utf8.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "text.hpp"

namespace qel::distribution::plugin::resolve {

namespace detail {

// Moves forward by whole sequences and cuts once at the end. A length of 0 is stepped over as one
// byte, so the loop cannot stall. With a limit of 2, characters of 1, 2 and 1 bytes are cut at
// offset 3.
std::string leading_scalars(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    const std::size_t length = base::utf8_sequence(text, at);
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at));
}

}  // namespace detail

namespace {

std::unexpected<DistributionError> fail(std::string message) {
  return std::unexpected(DistributionError::invalid(std::move(message)));
}

// Lets indexed return a reference even for a name without candidates; a local vector would dangle.
const std::vector<std::size_t> kNone;

}  // namespace

// Plugin and package requirements leave prereleases to their range. A capability has no range to
// consult, so range_ is not touched and a prerelease such as 2.0.0-rc.1 is refused as a provider
// outright.
bool Requirement::accepts(const VerifiedPluginArtifact& candidate) const {
  switch (kind_) {
    case Kind::Plugin:
      return candidate.manifest.id.text() == name_ && range_->matches(candidate.manifest.version);
    case Kind::Package:
      return candidate.artifact.package == name_ && range_->matches(candidate.artifact.version);
    case Kind::Capability:
      return candidate.manifest.version.pre.empty() &&
             std::ranges::any_of(candidate.manifest.capabilities,
                                 [&](const Capability& c) { return c.id == name_; });
  }
  return false;
}

std::string Requirement::description() const {
  switch (kind_) {
    case Kind::Plugin:
      return "plugin " + std::string(name_) + " (" + range_->debug() + ")";
    case Kind::Package:
      return "package " + std::string(name_) + " (" + range_->debug() + ")";
    case Kind::Capability:
      break;
  }
  return "capability " + std::string(name_);
}

// A dependency without a platform list applies everywhere, while a list that is present but empty
// applies nowhere.
bool in_scope(const PluginDependency& dependency, distribution::model::Platform platform) {
  if (!dependency.scope || !dependency.scope->platforms) return true;
  return std::ranges::find(*dependency.scope->platforms, platform) != dependency.scope->platforms->end();
}

// Judges just the plugins that are already selected. A required plugin that is still missing is no
// violation here; search picks it up as an open requirement.
Status check_constraints(std::span<const PluginDependency> dependencies, const Selection& selection,
                         distribution::model::Platform platform) {
  for (const PluginDependency& dependency : dependencies) {
    if (!in_scope(dependency, platform)) continue;
    const auto selected = selection.find(dependency.plugin.text());
    if (selected == selection.end()) continue;
    const Version& version = selected->second->manifest.version;
    const bool matches = dependency.version.matches(version);
    // Both sides equal means a violation. An incompatible range that matches gives true == true
    // and is refused; for another mode a range that misses gives false == false and is refused
    // too. The remaining two combinations pass.
    if (matches == (dependency.mode == DependencyMode::Incompatible)) {
      return fail("plugin " + dependency.plugin.text() + " selected at " + version.to_string() +
                  " violates " + std::string(text_form(dependency.mode)) + " constraint " +
                  dependency.version.debug());
    }
  }
  return {};
}

// The indexes hold positions in candidates_ in rising order, so a lookup by name keeps the
// caller's preference. The artifacts themselves are borrowed and must outlive the solver.
Solver::Solver(std::vector<const VerifiedPluginArtifact*> candidates, NativeCompatibility native,
               std::uint64_t steps)
    : candidates_(std::move(candidates)), native_(std::move(native)), steps_(steps) {
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const VerifiedPluginArtifact& c = *candidates_[i];
    by_plugin_[c.manifest.id.text()].push_back(i);
    by_package_[c.artifact.package].push_back(i);
    for (const Capability& capability : c.manifest.capabilities) {
      auto& list = by_capability_[capability.id];
      // A manifest may list one capability twice. Since i never falls, comparing with the last
      // entry is enough to keep the candidate from being counted as two choices.
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
}

// Narrows by name alone; callers still have to run accepts for the range and the prerelease rule.
const std::vector<std::size_t>& Solver::indexed(const Requirement& requirement) const {
  const auto& index = requirement.kind() == Requirement::Kind::Plugin    ? by_plugin_
                      : requirement.kind() == Requirement::Kind::Package ? by_package_
                                                                         : by_capability_;
  const auto found = index.find(requirement.name());
  return found == index.end() ? kNone : found->second;
}

// Counts the candidates that could still be added, leaving out ids that are taken, since a
// selection holds one artifact per id. The count ends at stop_at: with 10 matches and stop_at 3
// the answer is 3, meaning "3 or more".
std::size_t Solver::count(const Requirement& requirement, const Selection& selection,
                          std::size_t stop_at) const {
  // Every candidate of a plugin requirement has that plugin's id.
  if (requirement.kind() == Requirement::Kind::Plugin && selection.contains(requirement.name())) return 0;
  std::size_t n = 0;
  for (std::size_t i : indexed(requirement)) {
    const VerifiedPluginArtifact& c = *candidates_[i];
    if (selection.contains(c.manifest.id.text()) || !requirement.accepts(c)) continue;
    if (++n >= stop_at) break;
  }
  return n;
}

// Applies the same filter as count, without the cutoff. The list is built up front, so the entries
// that search adds and erases while walking it do not disturb the walk.
std::vector<const VerifiedPluginArtifact*> Solver::candidates_of(const Requirement& requirement,
                                                                 const Selection& selection) const {
  std::vector<const VerifiedPluginArtifact*> list;
  for (std::size_t i : indexed(requirement)) {
    const VerifiedPluginArtifact* c = candidates_[i];
    if (!selection.contains(c->manifest.id.text()) && requirement.accepts(*c)) list.push_back(c);
  }
  return list;
}

// Handles one level of the search: checks the selection as it stands, collects what it still
// needs, and branches on one open requirement. The selection is back in its incoming state on
// return, after success as well as failure.
Result<PluginResolution> Solver::search(std::span<const PluginDependency> root_plugins,
                                        std::span<const std::string> root_capabilities,
                                        Selection& selection) {
  const distribution::model::Platform platform = native_.platform;
  QEL_TRY(check_constraints(root_plugins, selection, platform));

  // These tables are rebuilt from the selection at each level, so backtracking has nothing in them
  // to undo. Their keys and pointers borrow from the selected artifacts.
  std::map<std::string_view, const VerifiedPluginArtifact*> package_owner;
  std::map<std::string_view, bool> exclusive;
  std::set<std::string_view> released_capabilities;
  std::vector<Requirement> requirements;
  for (const auto& [id, c] : selection) {
    if (!package_owner.emplace(c->artifact.package, c).second)
      return fail("multiple selected artifacts own package " + c->artifact.package);
    for (const Capability& capability : c->manifest.capabilities) {
      const bool flag = capability.exclusive.value_or(false);
      const auto [stored, inserted] = exclusive.try_emplace(capability.id, flag);
      // Several plugins may provide a capability as long as none marks it exclusive. The order
      // does not matter: a shared provider followed by an exclusive one fails on flag, the reverse
      // on the stored value.
      if (!inserted) {
        if (stored->second || flag)
          return fail("multiple providers of exclusive capability " + capability.id);
        stored->second = flag;
      }
      // Matches the release rule in accepts. If prereleases counted here, a capability could be
      // met by a plugin that would be refused as a candidate for it.
      if (c->manifest.version.pre.empty()) released_capabilities.insert(capability.id);
    }
    QEL_TRY(check_constraints(c->manifest.dependencies, selection, platform));
    for (const PluginDependency& dependency : c->manifest.dependencies) {
      // Other modes bring no plugin into the selection; they have had their effect in
      // check_constraints.
      if (dependency.mode == DependencyMode::Required && in_scope(dependency, platform))
        requirements.push_back(Requirement::plugin(dependency.plugin, dependency.version));
    }
    for (const PackageDependency& dependency : c->artifact.dependencies)
      requirements.push_back(Requirement::package(dependency.package, dependency.version));
  }
  for (const PluginDependency& dependency : root_plugins) {
    if (dependency.mode == DependencyMode::Required && in_scope(dependency, platform))
      requirements.push_back(Requirement::plugin(dependency.plugin, dependency.version));
  }
  for (const std::string& capability : root_capabilities)
    requirements.push_back(Requirement::capability(capability));

  // Looks at the selection and not at the candidates. For a package the owner's version is tested
  // as well, so an owner outside the range leaves the requirement open.
  const auto met = [&](const Requirement& requirement) {
    switch (requirement.kind()) {
      case Requirement::Kind::Plugin: {
        const auto selected = selection.find(requirement.name());
        return selected != selection.end() && requirement.accepts(*selected->second);
      }
      case Requirement::Kind::Package: {
        const auto owner = package_owner.find(requirement.name());
        return owner != package_owner.end() && requirement.accepts(*owner->second);
      }
      case Requirement::Kind::Capability:
        break;
    }
    return released_capabilities.contains(requirement.name());
  };

  const Requirement* chosen = nullptr;
  std::size_t fewest = 0;
  // Branching on the requirement with the fewest choices keeps the tree narrow. For counts of 4, 2
  // and 2 the second is chosen: the third stops counting at 2 and does not displace it.
  for (const Requirement& requirement : requirements) {
    if (met(requirement)) continue;
    // Counting past the fewest so far cannot change the choice.
    const std::size_t n = count(requirement, selection, chosen ? fewest : SIZE_MAX);
    // Deeper levels only add to the selection, which can shrink the set of candidates but not
    // refill it. Zero therefore ends this branch at once, whatever else is open. It also keeps
    // fewest at 1 or more.
    if (n == 0) return fail("no compatible candidate for " + requirement.description());
    if (!chosen || n < fewest) {
      chosen = &requirement;
      fewest = n;
    }
  }
  if (!chosen) return finish(selection);
  // Tested after the completeness check, so a selection of exactly kSelectionLimit plugins still
  // succeeds if it needs nothing more.
  if (selection.size() >= kSelectionLimit)
    return fail("plugin closure exceeds the project selection limit");

  // The count above found at least one candidate under this same selection, so the loop body runs
  // and last is set before it is read below.
  std::optional<DistributionError> last;
  for (const VerifiedPluginArtifact* candidate : candidates_of(*chosen, selection)) {
    // The counter is not reset on the way out. Once the limit is reached, the levels above fail on
    // their next candidate too, and the search winds down instead of trying other branches.
    if (steps_ >= kStepLimit) return fail("plugin resolution exceeded the search limit");
    ++steps_;
    // candidates_of left out the ids already selected, so this emplace does insert, and the erase
    // below removes this level's own entry rather than one from a level above.
    const auto entry = selection.emplace(candidate->manifest.id.text(), candidate).first;
    auto outcome = search(root_plugins, root_capabilities, selection);
    selection.erase(entry);
    if (outcome) return outcome;
    last = std::move(outcome).error();
  }
  // Reports the failure of the last candidate tried. Each level puts its own prefix in front of
  // the nested text, so the cut is what stops the message from growing with the depth.
  return fail("cannot resolve " + chosen->description() + ": " +
              detail::leading_scalars(last->display(), kNestedMessageLimit));
}

// Expects a selection that search has found complete. Package dependencies are rewritten as
// dependencies on the plugin that owns the package.
Result<PluginResolution> Solver::finish(const Selection& selection) const {
  // The first owner of each package in plugin id order.
  std::map<std::string_view, const PluginId*> package_owner;
  for (const auto& [id, c] : selection) package_owner.try_emplace(c->artifact.package, &c->manifest.id);

  PluginResolution resolution{native_, {}, {}};
  resolution.plugins.reserve(selection.size());
  resolution.artifacts.reserve(selection.size());
  for (const auto& [id, c] : selection) {
    // Keyed by id, so the list comes out sorted and without repeats: a plugin needed both by name
    // and through its package appears once.
    std::map<std::string_view, const PluginId*> required;
    for (const PluginDependency& dependency : c->manifest.dependencies) {
      if (dependency.mode == DependencyMode::Required && in_scope(dependency, native_.platform))
        required.try_emplace(dependency.plugin.text(), &dependency.plugin);
    }
    for (const PackageDependency& dependency : c->artifact.dependencies) {
      const auto owner = package_owner.find(dependency.package);
      // search lets no selection through with an open package dependency; the test guards the
      // dereference of owner below.
      if (owner == package_owner.end()) return fail("a required package disappeared during resolution");
      required.try_emplace(owner->second->text(), owner->second);
    }
    LockedPlugin locked{c->manifest.id, c->manifest.version, {}};
    locked.requires_.reserve(required.size());
    for (const auto& [name, plugin] : required) locked.requires_.push_back(*plugin);
    resolution.plugins.push_back(std::move(locked));
    // Plugins and artifacts are appended in pairs, so equal positions in the two lists belong to
    // the same plugin.
    resolution.artifacts.push_back(c->selection());
  }
  QEL_TRY(validate_resolution(resolution));
  return resolution;
}

namespace {

NativeCompatibility native_of(const distribution::model::BuildManifest& build) {
  return NativeCompatibility{build.build_id, build.abi.id, build.platform, build.architecture,
                             build.configuration};
}

// An artifact counts as the locked one when all these fields agree, the descriptor included, so
// changed metadata under the same ids loses the preference. Locked entries of another provenance
// mode never match.
bool selects(const LockedArtifact& locked, const VerifiedPluginArtifact& c) {
  return locked.plugin == c.artifact.plugin && locked.package == c.artifact.package &&
         locked.artifact == c.artifact.artifact && locked.manifest == c.descriptor &&
         locked.provenance.mode == Provenance::TrustedTuf &&
         locked.provenance.repository == c.repository;
}

// (plugin id, version in full order) of the seen map.
struct SeenKey {
  // Both members borrow from the candidate span, which outlives the map.
  std::string_view plugin;
  const Version* version;
  // Compares versions with <=> and not with precedence, so two versions of equal precedence that
  // still differ in full order remain separate keys.
  bool operator<(const SeenKey& other) const {
    if (const auto c = plugin <=> other.plugin; c != 0) return c < 0;
    return (*version <=> *other.version) < 0;
  }
};

struct Ordered {
  const VerifiedPluginArtifact* candidate;
  bool locked;
};

// Locked artifacts come first, then releases, then higher precedence: 1.2.0 is tried before
// 2.0.0-rc.1, and 1.3.0 before 1.2.0. The last two comparisons settle versions of equal precedence
// and then the descriptor path, so the outcome does not hang on the order of the input.
bool before(const Ordered& a, const Ordered& b) {
  if (a.locked != b.locked) return a.locked;
  const Version& va = a.candidate->manifest.version;
  const Version& vb = b.candidate->manifest.version;
  if (va.pre.empty() != vb.pre.empty()) return va.pre.empty();
  if (const auto c = precedence(va, vb); c != 0) return c > 0;
  if (const auto c = va <=> vb; c != 0) return c < 0;
  return a.candidate->descriptor.path < b.candidate->descriptor.path;
}

}  // namespace

// With upgrade set, the preference for locked artifacts is dropped, but the repository pins from
// the previous lock still apply.
Result<PluginLock> resolve_plugins(std::string_view requirements,
                                   const distribution::model::BuildManifest& build,
                                   std::span<const VerifiedPluginArtifact> candidates,
                                   const PluginLock* previous, bool upgrade) {
  auto parsed = parse_plugin_requirements(requirements);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!parsed->local_manifests.empty())
    return fail("package project-local modules before resolving them from a repository");
  NativeCompatibility native = native_of(build);

  const PluginResolution* locked = nullptr;
  std::map<std::string_view, std::string_view> pins;
  if (previous) {
    for (const PluginResolution& resolution : previous->resolutions) {
      // The first resolution for the same build supplies the preferred artifacts, whereas pins are
      // gathered from the resolutions of all builds.
      if (!locked && resolution.native == native) locked = &resolution;
      for (const LockedArtifact& artifact : resolution.artifacts) {
        // An artifact without a repository sets no pin, so its plugin may come from anywhere.
        if (!artifact.provenance.repository) continue;
        const auto [pin, inserted] = pins.try_emplace(artifact.plugin.text(), *artifact.provenance.repository);
        if (!inserted && pin->second != *artifact.provenance.repository)
          return fail("plugin " + artifact.plugin.text() + " has conflicting repository pins in the project lock");
      }
    }
  }

  std::set<std::string_view> excluded;
  std::map<SeenKey, const VerifiedPluginArtifact*> seen;
  std::vector<Ordered> accepted;
  for (const VerifiedPluginArtifact& c : candidates) {
    // Dropped without a message; if nothing else fits, the search reports that there is no
    // compatible candidate.
    if (!c.artifact.check_compatibility(c.manifest, build)) continue;
    const std::string_view id = c.manifest.id.text();
    if (const auto pin = pins.find(id); pin != pins.end() && pin->second != c.repository) {
      // The ids are remembered just to explain a failed search. An exclusion does no harm if
      // another candidate fills the place.
      excluded.insert(id);
      continue;
    }
    const auto [stored, inserted] = seen.try_emplace(SeenKey{id, &c.manifest.version}, &c);
    if (!inserted) {
      // The same artifact offered twice is harmless and skipped. Two different ones for one plugin
      // and version are refused, as nothing in the requirements could tell them apart.
      if (stored->second->descriptor == c.descriptor && stored->second->repository == c.repository) continue;
      return fail("conflicting artifacts for plugin " + std::string(id) + " at " +
                  c.manifest.version.to_string());
    }
    const bool preferred =
        !upgrade && locked &&
        std::ranges::any_of(locked->artifacts, [&](const LockedArtifact& a) { return selects(a, c); });
    accepted.push_back(Ordered{&c, preferred});
  }
  std::ranges::stable_sort(accepted, before);

  std::vector<const VerifiedPluginArtifact*> ordered;
  ordered.reserve(accepted.size());
  for (const Ordered& o : accepted) ordered.push_back(o.candidate);
  Solver solver(std::move(ordered), native, 0);
  Selection selection;
  auto resolution = solver.search(parsed->plugins, parsed->required_capabilities, selection);
  if (!resolution) {
    if (excluded.empty()) return std::unexpected(std::move(resolution).error());
    std::string message = resolution.error().display() +
                          ". Candidates outside the pinned repository were excluded for ";
    bool first = true;
    for (std::string_view id : excluded) {
      if (!first) message += ", ";
      message += id;
      first = false;
    }
    return fail(std::move(message));
  }

  PluginLock lock;
  lock.requirements_sha256 = base::sha256_hex(requirements);
  // Resolutions for other builds are carried over while the requirements text is the same byte for
  // byte. After a change they answer a different question and are left out. The old entry for this
  // build is replaced by the new one.
  if (previous && previous->requirements_sha256 == lock.requirements_sha256) {
    for (const PluginResolution& other : previous->resolutions)
      if (other.native != resolution->native) lock.resolutions.push_back(other);
  }
  lock.resolutions.push_back(std::move(*resolution));
  // The text itself is not used; the call makes a lock that cannot be written fail here instead of
  // at the caller.
  auto written = lock.to_json();
  if (!written) return std::unexpected(std::move(written).error());
  return lock;
}

}  // namespace qel::distribution::plugin::resolve
