// Plugin resolution and the dependency search over candidate values.
#include "qel/distribution/plugin_resolve/resolve.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "candidates.hpp"
#include "qel/base/digest.hpp"
#include "text.hpp"

namespace qel::distribution::plugin::resolve {
namespace {

using namespace testing::plugins;
using distribution::model::Platform;

// Checks plugin resolution over candidates built in memory: which versions are chosen, how the
// search backs out of a choice, how failures are worded and what the lock keeps. The common path
// turns Specs into candidates with make(), runs resolve() on requirement bytes and compares the
// single text that outcome() makes of the lock or the error. Where that text says too little,
// tests read the lock's fields or call Solver, check_constraints and leading_scalars directly.
// Errors display this prefix at every level of nesting, so expected texts repeat it.
constexpr const char* kPrefix = "invalid distribution metadata: ";

// "id@version requires a,b; ..." of the lock's last resolution, or the error's text.
std::string outcome(const Result<PluginLock>& lock) {
  // Success and failure both become text, so a table needs just one expected column.
  if (!lock) return lock.error().display();
  std::string out;
  // The resolution for the current target is last; those carried over from a previous lock stand
  // before it.
  for (const LockedPlugin& p : lock->resolutions.back().plugins) {
    if (!out.empty()) out += "; ";
    out += p.id.text() + "@" + p.version.to_string();
    if (!p.requires_.empty()) {
      out += " requires ";
      for (std::size_t i = 0; i < p.requires_.size(); ++i) out += (i ? "," : "") + p.requires_[i].text();
    }
  }
  // Tells a lock that selects no plugin apart from a failure and from a helper that wrote nothing.
  return out.empty() ? "(nothing)" : out;
}

// Keeps the order of the specs, so a test controls the order in which the resolver receives its
// candidates.
std::vector<VerifiedPluginArtifact> make(std::vector<Spec> specs) {
  std::vector<VerifiedPluginArtifact> out;
  for (Spec& s : specs) out.push_back(candidate(std::move(s)));
  return out;
}

Result<PluginLock> resolve(const std::string& requirements, const std::vector<VerifiedPluginArtifact>& c,
                           const PluginLock* previous = nullptr, bool upgrade = false) {
  // Resolves for the default 5.4.0 Linux build, so a candidate or lock entry with another engine
  // build belongs to a foreign target.
  return resolve_plugins(requirements, build(), c, previous, upgrade);
}

// Words one level of a nested failure, with kPrefix before the inner text but not before its own.
// For example, cannot(kRender, r, cannot(kUi, r, "x")) reads "cannot resolve plugin
// acme.tools.render (...): ", the prefix, the same for acme.tools.ui, the prefix again and then
// "x". The caller adds the outermost prefix.
std::string cannot(std::string_view what, const VersionRange& r, std::string_view inner) {
  return std::string("cannot resolve plugin ") + std::string(what) + " (" + r.debug() + "): " + kPrefix +
         std::string(inner);
}

constexpr const char* kRender = "acme.tools.render";
// Locks list plugins by id, so core stands before render and render before ui in expected texts,
// whatever the order of the requirements.
constexpr const char* kCore = "acme.tools.core";
constexpr const char* kUi = "acme.tools.ui";

TEST(PluginSearch, RangeDebugFormInMessages) {
  // The exact text a user sees for an unsatisfiable range.
  auto lock = resolve(requirements({dependency(kRender, range("2.0.0"))}), {});
  // Written out in full because other tests build their expected text with debug() and would
  // follow a change in it without failing.
  EXPECT_EQ(outcome(lock),
            "invalid distribution metadata: no compatible candidate for plugin acme.tools.render "
            "(VersionRange { exact: None, min_inclusive: Some(Version(Version { major: 2, minor: 0, "
            "patch: 0 })), max_exclusive: None, allow_prerelease: None })");
}

struct SearchCase {
  const char* name;
  std::vector<Spec> candidates;
  // The project's own dependencies. Their order counts, because the earlier one is expanded first
  // when two have equally many candidates.
  std::vector<PluginDependency> roots;
  std::vector<std::string> capabilities;
  // Either the selection as outcome() writes it or the complete error text.
  std::string expected;
};

// Each row is a small world of candidates and one rule of the search. Rows that expect a selection
// show the order of preference; rows that expect an error also show at which depth the search
// found the conflict, since each plugin tried adds one cannot() level.
TEST(PluginSearch, ResolutionTable) {
  const Capability shared{"acme.render", false};
  // Same id as `shared`, but exclusive. One exclusive provider is enough to refuse a second one,
  // even if the second declares the capability as shared.
  const Capability exclusive{"acme.render", true};
  // Two rows worth tracing. For the incompatible declaration, render 2.0.0 is tried first but
  // refuses core in [1.0.0, 2.0.0); core 1.0.0 is the sole core, so the search goes back and takes
  // render 1.0.0. For the optional root range, the root selects nothing by itself, yet render
  // pulls in core 1.5.0, which then breaks the optional range from 2.0.0. Optional means that the
  // plugin may be absent, not that its range may be ignored.
  const std::vector<SearchCase> cases = {
      {"empty requirements resolve to nothing", {{kRender, "1.0.0"}}, {}, {}, "(nothing)"},
      {"newest release before any pre-release",
       {{kRender, "1.0.0"}, {kRender, "1.2.0"}, {kRender, "1.3.0-rc.1"}},
       {dependency(kRender, range("1.0.0", "2.0.0", true))}, {}, "acme.tools.render@1.2.0"},
      {"a pre-release only when allowed and nothing else fits",
       {{kRender, "1.3.0-rc.1"}}, {dependency(kRender, range("1.0.0", "2.0.0", true))}, {},
       "acme.tools.render@1.3.0-rc.1"},
      {"lower build metadata first between equal precedence",
       {{kRender, "1.0.0+10"}, {kRender, "1.0.0+2"}}, {dependency(kRender, range("1.0.0"))}, {},
       "acme.tools.render@1.0.0+2"},
      {"plugin dependencies are selected and listed as requires",
       {{kRender, "1.0.0", {dependency(kCore, range("1.0.0", "2.0.0"))}}, {kCore, "1.5.0"}, {kCore, "2.0.0"}},
       {dependency(kRender, range("1.0.0"))}, {},
       "acme.tools.core@1.5.0; acme.tools.render@1.0.0 requires acme.tools.core"},
      {"a package dependency selects the owner of the package",
       {{kRender, "1.0.0", {}, {}, {{"acme.tools.core-linux", range("1.0.0")}}}, {kCore, "1.1.0"}},
       {dependency(kRender, range("1.0.0"))}, {},
       "acme.tools.core@1.1.0; acme.tools.render@1.0.0 requires acme.tools.core"},
      {"an optional root dependency selects nothing by itself",
       {{kCore, "1.0.0"}}, {dependency(kCore, range("1.0.0"), DependencyMode::Optional)}, {}, "(nothing)"},
      {"an out-of-scope dependency adds no requirement",
       {{kRender, "1.0.0", {dependency(kCore, range("1.0.0"), DependencyMode::Required, std::vector{Platform::Windows})}}},
       {dependency(kRender, range("1.0.0"))}, {}, "acme.tools.render@1.0.0"},
      {"an empty platform list puts the dependency out of scope",
       {{kRender, "1.0.0", {dependency(kCore, range("1.0.0"), DependencyMode::Required, std::vector<Platform>{})}}},
       {dependency(kRender, range("1.0.0"))}, {}, "acme.tools.render@1.0.0"},
      {"an in-scope dependency naming the native platform counts",
       {{kRender, "1.0.0", {dependency(kCore, range("1.0.0"), DependencyMode::Required, std::vector{Platform::Linux})}},
        {kCore, "1.0.0"}},
       {dependency(kRender, range("1.0.0"))}, {},
       "acme.tools.core@1.0.0; acme.tools.render@1.0.0 requires acme.tools.core"},
      {"an incompatible declaration makes the next candidate be tried",
       {{kRender, "2.0.0", {dependency(kCore, range("1.0.0", "2.0.0"), DependencyMode::Incompatible)}},
        {kRender, "1.0.0"}, {kCore, "1.0.0"}},
       {dependency(kRender, range("1.0.0")), dependency(kCore, range("1.0.0"))}, {},
       "acme.tools.core@1.0.0; acme.tools.render@1.0.0"},
      {"non-exclusive providers of one capability may be selected together",
       {{kRender, "1.0.0", {}, {shared}}, {kUi, "1.0.0", {}, {shared}}},
       {dependency(kRender, range("1.0.0")), dependency(kUi, range("1.0.0"))}, {"acme.render"},
       "acme.tools.render@1.0.0; acme.tools.ui@1.0.0"},
      {"a capability is met by a release provider",
       {{kRender, "2.0.0-beta", {}, {shared}}, {kUi, "1.0.0", {}, {shared}}}, {}, {"acme.render"},
       "acme.tools.ui@1.0.0"},
      {"the newest provider of a capability is tried first, whatever the plugin",
       {{kUi, "1.0.0", {}, {shared}}, {kRender, "2.0.0", {}, {shared}}}, {}, {"acme.render"},
       "acme.tools.render@2.0.0"},
      {"between providers of one version the descriptor path decides",
       {{kRender, "1.0.0", {}, {shared}, {}, {}, std::string(kRepositoryA), "plugins/b/artifact.json"},
        {kUi, "1.0.0", {}, {shared}, {}, {}, std::string(kRepositoryA), "plugins/a/artifact.json"}},
       {}, {"acme.render"}, "acme.tools.ui@1.0.0"},
      {"a capability offered only by pre-releases has no candidate",
       {{kRender, "2.0.0-beta", {}, {shared}}}, {}, {"acme.render"},
       std::string(kPrefix) + "no compatible candidate for capability acme.render"},
      {"a later unmet requirement without candidates fails the level at once",
       {{kRender, "1.0.0"}, {kRender, "1.1.0"}},
       {dependency(kRender, range("1.0.0")), dependency(kCore, range("1.0.0"))}, {},
       std::string(kPrefix) + "no compatible candidate for plugin acme.tools.core (" + range("1.0.0").debug() + ")"},
      {"an exclusive capability provided twice",
       {{kRender, "1.0.0", {}, {exclusive}}, {kUi, "1.0.0", {}, {shared}}},
       {dependency(kRender, range("1.0.0")), dependency(kUi, range("1.0.0"))}, {},
       std::string(kPrefix) +
           cannot(kRender, range("1.0.0"),
                  cannot(kUi, range("1.0.0"), "multiple providers of exclusive capability acme.render"))},
      {"two selected artifacts owning one package",
       {{kRender, "1.0.0", {}, {}, {}, "acme.shared-linux"}, {kUi, "1.0.0", {}, {}, {}, "acme.shared-linux"}},
       {dependency(kRender, range("1.0.0")), dependency(kUi, range("1.0.0"))}, {},
       std::string(kPrefix) +
           cannot(kRender, range("1.0.0"),
                  cannot(kUi, range("1.0.0"), "multiple selected artifacts own package acme.shared-linux"))},
      {"an optional root range the pulled-in version breaks",
       {{kRender, "1.0.0", {dependency(kCore, range("1.0.0", "2.0.0"))}}, {kCore, "1.5.0"}},
       {dependency(kRender, range("1.0.0")), dependency(kCore, range("2.0.0"), DependencyMode::Optional)}, {},
       std::string(kPrefix) +
           cannot(kRender, range("1.0.0"),
                  cannot(kCore, range("1.0.0", "2.0.0"),
                         "plugin acme.tools.core selected at 1.5.0 violates Optional constraint " +
                             range("2.0.0").debug()))},
      {"two plugins that depend on each other form a cycle",
       {{kRender, "1.0.0", {dependency(kCore, range("1.0.0"))}}, {kCore, "1.0.0", {dependency(kRender, range("1.0.0"))}}},
       {dependency(kRender, range("1.0.0"))}, {},
       std::string(kPrefix) +
           cannot(kRender, range("1.0.0"), cannot(kCore, range("1.0.0"), "cyclic dependencies"))},
  };
  for (const SearchCase& c : cases) {
    // The name is printed with a mismatch, as the rows share this one line.
    EXPECT_EQ(outcome(resolve(requirements(c.roots, c.capabilities), make(c.candidates))), c.expected) << c.name;
  }
}

// A 2.0 refuses B 2.0 and B 2.0 refuses A 2.0: whichever is expanded first keeps its
// newest version, so the expansion order shows in the result.
TEST(PluginSearch, FewestCandidatesFirstAndEarlierWinsTies) {
  const char* a = "acme.tools.alpha";
  const char* b = "acme.tools.beta";
  // Alpha and beta have two candidates each, and the flag gives beta a third without changing
  // which pairs fit together.
  const auto specs = [&](bool third_b) {
    std::vector<Spec> s = {
        {a, "2.0.0", {dependency(b, exactly("2.0.0"), DependencyMode::Incompatible)}},
        {a, "1.0.0"},
        {b, "2.0.0", {dependency(a, exactly("2.0.0"), DependencyMode::Incompatible)}},
        {b, "1.0.0"}};
    // Lies within the range from 0.1.0, so it counts as a candidate, but it is the oldest and does
    // not get selected.
    if (third_b) s.push_back({b, "0.5.0"});
    return make(s);
  };
  const auto ab = requirements({dependency(a, range("0.1.0")), dependency(b, range("0.1.0"))});
  const auto ba = requirements({dependency(b, range("0.1.0")), dependency(a, range("0.1.0"))});
  // A tie at two candidates each, so alpha as the earlier root goes first and takes 2.0.0. That
  // refuses beta 2.0.0 and leaves beta 1.0.0.
  EXPECT_EQ(outcome(resolve(ab, specs(false))), "acme.tools.alpha@2.0.0; acme.tools.beta@1.0.0");
  // The same candidates with the roots swapped: beta goes first and keeps 2.0.0.
  EXPECT_EQ(outcome(resolve(ba, specs(false))), "acme.tools.alpha@1.0.0; acme.tools.beta@2.0.0");
  // With a third beta, alpha has fewer candidates and is expanded first either way.
  EXPECT_EQ(outcome(resolve(ba, specs(true))), "acme.tools.alpha@2.0.0; acme.tools.beta@1.0.0");
}

// Five plugins of ten versions each; every version of the last needs a plugin that
// does not exist, so a complete search would need 100,000 tries.
TEST(PluginSearch, StopsAtTheSearchLimit) {
  std::vector<Spec> specs;
  std::vector<PluginDependency> roots;
  for (int p = 0; p < 5; ++p) {
    const std::string name = "acme.limit.p" + std::to_string(p);
    roots.push_back(dependency(name, range("1.0.0")));
    for (int v = 0; v < 10; ++v) {
      // Versions 1.0.0 to 1.9.0, all inside the range from 1.0.0, so each plugin offers ten
      // choices.
      Spec s{name, "1." + std::to_string(v) + ".0"};
      // The missing plugin becomes a requirement only after p4 is selected. The dead end thus
      // shows at the deepest level, and every choice for p0 to p3 looks good until then.
      if (p == 4) s.dependencies = {dependency("acme.limit.missing", range("1.0.0"))};
      specs.push_back(s);
    }
  }
  const auto candidates = make(specs);
  // Pointers into `candidates`, which must stay alive and unchanged in size while the solver works
  // on them.
  std::vector<const VerifiedPluginArtifact*> ordered;
  for (const auto& c : candidates) ordered.push_back(&c);
  // The candidate built here serves just to supply the native target that the search runs for.
  Solver solver(ordered, candidate({"acme.limit.p0", "1.0.0"}).artifact.native);
  Selection selection;
  auto found = solver.search(roots, {}, selection);
  ASSERT_FALSE(found);
  // The search must stop exactly at the limit, neither earlier nor a step beyond it.
  EXPECT_EQ(solver.steps(), kStepLimit);
  // A failed search leaves nothing behind in the caller's selection, although plugins were
  // selected on the way.
  EXPECT_TRUE(selection.empty());
  const std::string text = found.error().display();
  // The levels of the search may put their own text in front, so just the end is compared.
  EXPECT_TRUE(text.ends_with("plugin resolution exceeded the search limit")) << text;
}

// A chain in which each plugin requires the next: 256 plugins resolve, 257 exceed the
// selection limit, reported through 256 nested levels cut to 2,048 characters.
TEST(PluginSearch, SelectionLimitAndTheCutOfNestedMessages) {
  const auto chain = [](int length) {
    std::vector<Spec> specs;
    for (int i = 0; i < length; ++i) {
      Spec s{"acme.chain.p" + std::to_string(i), "1.0.0"};
      // The last plugin requires nothing, so the chain ends inside the candidates and its length
      // is the one thing that can make it fail.
      if (i + 1 < length) s.dependencies = {dependency("acme.chain.p" + std::to_string(i + 1), range("1.0.0"))};
      specs.push_back(s);
    }
    return make(specs);
  };
  // Only p0 is required by the project; the others come in one by one through their dependencies.
  const auto roots = requirements({dependency("acme.chain.p0", range("1.0.0"))});
  auto full = resolve(roots, chain(256));
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->resolutions.back().plugins.size(), 256u);

  auto over = resolve(roots, chain(257));
  ASSERT_FALSE(over);
  // The text of the outermost level. It stays whole and is not counted in the cut.
  const std::string head = std::string(kPrefix) + "cannot resolve plugin acme.chain.p0 (" +
                           range("1.0.0").debug() + "): ";
  const std::string text = over.error().display();
  ASSERT_TRUE(text.starts_with(head)) << text;
  // Exactly 2,048 characters follow the head, so the inner message was longer and was shortened to
  // the limit.
  EXPECT_EQ(text.size() - head.size(), 2048u);  // ASCII: characters are bytes
  // The cut takes from the end: the next level, p1, is still readable at the start, while the
  // innermost cause may be lost.
  EXPECT_TRUE(text.substr(head.size()).starts_with(std::string(kPrefix) + "cannot resolve plugin acme.chain.p1"));
}

TEST(PluginSearch, CutCountsCharactersNotBytes) {
  const std::string e_acute = "\xC3\xA9";
  std::string text;
  // 3,000 characters of two bytes each, 6,000 bytes in all. Keeping 2,048 characters leaves 4,096
  // bytes; a cut by bytes would leave half of that.
  for (int i = 0; i < 3000; ++i) text += e_acute;
  const std::string cut = detail::leading_scalars(text, 2048);
  EXPECT_EQ(cut.size(), 4096u);
  // Text below the limit comes back unchanged, without padding or a mark.
  EXPECT_EQ(detail::leading_scalars("short", 2048), "short");
  // A four-byte character at the boundary stays whole.
  const std::string mixed = std::string(2047, 'x') + "\xF0\x9F\x98\x80" + "tail";
  // 2,047 letters and the four-byte character make 2,048 characters in 2,051 bytes, and "tail" is
  // dropped. A cut after 2,048 bytes would keep just the first byte of that character and give
  // invalid UTF-8.
  EXPECT_EQ(detail::leading_scalars(mixed, 2048), std::string(2047, 'x') + "\xF0\x9F\x98\x80");
}

TEST(PluginSearch, ConstraintCheckTable) {
  const auto c = candidate({kCore, "1.5.0"});
  // The selection maps the id text to a pointer, so `c` has to outlive it. Core at 1.5.0 is the
  // one plugin selected for the rows below.
  Selection selection{{c.manifest.id.text(), &c}};
  struct Row {
    PluginDependency dependency;
    bool holds;
  };
  // Required and Optional hold when 1.5.0 lies inside the range, Incompatible when it lies
  // outside: [1.0.0, 2.0.0) passes as Required and fails as Incompatible, and the range from 2.0.0
  // does the reverse. The macOS row passes although its range does not fit, because the check runs
  // for Linux and the dependency is out of scope.
  const std::vector<Row> rows = {
      {dependency(kCore, range("1.0.0", "2.0.0")), true},
      {dependency(kCore, range("2.0.0")), false},
      {dependency(kCore, range("2.0.0"), DependencyMode::Optional), false},
      {dependency(kCore, range("1.0.0", "2.0.0"), DependencyMode::Incompatible), false},
      {dependency(kCore, range("2.0.0"), DependencyMode::Incompatible), true},
      {dependency(kCore, range("2.0.0"), DependencyMode::Required, std::vector{Platform::Macos}), true},
      {dependency(kRender, range("9.0.0")), true},  // not selected: imposes nothing
  };
  for (const Row& row : rows) {
    std::vector<PluginDependency> list{row.dependency};
    auto checked = check_constraints(list, selection, Platform::Linux);
    EXPECT_EQ(checked.has_value(), row.holds) << row.dependency.version.debug();
  }
  std::vector<PluginDependency> list{dependency(kCore, range("1.0.0", "2.0.0"), DependencyMode::Incompatible)};
  // message() is the bare text; the prefix seen elsewhere is added by display().
  EXPECT_EQ(check_constraints(list, selection, Platform::Linux).error().message(),
            "plugin acme.tools.core selected at 1.5.0 violates Incompatible constraint " +
                range("1.0.0", "2.0.0").debug());
}

// --- resolve_plugins: filtering, pins, previous locks and the lock itself ---

PluginLock lock_with(std::vector<PluginResolution> resolutions, std::string digest = std::string(64, '0')) {
  PluginLock lock;
  // The default digest is not computed from any requirements. A test that wants resolutions of
  // other targets carried over must pass the digest of the bytes it resolves.
  lock.requirements_sha256 = std::move(digest);
  lock.resolutions = std::move(resolutions);
  return lock;
}

// A resolution selecting `c`, for the native target of `engine_build`.
PluginResolution resolution_of(const VerifiedPluginArtifact& c, std::string engine_build = "qel-5.4.0-linux") {
  PluginResolution r;
  r.native = c.artifact.native;
  // Only the engine build is replaced, so one candidate can stand for resolutions of several
  // targets. The locked artifact still names the candidate's own descriptor.
  r.native.engine_build = std::move(engine_build);
  r.plugins = {LockedPlugin{c.manifest.id, c.manifest.version, {}}};
  r.artifacts = {c.selection()};
  return r;
}

TEST(PluginResolution, LocalManifestsAreRefusedBeforeAnything) {
  const auto a = candidate({kCore, "1.0.0", {}, {}, {}, {}, std::string(kRepositoryA)});
  const auto b = candidate({kCore, "2.0.0", {}, {}, {}, {}, std::string(kRepositoryB)});
  // This lock is itself in error: it pins core to repository A for one target and to repository B
  // for another.
  const PluginLock conflicting = lock_with({resolution_of(a), resolution_of(b, "qel-5.3.0-linux")});
  ProjectPluginRequirements r;
  r.local_manifests = {"Plugins/local/plugin.json"};
  // The conflicting lock is passed too, so this message shows that local manifests are refused
  // before the pins are looked at.
  EXPECT_EQ(outcome(resolve(base::record::pretty(r), {}, &conflicting)),
            std::string(kPrefix) +
                "package project-local modules before resolving them from a repository");
  // Without local manifests the conflict surfaces, even though nothing is required and the two
  // pins belong to different targets.
  EXPECT_EQ(outcome(resolve(requirements({}), {}, &conflicting)),
            std::string(kPrefix) + "plugin acme.tools.core has conflicting repository pins in the project lock");
  // Requirements that do not parse give the JSON error, which has a prefix of its own.
  EXPECT_EQ(outcome(resolve("{}", {})), "distribution JSON: missing field `schema_version`");
}

TEST(PluginResolution, PinnedRepositoryExcludesOtherCandidates) {
  const auto pinned_core = candidate({kCore, "1.0.0"});
  const auto pinned_ui = candidate({kUi, "1.0.0"});
  // The previous lock pins both core and ui to repository A, the default of Spec.
  PluginResolution previous = resolution_of(pinned_core);
  previous.plugins.push_back(LockedPlugin{pinned_ui.manifest.id, pinned_ui.manifest.version, {}});
  // Plugins and artifacts are separate lists, so an added plugin needs an entry in each.
  previous.artifacts.push_back(pinned_ui.selection());
  const PluginLock lock = lock_with({previous});

  const auto other_core = [](std::string v) {
    Spec s{kCore, v};
    s.repository = std::string(kRepositoryB);
    return s;
  };
  // No requirement names ui, yet its exclusion is reported below: the message lists the pinned
  // plugins that lost candidates, not just the one that failed.
  Spec other_ui{kUi, "2.0.0"};
  other_ui.repository = std::string(kRepositoryB);
  Spec incompatible_other = other_core("3.0.0");
  incompatible_other.engine_build = "qel-5.3.0-linux";
  Spec render{kRender, "1.0.0"};
  render.repository = std::string(kRepositoryB);  // not pinned: any repository will do

  const auto want = requirements({dependency(kCore, range("2.0.0")), dependency(kRender, range("1.0.0"))});
  // The search's own failure. When candidates were excluded it is wrapped in a second error, and
  // the prefix then appears twice.
  const std::string search =
      "no compatible candidate for plugin acme.tools.core (" + range("2.0.0").debug() + ")";
  // The pinned repository only has 1.0.0; 2.0.0 is elsewhere.
  EXPECT_EQ(outcome(resolve(want, make({other_core("2.0.0"), render}), &lock)),
            std::string(kPrefix) + kPrefix + search +
                ". Candidates outside the pinned repository were excluded for acme.tools.core");
  // Several excluded plugins in byte order; an incompatible one never counts.
  EXPECT_EQ(outcome(resolve(want, make({other_ui, other_core("2.0.0"), incompatible_other, render}), &lock)),
            std::string(kPrefix) + kPrefix + search +
                ". Candidates outside the pinned repository were excluded for acme.tools.core, acme.tools.ui");
  // Pins hold with upgrade too; without exclusions the search's failure is passed on.
  EXPECT_EQ(outcome(resolve(want, make({other_core("2.0.0"), render}), &lock, true)),
            std::string(kPrefix) + kPrefix + search +
                ". Candidates outside the pinned repository were excluded for acme.tools.core");
  // Nothing was excluded, so there is no wrapping and the prefix appears once.
  EXPECT_EQ(outcome(resolve(want, make({render}), &lock)), std::string(kPrefix) + search);
  // A pin recorded for another target holds here too.
  const PluginLock other_target = lock_with({resolution_of(pinned_core, "qel-5.3.0-linux")});
  // Pins go by plugin, not by target: the entry for 5.3.0 still keeps core from repository B out
  // of a 5.4.0 resolution.
  EXPECT_EQ(outcome(resolve(want, make({other_core("2.0.0"), render}), &other_target)),
            std::string(kPrefix) + kPrefix + search +
                ". Candidates outside the pinned repository were excluded for acme.tools.core");
  // Without a previous lock, upgrading changes nothing and nothing is pinned.
  EXPECT_EQ(outcome(resolve(want, make({other_core("2.0.0"), render}), nullptr, true)),
            "acme.tools.core@2.0.0; acme.tools.render@1.0.0");
}

TEST(PluginResolution, DuplicateAndConflictingArtifacts) {
  const auto base = [] { return Spec{kCore, "1.0.0"}; };
  const auto want = requirements({dependency(kCore, range("1.0.0"))});
  // Two entries that agree completely count as one candidate.
  EXPECT_EQ(outcome(resolve(want, make({base(), base()}))), "acme.tools.core@1.0.0");

  const std::string conflict = std::string(kPrefix) + "conflicting artifacts for plugin acme.tools.core at 1.0.0";
  Spec digest = base();
  digest.sha256 = std::string(64, 'd');
  Spec where = base();
  where.descriptor_path = "plugins/artifacts/qel-5.4.0-linux/elsewhere/artifact.json";
  Spec repository = base();
  repository.repository = std::string(kRepositoryB);
  // Each variant differs from the base in one field: digest, descriptor path or repository. Any
  // one of them makes two artifacts of the same version a conflict, because choosing between them
  // would be arbitrary.
  for (const Spec& other : {digest, where, repository})
    EXPECT_EQ(outcome(resolve(want, make({base(), other}))), conflict);
  auto size = make({base(), base()});
  // The fourth field that must agree, 1001 against 1000. It is set on the built value because Spec
  // has no size.
  size[1].descriptor.size = 1001;
  EXPECT_EQ(outcome(resolve(want, size)), conflict);
  // Build metadata makes another version, not a conflict.
  Spec meta{kCore, "1.0.0+1"};
  meta.sha256 = std::string(64, 'd');
  // The digests differ as well, but 1.0.0+1 and 1.0.0 are compared as separate versions. Both fit
  // the range, and the one without build metadata comes first.
  EXPECT_EQ(outcome(resolve(want, make({meta, base()}))), "acme.tools.core@1.0.0");
}

TEST(PluginResolution, LockedArtifactsWinUnlessUpgrading) {
  const auto locked = candidate({kCore, "2.0.0-rc.1"});
  const PluginLock lock = lock_with({resolution_of(locked)});
  // All three fit the range, which allows pre-releases, so the results below differ by preference
  // alone.
  const auto candidates = make({{kCore, "2.0.0-rc.1"}, {kCore, "2.1.0"}, {kCore, "1.9.0"}});
  const auto want = requirements({dependency(kCore, range("1.0.0", "", true))});
  // The locked pre-release wins over two releases, although a fresh search would put any release
  // first.
  EXPECT_EQ(outcome(resolve(want, candidates, &lock, false)), "acme.tools.core@2.0.0-rc.1");
  // Upgrading drops the preference for the locked artifact, and the newest release is taken.
  EXPECT_EQ(outcome(resolve(want, candidates, &lock, true)), "acme.tools.core@2.1.0");
  // A lock entry for another target gives no preference.
  const PluginLock elsewhere = lock_with({resolution_of(locked, "qel-5.3.0-linux")});
  EXPECT_EQ(outcome(resolve(want, candidates, &elsewhere, false)), "acme.tools.core@2.1.0");
}

TEST(PluginResolution, PreviousResolutionsOfOtherTargetsStayWhileRequirementsAreUnchanged) {
  const auto core = candidate({kCore, "1.0.0"});
  const auto want = requirements({dependency(kCore, range("1.0.0"))});
  // Equal to the digest that the resolver computes from the same bytes, which marks the previous
  // lock as made for these requirements.
  const std::string digest = base::sha256_hex(want);
  const PluginResolution older = resolution_of(core, "qel-5.2.0-linux");
  const PluginResolution stale_here = resolution_of(candidate({kCore, "0.9.0"}));
  const PluginResolution other = resolution_of(core, "qel-5.3.0-linux");
  // The outdated entry for the current target stands in the middle, so the checks can tell
  // replacing it in place from removing it and adding the new one at the end.
  const PluginLock previous = lock_with({older, stale_here, other}, digest);
  auto lock = resolve(want, {core}, &previous);
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_EQ(lock->requirements_sha256, digest);
  // The older and the other target keep their order, the entry with core 0.9.0 is gone and the new
  // resolution comes last.
  ASSERT_EQ(lock->resolutions.size(), 3u);
  EXPECT_EQ(lock->resolutions[0], older);
  EXPECT_EQ(lock->resolutions[1], other);
  EXPECT_EQ(lock->resolutions[2].native, core.artifact.native);
  EXPECT_EQ(lock->resolutions[2].artifacts.front(), core.selection());

  const PluginLock changed = lock_with({older, other}, std::string(64, 'e'));
  auto fresh = resolve(want, {core}, &changed);
  ASSERT_TRUE(fresh);
  // With another digest the resolutions of other targets may no longer meet the requirements, so
  // just the new one is left.
  EXPECT_EQ(fresh->resolutions.size(), 1u);

  // Whitespace is part of the requirements: another digest, so nothing is carried.
  auto spaced = resolve(want + "\n", {core}, &previous);
  ASSERT_TRUE(spaced);
  // The digest is taken from the text as given, before any parsing, so the added newline counts.
  EXPECT_EQ(spaced->requirements_sha256, base::sha256_hex(want + "\n"));
  EXPECT_EQ(spaced->resolutions.size(), 1u);
}

TEST(PluginResolution, ThirtyThreeTargetsAreTooMany) {
  const auto core = candidate({kCore, "1.0.0"});
  const auto want = requirements({dependency(kCore, range("1.0.0"))});
  std::vector<PluginResolution> others;
  // Thirty-two targets, none of them the current build, so the new resolution adds one more.
  for (int i = 0; i < 32; ++i) others.push_back(resolution_of(core, "qel-4." + std::to_string(i) + ".0-linux"));
  // The digest must match here; otherwise the old resolutions would be dropped and the limit would
  // not be reached.
  const PluginLock full = lock_with(others, base::sha256_hex(want));
  EXPECT_EQ(outcome(resolve(want, {core}, &full)), std::string(kPrefix) + "invalid list size");
  // Thirty-one carried over and one new make 32, which is the most a lock can hold.
  others.pop_back();
  const PluginLock room = lock_with(others, base::sha256_hex(want));
  auto fits = resolve(want, {core}, &room);
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(fits->resolutions.size(), 32u);
}

TEST(PluginResolution, CandidatesOfOtherBuildsAreDroppedSilently) {
  // Newer than the 1.0.0 for the current build and inside the range, so it would be selected if
  // the build were not checked.
  Spec other{kCore, "2.0.0"};
  other.engine_build = "qel-5.3.0-linux";
  const auto want = requirements({dependency(kCore, range("1.0.0"))});
  EXPECT_EQ(outcome(resolve(want, make({other, {kCore, "1.0.0"}}))), "acme.tools.core@1.0.0");
}

TEST(PluginResolution, SameInputsSameBytes) {
  const auto candidates = make({{kRender, "1.0.0", {dependency(kCore, range("1.0.0"))}},
                                {kCore, "1.2.0"},
                                {kCore, "1.1.0"}});
  const auto want = requirements({dependency(kRender, range("1.0.0"))});
  auto first = resolve(want, candidates);
  auto second = resolve(want, candidates);
  ASSERT_TRUE(first && second);
  // Compares the serialized lock, where a change in the order of plugins or fields would show too.
  EXPECT_EQ(first->to_json().value(), second->to_json().value());
  // Resolving again with its own lock as the previous one must settle: core stays at 1.2.0, and
  // the resolution for this target is replaced rather than added a second time.
  auto again = resolve(want, candidates, &*first);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_json().value(), first->to_json().value());
}

}  // namespace
}  // namespace qel::distribution::plugin::resolve
