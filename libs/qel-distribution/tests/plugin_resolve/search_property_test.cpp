// For random candidate sets, every lock the resolver returns is consistent, and
// resolving again with that lock as the previous one gives the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "candidates.hpp"
#include "qel/distribution/plugin_resolve/resolve.hpp"

namespace qel::distribution::plugin::resolve {
namespace {

using namespace testing::plugins;
using distribution::model::Platform;

// Raw engine output only: the distributions' algorithms differ between libraries.
struct Random {
  std::mt19937_64 engine;
  // The result lies in 0 to n - 1, so n must not be zero. The callers here pass either constants
  // or the plugin count, which is at least 2.
  std::uint64_t below(std::uint64_t n) { return engine() % n; }
  // For 20 percent, the draws 0 to 19 out of 0 to 99 count as true. Each call uses up one engine
  // value, so adding or removing a call changes every later draw of the same seed.
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
};

std::string plugin_name(std::uint64_t i) { return "acme.prop.p" + std::to_string(i); }

// One range in ten names a single version. Otherwise the upper bound lies 1 to 3 majors above the
// lower one, so a range with both bounds is never empty: low 2 gives a maximum from 3.0.0 to
// 5.0.0. A bound that is left out is passed as an empty string.
VersionRange random_range(Random& r) {
  if (r.chance(10)) return exactly(std::to_string(1 + r.below(3)) + ".0.0");
  const std::uint64_t low = r.below(3);
  const std::string min = r.chance(20) ? "" : std::to_string(low) + ".0.0";
  const std::string max = r.chance(40) ? "" : std::to_string(low + 1 + r.below(3)) + ".0.0";
  // Stays unset in about 70% of the ranges; the rest split into roughly 21% true and 9% false.
  std::optional<bool> pre;
  if (r.chance(30)) pre = r.chance(70);
  return range(min, max, pre);
}

struct Case {
  std::vector<VerifiedPluginArtifact> candidates;
  std::string requirements;
};

// Builds 2 to 8 plugins with 1 to 4 versions each, drops repeated versions, and then draws the
// roots and capabilities that the project asks for. Nothing here makes the case solvable; the test
// accepts unsolvable ones.
Case random_case(Random& r) {
  const std::uint64_t plugins = 2 + r.below(7);
  std::vector<Spec> specs;
  for (std::uint64_t p = 0; p < plugins; ++p) {
    const std::uint64_t versions = 1 + r.below(4);
    for (std::uint64_t v = 0; v < versions; ++v) {
      // Majors 0 to 3 and minors 0 to 2 overlap the bounds of random_range, so ranges both hit and
      // miss. The suffixes must be added in this order, as in 2.1.0-rc.0+b1, because semantic
      // versions put build metadata last.
      std::string text = std::to_string(r.below(4)) + "." + std::to_string(r.below(3)) + ".0";
      if (r.chance(20)) text += "-rc." + std::to_string(r.below(3));
      if (r.chance(15)) text += "+b" + std::to_string(r.below(3));
      Spec s{plugin_name(p), text};
      // Another plugin's package, or a package of its own that several may share.
      s.package = r.chance(15) ? "acme.prop.shared-" + std::to_string(r.below(2)) : "";
      // Makes up to two attempts. A target that is the plugin itself or is already listed uses up
      // its attempt, so fewer edges may result. Targets may have lower or higher numbers, which
      // allows cycles.
      for (std::uint64_t d = r.below(3); d > 0; --d) {
        const std::uint64_t target = r.below(plugins);
        if (target == p) continue;
        // The second draw happens only when the first fails, so about 15% are incompatible, 13%
        // optional and 72% required.
        const auto mode = r.chance(15) ? DependencyMode::Incompatible
                          : r.chance(15) ? DependencyMode::Optional
                                         : DependencyMode::Required;
        std::optional<std::vector<Platform>> platforms;
        if (r.chance(15)) platforms = std::vector{r.chance(50) ? Platform::Linux : Platform::Windows};
        bool repeated = false;
        for (const auto& existing : s.dependencies) repeated |= existing.plugin.text() == plugin_name(target);
        if (!repeated) s.dependencies.push_back(dependency(plugin_name(target), random_range(r), mode, platforms));
      }
      if (r.chance(20)) {
        const std::uint64_t target = r.below(plugins);
        // This asks for a package instead of a plugin, and it is drawn apart from the dependencies
        // above.
        if (target != p) s.packages.push_back({plugin_name(target) + "-linux", random_range(r)});
      }
      // With only two capability names in use, several plugins can offer the same one, some of
      // them exclusively.
      if (r.chance(30)) s.capabilities.push_back({"acme.cap" + std::to_string(r.below(2)), r.chance(40)});
      if (r.chance(10)) s.repository = std::string(kRepositoryB);
      specs.push_back(std::move(s));
    }
  }
  Case c;
  for (Spec& s : specs) {
    // Two specs of one plugin and version would only test the conflict message.
    bool twin = false;
    for (const auto& made : c.candidates)
      twin |= made.manifest.id.text() == s.plugin && made.manifest.version == version(s.v);
    // The spec is moved from here, so the comparison with its plugin and version has to come
    // first.
    if (!twin) c.candidates.push_back(candidate(std::move(s)));
  }
  std::vector<PluginDependency> roots;
  std::set<std::uint64_t> used;
  // Draws one to three targets and skips repeats. The first is always new, so there is at least
  // one root.
  for (std::uint64_t d = 1 + r.below(3); d > 0; --d) {
    const std::uint64_t target = r.below(plugins);
    if (!used.insert(target).second) continue;
    roots.push_back(dependency(plugin_name(target), random_range(r),
                               r.chance(20) ? DependencyMode::Optional : DependencyMode::Required));
  }
  std::vector<std::string> capabilities;
  if (r.chance(30)) capabilities.push_back("acme.cap" + std::to_string(r.below(2)));
  c.requirements = requirements(roots, capabilities);
  return c;
}

bool scoped(const PluginDependency& d) { return in_scope(d, Platform::Linux); }

// Checks a resolution against the candidates it came from, independently of the search.
void expect_consistent(const PluginResolution& resolution, const std::vector<VerifiedPluginArtifact>& candidates,
                       const ProjectPluginRequirements& wanted, int seed) {
  // A fatal assertion leaves only this function; the caller carries on with the same seed.
  ASSERT_TRUE(validate_resolution(resolution)) << seed;
  std::map<std::string, const VerifiedPluginArtifact*> selected;
  for (const LockedArtifact& a : resolution.artifacts) {
    const VerifiedPluginArtifact* found = nullptr;
    for (const auto& c : candidates)
      if (c.selection() == a) found = &c;
    ASSERT_NE(found, nullptr) << seed << ": a locked artifact that no candidate offers";
    selected[found->manifest.id.text()] = found;
  }
  // An unselected plugin satisfies an optional or incompatible dependency but not a required one.
  // A selected plugin must match the range, or must miss it when the mode is incompatible.
  // Dependencies out of scope hold in either case.
  const auto holds = [&](const PluginDependency& d) {
    if (!scoped(d)) return true;
    const auto s = selected.find(d.plugin.text());
    if (s == selected.end()) return d.mode != DependencyMode::Required;
    const bool matches = d.version.matches(s->second->manifest.version);
    return d.mode == DependencyMode::Incompatible ? !matches : matches;
  };
  for (const auto& d : wanted.plugins) EXPECT_TRUE(holds(d)) << seed << ": root " << d.plugin.text();
  std::set<std::string> packages;
  std::map<std::string, int> exclusive_providers, providers;
  for (const auto& [id, c] : selected) {
    for (const auto& d : c->manifest.dependencies) EXPECT_TRUE(holds(d)) << seed << ": " << id;
    for (const auto& p : c->artifact.dependencies) {
      bool met = false;
      for (const auto& [other, o] : selected)
        met |= o->artifact.package == p.package && p.version.matches(o->artifact.version);
      EXPECT_TRUE(met) << seed << ": package " << p.package;
    }
    // Two selected plugins that both use acme.prop.shared-0, for example, fail here.
    EXPECT_TRUE(packages.insert(c->artifact.package).second) << seed << ": package owned twice";
    for (const auto& cap : c->manifest.capabilities) {
      // All offers are counted, but the check below looks only at capabilities with an exclusive
      // one. Two ordinary providers pass; one exclusive and one ordinary provider give a count of
      // 2 and fail.
      ++providers[cap.id];
      if (cap.exclusive.value_or(false)) ++exclusive_providers[cap.id];
    }
  }
  for (const auto& [cap, n] : exclusive_providers) EXPECT_EQ(providers[cap], 1) << seed << ": " << cap;
  for (const auto& cap : wanted.required_capabilities) {
    bool met = false;
    // A provider counts only if its own version has no prerelease part.
    for (const auto& [id, c] : selected)
      for (const auto& offered : c->manifest.capabilities)
        met |= offered.id == cap && c->manifest.version.pre.empty();
    EXPECT_TRUE(met) << seed << ": capability " << cap;
  }
}

TEST(PluginSearchProperty, LocksAreConsistentAndStable) {
  int resolved = 0;
  for (int seed = 1; seed <= 400; ++seed) {
    // Each case gets a fresh engine, so a seed printed in a failure rebuilds its case without
    // running the earlier ones.
    Random r{std::mt19937_64(static_cast<std::uint64_t>(seed))};
    const Case c = random_case(r);
    auto lock = resolve_plugins(c.requirements, build(), c.candidates, nullptr, false);
    if (!lock) {
      // An unsolvable case is fine, but it must be reported as Invalid and not as another kind of
      // error.
      EXPECT_EQ(lock.error().kind(), DistributionError::Kind::Invalid) << seed;
      continue;
    }
    ++resolved;
    const auto wanted = parse_plugin_requirements(c.requirements).value();
    expect_consistent(lock->resolutions.back(), c.candidates, wanted, seed);
    const std::string bytes = lock->to_json().value();
    // An upgrade may choose other versions, so its lock is checked only for consistency. Without
    // an upgrade the bytes must stay the same.
    for (bool upgrade : {false, true}) {
      auto again = resolve_plugins(c.requirements, build(), c.candidates, &*lock, upgrade);
      ASSERT_TRUE(again) << seed << ": " << again.error().display();
      if (!upgrade) EXPECT_EQ(again->to_json().value(), bytes) << seed;
      else expect_consistent(again->resolutions.back(), c.candidates, wanted, seed);
    }
  }
  // The generator must leave enough solvable cases to mean something.
  EXPECT_GT(resolved, 100);
}

}  // namespace
}  // namespace qel::distribution::plugin::resolve
