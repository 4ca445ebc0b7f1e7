// The plugin field rules, module and migration checks and dependency lists, called
// directly on values.
#include <gtest/gtest.h>
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

#include <optional>
#include <string>
#include <vector>

#include "invalid_message.hpp"
#include "plugin_id.hpp"
#include "qel/base/decode.hpp"
#include "qel/distribution/plugin/dependencies.hpp"
#include "qel/distribution/plugin/manifest.hpp"
#include "qel/distribution/plugin/modules.hpp"
#include "qel/distribution/plugin/rules.hpp"
#include "support.hpp"

namespace qel::distribution::plugin {
namespace {

using distribution::model::Platform;
using test_support::failure;
using test_support::id;
using testing::numbered;
using H = PluginHost;

// The length limit is checked from both sides: 64 letters pass and 65 fail. The message carries
// the refused text whole, so the empty name yields a message that ends right after the colon and
// space.
TEST(PluginName, LabelsOfAtMost64Bytes) {
  for (std::string ok : std::vector<std::string>{"render", "a1", "x-ray", std::string(64, 'a')})
    EXPECT_EQ(failure(name(ok)), std::nullopt);
  // Each entry breaks one rule: an uppercase letter, a leading digit, a leading hyphen, a trailing
  // hyphen, a doubled hyphen, no text, one byte too many.
  for (std::string bad :
       std::vector<std::string>{"Render", "1st", "-x", "x-", "a--b", "", std::string(65, 'a')}) {
    EXPECT_EQ(failure(name(bad)), "invalid local ID: " + bad);
  }
}

TEST(PluginText, NulFirstThenCharactersNotBytes) {
  std::string e128;
  // Each step appends one two-byte UTF-8 character, so the string ends at 128 characters but 256
  // bytes. A limit counted in bytes would refuse it on the next line.
  for (int i = 0; i < 128; ++i) e128 += "\xC3\xA9";
  EXPECT_EQ(failure(text(e128, 128)), std::nullopt);
  EXPECT_EQ(failure(text(e128 + "a", 128)), "invalid descriptive string length");
  EXPECT_EQ(failure(text("", 128)), "invalid descriptive string length");
  // The explicit length 3 is needed, since building the string from the bare literal would stop at
  // the NUL and test only "a".
  EXPECT_EQ(failure(text(std::string("a\0b", 3), 128)), "NUL in plugin metadata");
  // 200 NULs also exceed the limit of 128, so getting the NUL message shows that this check runs
  // before the length check.
  EXPECT_EQ(failure(text(std::string(200, '\0'), 128)), "NUL in plugin metadata");
  EXPECT_EQ(failure(text(" line\nbreak ", 128)), std::nullopt);
}

TEST(PluginItems, SizeBeforeDuplicates) {
  EXPECT_EQ(failure(items(std::vector<Platform>{}, 1, 3)), "invalid list size");
  EXPECT_EQ(failure(items(std::vector<Capability>{}, 0, 256)), std::nullopt);
  // Four entries against a maximum of 3, with Linux twice: both rules are broken and the size is
  // reported.
  EXPECT_EQ(failure(items(std::vector<Platform>{Platform::Linux, Platform::Linux, Platform::Windows,
                                                Platform::Macos},
                          1, 3)),
            "invalid list size");
  // The two Editor entries are not neighbours, so comparing only adjacent items would miss this
  // duplicate.
  EXPECT_EQ(failure(items(std::vector<H>{H::Editor, H::Runtime, H::Editor}, 1, 6)),
            "duplicate list item");
  // Items are compared exactly. Rules that ignore case, such as those for mount sources and build
  // targets, belong to the callers' own checks.
  EXPECT_EQ(failure(items(std::vector<std::string>{"Foo", "foo"}, 0, 256)), std::nullopt);
  // An absent `exclusive` equals only an absent one.
  EXPECT_EQ(failure(items(std::vector<Capability>{{"a.b", std::nullopt}, {"a.b", false}}, 0, 256)),
            std::nullopt);
  EXPECT_EQ(failure(items(std::vector<Capability>{{"a.b", true}, {"a.b", true}}, 0, 256)),
            "duplicate list item");
}

// Two messages tell duplicates apart. Entries equal in both name and source give "duplicate list
// item", while a match in just one of them gives "duplicate resource mount or source". Sources
// match regardless of case, so "Data/Ui" and "data/ui" collide.
TEST(PluginMounts, OrderOfTheChecks) {
  using M = std::vector<ResourceMount>;
  // After the exact duplicate pass, mounts are finished one at a time. With a/x, a/y, Bad/z the
  // second mount's clash is reported before the third one's name, while a/x, b/y, Bad/z gets as
  // far as the bad name.
  const struct {
    M mounts;
    std::optional<std::string> message;
  } cases[] = {
      {{}, std::nullopt},
      {{{"ui", "Data/Ui"}, {"shaders", "Shaders"}}, std::nullopt},
      {{{"ui", "a"}, {"ui", "b"}}, "duplicate resource mount or source"},
      {{{"ui", "a"}, {"ui", "a"}}, "duplicate list item"},
      {{{"ui", "Data/Ui"}, {"other", "data/ui"}}, "duplicate resource mount or source"},
      {{{"a", "x"}, {"b", "y"}, {"Bad", "z"}}, "invalid local ID: Bad"},
      {{{"a", "x"}, {"a", "y"}, {"Bad", "z"}}, "duplicate resource mount or source"},
      {{{"a", "../x"}}, "unsafe relative path: ../x"},
      // The exact duplicate pass covers the list before any mount's own checks.
      {{{"Bad", "x"}, {"ok", "y"}, {"ok", "y"}}, "duplicate list item"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(mounts(c.mounts)), c.message) << base::record::compact(c.mounts);

  // Only entry 0 has a bad name; the loop overwrites the other 256. At 257 entries the size is
  // reported, and after dropping one the list is within bounds, so the bad name shows up.
  M many(257, ResourceMount{"Bad", "x"});
  for (std::size_t i = 1; i < many.size(); ++i)
    many[i] = {numbered("m", i), numbered("d", i)};
  EXPECT_EQ(failure(mounts(many)), "invalid list size");
  many.pop_back();
  EXPECT_EQ(failure(mounts(many)), "invalid local ID: Bad");
}

// A self-reference shares its message with an unknown name and is not called a cycle. In the case
// with a and b in a loop and c naming the absent d, the unknown name wins although the loop is
// listed first.
TEST(PluginGraph, UnknownNamesBeforeCycles) {
  const struct {
    Graph graph;
    std::optional<std::string> message;
  } cases[] = {
      {{}, std::nullopt},
      {{{"a", {"b"}}, {"b", {}}}, std::nullopt},
      {{{"z", {"y"}}, {"y", {"x"}}, {"x", {}}}, std::nullopt},
      {{{"a", {"a"}}}, "unknown or self-referencing dependency"},
      {{{"a", {"c"}}}, "unknown or self-referencing dependency"},
      {{{"a", {"b"}}, {"b", {"a"}}}, "cyclic dependencies"},
      {{{"a", {"b"}}, {"b", {"a"}}, {"c", {"d"}}}, "unknown or self-referencing dependency"},
      {{{"a", {}}, {"b", {"c"}}, {"c", {"d"}}, {"d", {"b"}}}, "cyclic dependencies"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(graph(c.graph)), c.message) << base::record::compact(c.graph);
}

// ---- modules and migration ---------------------------------------------------

PluginModule mod(std::string id, std::string target, std::vector<H> hosts,
                 std::vector<std::string> requires_ = {}, std::vector<std::string> optional_ = {}) {
  // The two trailing empty lists are the engine modules and the resource mounts. Tests that need
  // them set the fields on the returned value.
  return {std::move(id),
          std::move(target),
          std::move(hosts),
          std::move(requires_),
          std::move(optional_),
          {},
          {}};
}

// Wraps the modules and mounts in an otherwise default manifest, because validate_modules takes
// the whole manifest. The result is the error message, or nullopt when the check passes.
std::optional<std::string> modules_failure(std::vector<PluginModule> modules,
                                           std::vector<ResourceMount> resources = {}) {
  PluginManifest manifest;
  manifest.modules = std::move(modules);
  manifest.resources = std::move(resources);
  return failure(validate_modules(manifest));
}

TEST(PluginModules, FieldsAndListsInListOrder) {
  EXPECT_EQ(modules_failure({mod("render", "RenderLib", {H::Runtime})}), std::nullopt);
  EXPECT_EQ(modules_failure({}), "invalid list size");
  // Targets that differ only in case count as the same one. Either a shared target or a shared
  // module name is enough for this message, as the next check shows with one name and two targets.
  EXPECT_EQ(
      modules_failure({mod("a", "RenderLib", {H::Runtime}), mod("b", "renderlib", {H::Runtime})}),
      "duplicate native module or target");
  EXPECT_EQ(modules_failure({mod("a", "One", {H::Runtime}), mod("a", "Two", {H::Runtime})}),
            "duplicate native module or target");
  // Entries equal in every field are caught by the general list check, which runs before the
  // comparison of names and targets.
  EXPECT_EQ(modules_failure({mod("a", "One", {H::Runtime}), mod("a", "One", {H::Runtime})}),
            "duplicate list item");
  EXPECT_EQ(modules_failure({mod("a", "R" + std::string(127, 'x'), {H::Runtime})}), std::nullopt);
  // One letter plus 128 gives 129 characters, one more than the 128 accepted just above.
  const std::string long_target = "R" + std::string(128, 'x');
  EXPECT_EQ(modules_failure({mod("a", long_target, {H::Runtime})}),
            "invalid native target: " + long_target);
  for (std::string bad : std::vector<std::string>{"_Render", "9Render", "Render-Lib", ""}) {
    EXPECT_EQ(modules_failure({mod("a", bad, {H::Runtime})}), "invalid native target: " + bad);
  }
  EXPECT_EQ(modules_failure({mod("Render", "R", {H::Runtime})}), "invalid local ID: Render");
  EXPECT_EQ(modules_failure({mod("a", "R", {})}), "invalid list size");
  // No module "b" exists here either, so the duplicate message shows that a module's own lists are
  // checked before its dependencies are looked up.
  EXPECT_EQ(modules_failure({mod("a", "R", {H::Runtime}, {"b", "b"})}), "duplicate list item");

  // Engine module names follow the same rule as build targets and share its message, which names
  // the entry that failed.
  PluginModule linked = mod("a", "R", {H::Runtime});
  linked.engine_modules = {"Core", "bad-name"};
  EXPECT_EQ(modules_failure({linked}), "invalid native target: bad-name");
  // A module refers to a mount by name, and that name must be among the manifest's resources. The
  // last case has the name "UI" and the source "ui": the lookup respects case and does not match
  // on the source.
  PluginModule mounted = mod("a", "R", {H::Runtime});
  mounted.resources = {"ui"};
  EXPECT_EQ(modules_failure({mounted}), "unknown module resource mount");
  EXPECT_EQ(modules_failure({mounted}, {{"ui", "Ui"}}), std::nullopt);
  EXPECT_EQ(modules_failure({mounted}, {{"UI", "ui"}}), "unknown module resource mount");
}

// A required dependency must cover every host of the module that needs it: runtime plus editor
// against runtime alone fails. An optional one needs just one shared host, so the same pair
// passes, while tool against runtime shares none and fails.
TEST(PluginModules, DependenciesAndHosts) {
  const std::vector<H> runtime_editor{H::Runtime, H::Editor};
  EXPECT_EQ(modules_failure({mod("a", "A", runtime_editor, {"b"}), mod("b", "B", {H::Runtime})}),
            "module dependency has incompatible hosts");
  EXPECT_EQ(modules_failure({mod("a", "A", runtime_editor, {"b"}),
                             mod("b", "B", {H::Runtime, H::Editor, H::Tool})}),
            std::nullopt);
  EXPECT_EQ(
      modules_failure({mod("a", "A", runtime_editor, {}, {"b"}), mod("b", "B", {H::Runtime})}),
      std::nullopt);
  EXPECT_EQ(modules_failure({mod("a", "A", {H::Tool}, {}, {"b"}), mod("b", "B", {H::Runtime})}),
            "module dependency has incompatible hosts");
  EXPECT_EQ(
      modules_failure({mod("a", "A", {H::Runtime}, {"b"}, {"b"}), mod("b", "B", {H::Runtime})}),
      "duplicate required/optional module dependency");
  // A missing module gets the module-specific message, while a self-reference passes that lookup
  // and is refused by the graph check with its own wording.
  EXPECT_EQ(modules_failure({mod("a", "A", {H::Runtime}, {"c"})}), "unknown module dependency");
  EXPECT_EQ(modules_failure({mod("a", "A", {H::Runtime}, {"a"})}),
            "unknown or self-referencing dependency");
  EXPECT_EQ(
      modules_failure({mod("a", "A", {H::Runtime}, {"b"}), mod("b", "B", {H::Runtime}, {"a"})}),
      "cyclic dependencies");
  // Optional edges count towards cycles too: a optionally uses b, and b requires a.
  EXPECT_EQ(
      modules_failure({mod("a", "A", {H::Runtime}, {}, {"b"}), mod("b", "B", {H::Runtime}, {"a"})}),
      "cyclic dependencies");
  // This pair is also a cycle, but runtime against editor is reported first, so hosts are compared
  // before the graph is searched for loops.
  EXPECT_EQ(
      modules_failure({mod("a", "A", {H::Runtime}, {"b"}), mod("b", "B", {H::Editor}, {"a"})}),
      "module dependency has incompatible hosts");
}

TEST(PluginModules, DependenciesAreWalkedInIdentifierOrder) {
  // z is listed first and names an unknown module; a, walked first, has bad hosts.
  const auto z = mod("z", "Z", {H::Runtime}, {"nowhere"});
  const auto a = mod("a", "A", {H::Runtime, H::Editor}, {"b"});
  const auto b = mod("b", "B", {H::Runtime});
  EXPECT_EQ(modules_failure({z, a, b}), "module dependency has incompatible hosts");
  // The faults are swapped: now a names an unknown module and z has bad hosts. The answer changes
  // with them, so the order comes from the module names and not from one kind of check running
  // ahead of the other.
  EXPECT_EQ(modules_failure({mod("z", "Z", {H::Runtime, H::Editor}, {"b"}),
                             mod("a", "A", {H::Runtime}, {"x"}), b}),
            "unknown module dependency");
}

// The fields other than the host list hold valid values, so a failure in a test that passes its
// own list comes from that list.
LegacyMigration migration(std::vector<LegacyModule> explicit_hosts) {
  return {"Bundle", {"Core_1"}, {"Preset"}, {"bin/lib.so"}, {"Preload"}, std::move(explicit_hosts)};
}

TEST(PluginMigration, Checks) {
  // The module also lists headless, yet a migration entry naming headless is refused below. Being
  // declared by the module is therefore not enough for a host to be accepted here.
  const std::vector<PluginModule> modules{mod("render", "R", {H::Runtime, H::Editor, H::Headless})};
  EXPECT_EQ(failure(validate_migration(migration({{"render", {H::Runtime, H::Editor}}}), modules)),
            std::nullopt);
  EXPECT_EQ(failure(validate_migration(migration({{"render", {H::Headless}}}), modules)),
            "invalid legacy migration host");
  EXPECT_EQ(failure(validate_migration(migration({{"render", {H::EditorEngine}}}), modules)),
            "invalid legacy migration host");
  EXPECT_EQ(failure(validate_migration(migration({}), modules)), "invalid list size");
  EXPECT_EQ(failure(validate_migration(migration({{"other", {H::Runtime}}}), modules)),
            "unknown legacy migration module");
  // The hosts differ, so the two entries are not equal as a whole. The repeated module name alone
  // makes the duplicate.
  EXPECT_EQ(failure(validate_migration(
                migration({{"render", {H::Runtime}}, {"render", {H::Editor}}}), modules)),
            "duplicate legacy migration module");
  EXPECT_EQ(failure(validate_migration(migration({{"render", {}}}), modules)), "invalid list size");

  // The bundle name shares its message with build targets but has a shorter limit. "B" plus 64
  // letters is 65 characters and fails; removing one leaves 64, which passes.
  auto long_bundle = migration({{"render", {H::Runtime}}});
  long_bundle.bundle = "B" + std::string(64, 'x');
  EXPECT_EQ(failure(validate_migration(long_bundle, modules)),
            "invalid native target: " + long_bundle.bundle);
  long_bundle.bundle.pop_back();
  EXPECT_EQ(failure(validate_migration(long_bundle, modules)), std::nullopt);

  // `editor_preload` is checked before `direct_link_files`, whatever the field order.
  auto both = migration({{"render", {H::Runtime}}});
  both.direct_link_files = {"../x"};
  both.editor_preload = {"9bad"};
  EXPECT_EQ(failure(validate_migration(both, modules)), "invalid native target: 9bad");
  // "P" plus 127 letters is exactly 128 characters and valid, which clears the first error and
  // lets the path error behind it appear.
  both.editor_preload = {"P" + std::string(127, 'x')};
  EXPECT_EQ(failure(validate_migration(both, modules)), "unsafe relative path: ../x");
  // Every list is checked before `explicit_hosts`.
  both.explicit_hosts = {};
  // An empty host list on its own gives "invalid list size", so still seeing the path error proves
  // the order.
  EXPECT_EQ(failure(validate_migration(both, modules)), "unsafe relative path: ../x");
}

TEST(PluginMigration, ArrayFormNeedsAllSixElements) {
  const auto read = [](std::string_view json) {
    return base::decode::decode<LegacyMigration>(json, 1 << 20);
  };
  // Four elements are given but the message says 5. The fifth field, editor_preload, may be
  // missing and is filled with an empty list, so the first element that is truly needed and absent
  // is the one at index 5.
  EXPECT_EQ(read(R"(["B",[],[],[]])").error().message(),
            "invalid length 5, expected struct LegacyMigration with 6 elements");
  EXPECT_EQ(read(R"(["B",[],[],[],[]])").error().message(),
            "invalid length 5, expected struct LegacyMigration with 6 elements");
  // With three elements the direct_link_files list at index 3 is already missing and has no
  // default, so here the number equals the elements given.
  EXPECT_EQ(read(R"(["B",[],[]])").error().message(),
            "invalid length 3, expected struct LegacyMigration with 6 elements");
  auto six = read(R"(["B",[],[],[],["P"],[{"module":"m","hosts":["runtime"]}]])");
  ASSERT_TRUE(six) << six.error().display();
  EXPECT_EQ(six->editor_preload, std::vector<std::string>{"P"});
  // The object form may leave out editor_preload as well. The entry inside explicit_hosts is
  // written as an array, so the two forms can be mixed between levels.
  auto without_preload =
      read(R"({"bundle":"B","required_bundles":[],"presets":[],"direct_link_files":[],)"
           R"("explicit_hosts":[["m",["editor"]]]})");
  ASSERT_TRUE(without_preload) << without_preload.error().display();
  EXPECT_TRUE(without_preload->editor_preload.empty());
  EXPECT_EQ(
      read(R"({"bundle":"B","required_bundles":[],"direct_link_files":[],"explicit_hosts":[]})")
          .error()
          .message(),
      "missing field `presets`");
}

TEST(PluginModuleRecord, ReadsDefaultsAndWritesAllSevenKeys) {
  const auto read = [](std::string_view json) {
    return base::decode::decode<PluginModule>(json, 1 << 20);
  };
  // The four lists after hosts may be left out and are read as empty, which makes this equal to
  // the long form. Writing does the opposite and puts out the empty lists too.
  auto short_form = read(R"({"id":"render","build_target":"RenderLib","hosts":["runtime"]})");
  auto long_form =
      read(R"({"id":"render","build_target":"RenderLib","hosts":["runtime"],"requires":[],)"
           R"("optional":[],"engine_modules":[],"resources":[]})");
  ASSERT_TRUE(short_form && long_form);
  EXPECT_EQ(*short_form, *long_form);
  EXPECT_EQ(
      base::record::compact(*short_form),
      R"({"id":"render","build_target":"RenderLib","hosts":["runtime"],"requires":[],"optional":[],)"
      R"("engine_modules":[],"resources":[]})");
  // In the array form, position decides the field: the fourth element is the required list, and
  // the three after it take their defaults.
  EXPECT_EQ(read(R"(["render","RenderLib",["runtime"],["b"]])")->requires_,
            std::vector<std::string>{"b"});
  // The hosts at index 2 are the first missing element without a default. The message still counts
  // all seven fields, though fewer are enough to read a module.
  EXPECT_EQ(read(R"(["render","RenderLib"])").error().message(),
            "invalid length 2, expected struct PluginModule with 7 elements");
  EXPECT_EQ(read(R"({"id":"a","build_target":"A","hosts":["server"]})").error().message(),
            "unknown variant `server`, expected one of `runtime`, `editor`, `editor-engine`, "
            "`asset-processor`, `headless`, `tool`");
}

// ---- dependencies ------------------------------------------------------------

PluginDependency dep(std::string_view plugin, std::optional<PluginScope> scope = std::nullopt,
                     DependencyMode mode = DependencyMode::Required) {
  // Every dependency built here starts with the same range, from 1.0.0 with no upper bound, so the
  // overlap cases differ only in plugin, scope and mode.
  VersionRange range;
  range.min_inclusive = *Version::parse("1.0.0");
  return {id(plugin), range, mode, std::move(scope)};
}

// Platforms stay absent, which means no limit on them. That is different from an empty list, which
// is refused for its size.
PluginScope hosts(std::vector<H> list) {
  return {std::move(list), std::nullopt};
}
PluginScope platforms(std::vector<Platform> list) {
  return {std::nullopt, std::move(list)};
}

// Two entries on one plugin are separate as soon as their hosts or their platforms are disjoint,
// but both must state that list, since an absent one matches everything. Editor-only and
// Linux-only therefore overlap: an editor on Linux fits both.
TEST(PluginDependencies, OverlapNeedsBothScopesToSeparate) {
  const PluginId owner = id("qel.tools.self");
  // In the fourth case both entries share the tool host, yet Windows against Linux keeps them
  // apart. Mode plays no part: required and incompatible entries for the same plugin still
  // overlap. An empty scope restricts nothing, just like an absent one.
  const struct {
    std::vector<PluginDependency> list;
    std::optional<std::string> message;
  } cases[] = {
      {{}, std::nullopt},
      {{dep("qel.a.b", hosts({H::Editor})), dep("qel.a.b", hosts({H::Runtime}))}, std::nullopt},
      {{dep("qel.a.b", hosts({H::Editor})), dep("qel.a.b", platforms({Platform::Linux}))},
       "overlapping dependencies on qel.a.b"},
      {{dep("qel.a.b",
            PluginScope{std::vector{H::Editor, H::Tool}, std::vector{Platform::Windows}}),
        dep("qel.a.b", PluginScope{std::vector{H::Tool}, std::vector{Platform::Linux}})},
       std::nullopt},
      {{dep("qel.a.b"), dep("qel.a.b", std::nullopt, DependencyMode::Incompatible)},
       "overlapping dependencies on qel.a.b"},
      {{dep("qel.a.b", PluginScope{}), dep("qel.a.b")}, "overlapping dependencies on qel.a.b"},
      {{dep("qel.a.b"), dep("qel.a.c")}, std::nullopt},
      {{dep("qel.tools.self")}, "plugin depends on itself"},
      {{dep("qel.tools.self"), dep("qel.tools.self")}, "duplicate list item"},
      {{dep("qel.a.b", hosts({}))}, "invalid list size"},
      {{dep("qel.a.b", platforms({Platform::Linux, Platform::Linux}))}, "duplicate list item"},
      // Each entry is finished before the next: the second entry's bad hosts come
      // before the third entry's overlap with the first.
      {{dep("qel.a.b"), dep("qel.a.c", hosts({})),
        dep("qel.a.b", std::nullopt, DependencyMode::Optional)},
       "invalid list size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(dependencies(c.list, &owner)), c.message) << base::record::compact(c.list);
  }
  // The owner is optional. With a null pointer there is nothing to compare against, so the entry
  // refused above as a self-dependency passes.
  EXPECT_EQ(failure(dependencies(std::vector{dep("qel.tools.self")}, nullptr)), std::nullopt);
}

TEST(PluginDependencies, RangeBeforeOverlapAndSizeBounds) {
  // The lower bound 1.0.0 is included and the upper bound 1.0.0 is not, so no version fits. The
  // entry also overlaps the first one, but its range is checked before that.
  auto empty_range = dep("qel.a.b");
  empty_range.version.max_exclusive = *Version::parse("1.0.0");
  EXPECT_EQ(failure(dependencies(std::vector{dep("qel.a.b"), empty_range}, nullptr)),
            "empty version range");

  std::vector<PluginDependency> many;
  // The names run from n0 to n255 and are all different, so no overlap can hide the size result.
  // The extra one makes 257.
  for (int i = 0; i < 256; ++i) many.push_back(dep("qel.p.n" + std::to_string(i)));
  EXPECT_EQ(failure(dependencies(many, nullptr)), std::nullopt);
  many.push_back(dep("qel.p.extra"));
  EXPECT_EQ(failure(dependencies(many, nullptr)), "invalid list size");
}

TEST(PluginDependencyRecords, OptionalKeysAreLeftOutAndNullIsRefused) {
  EXPECT_EQ(base::record::compact(dep("qel.a.b")),
            R"({"plugin":"qel.a.b","version":{"min_inclusive":"1.0.0"},"mode":"required"})");
  EXPECT_EQ(base::record::compact(dep("qel.a.b", platforms({Platform::Linux}))),
            R"({"plugin":"qel.a.b","version":{"min_inclusive":"1.0.0"},"mode":"required",)"
            R"("scope":{"platforms":["linux"]}})");
  // A scope that is present but empty is written as an empty object, while an absent scope has no
  // key. The two count the same for overlaps but remain distinct values in the JSON.
  EXPECT_TRUE(base::record::compact(dep("qel.a.b", PluginScope{}))
                  .ends_with(R"("mode":"required","scope":{}})"));
  EXPECT_EQ(base::record::compact(Capability{"qel.render", std::nullopt}),
            R"({"id":"qel.render"})");
  // This text form is capitalised, unlike the lowercase "incompatible" used in the JSON.
  EXPECT_EQ(text_form(DependencyMode::Incompatible), "Incompatible");

  const auto read = [](std::string_view json) -> Result<PluginDependency> {
    return base::decode::decode<PluginDependency>(json, 1 << 20);
  };
  // The closing brace is left off on purpose; each tail adds its scope and then closes the object.
  const std::string head = R"({"plugin":"qel.a.b","version":{},"mode":"optional")";
  for (std::string tail : std::vector<std::string>{
           R"(,"scope":null})", R"(,"scope":{"hosts":null}})", R"(,"scope":{"platforms":null}})"}) {
    // Null does not stand in for a missing key: an optional field has to be left out. Just the
    // start of the message is compared, so the expected type after it may differ between the three
    // fields.
    EXPECT_TRUE(read(head + tail).error().message().starts_with("invalid type: unit value"))
        << tail;
  }
  EXPECT_EQ(
      base::decode::decode<Capability>(R"({"id":"a.b","exclusive":null})", 99).error().message(),
      "invalid type: unit value, expected a boolean");
  EXPECT_EQ(read(R"(["qel.a.b",{}])").error().message(),
            "invalid length 2, expected struct PluginDependency with 4 elements");
  EXPECT_EQ(base::decode::decode<Capability>("[]", 99).error().message(),
            "invalid length 0, expected struct Capability with 2 elements");
  // The mode may also be written as an object with the variant as its key and null as its value,
  // and an empty array reads as a scope with neither list set.
  EXPECT_EQ(read(R"(["qel.a.b",{},{"incompatible":null},[]])")->scope, PluginScope{});
  // The identifier is checked during decoding, so a bad one fails the read itself, and its message
  // appears inside the decoder's prefix.
  EXPECT_EQ(read(R"({"plugin":"Qel.a.b","version":{},"mode":"required"})").error().display(),
            "distribution JSON: invalid distribution metadata: invalid plugin identifier: Qel.a.b");
  EXPECT_EQ(read(R"({"plugin":"qel.a.b","version":{},"mode":"needed"})").error().message(),
            "unknown variant `needed`, expected one of `required`, `optional`, `incompatible`");
}

}  // namespace
}  // namespace qel::distribution::plugin
