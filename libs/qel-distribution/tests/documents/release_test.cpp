// Release manifests, the component closure, install plans and installation markers:
// the step orders that decide which fault is reported, the writers' omissions and
// bytes, and the UUID forms of markers.
#include <gtest/gtest.h>
#include "qel/base/record.hpp"

#include <functional>
#include <string>
#include <vector>

#include "invalid_message.hpp"
#include "support.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::model {
namespace {

using testing::numbered;

using test_support::failure;
using Ids = std::vector<std::string>;

// Parentheses matter here: braces would select the initializer-list constructor and give the two
// characters "@a" instead of 64 letters. The result has the length of a SHA-256 value in hex, so
// records built with it pass the digest check.
const std::string kDigest(64, 'a');

// Defaults make the shortest call a valid record: one byte, mode 0644 (decimal 420). Tests
// override size or mode only when that field matters, and write the braces out in full when they
// need a bad digest.
FileEntry file(std::string path, std::uint64_t size = 1, std::uint32_t mode = 0644) {
  return {std::move(path), size, kDigest, mode};
}

Component component(std::string id, Ids dependencies, std::vector<FileEntry> files) {
  Component c;
  // The archive path is built from id before the next line moves id away; swapping the two would
  // build the path from a moved-from string. Each archive counts 10 bytes, which is where the
  // download totals in the plan test come from.
  c.archive.target = {"archives/" + id + ".zip", 10, kDigest};
  c.id = std::move(id);
  c.dependencies = std::move(dependencies);
  c.files = std::move(files);
  return c;
}

// runtime owns the build manifest and the player; editor (with tools) the editor.
ReleaseManifest valid_release() {
  // Later tests address components by position: 0 is runtime, 1 is tools, 2 is editor. Reordering
  // the list or the files inside it would make those edits hit the wrong record, for example
  // files(r, 0)[0], which has to be the build manifest.
  ReleaseManifest r;
  r.schema_version = 1;
  r.release_id = "qel-5.4.0";
  r.build.schema_version = 1;
  r.build.build_id = "qel-5.4.0";
  r.build.version = "5.4.0";
  // Forty characters; the pretty-printed marker expected further down spells out the same forty
  // letters, so the two have to change together.
  r.build.revision = std::string(40, 'b');
  r.build.compiler = {CompilerId::Gcc, "12.2"};
  r.build.abi = {"linux-x86_64", 23, StandardLibrary::Libstdcxx, "glibc"};
  // An entry point holds a path relative to the binary directory and the owning component:
  // "qelEditor" joined with "bin" must name the file bin/qelEditor in editor, with mode 0755.
  r.build.entry_points = {{"editor", {"qelEditor", "editor"}},
                          {"player", {"qelPlayer", "runtime"}}};
  r.binary_directory = "bin";
  r.requirements = {"glibc 2.36", {"libvulkan1"}};
  r.default_components = {"editor"};
  // Installed sizes add up to 1 + 100 for runtime, 5 for tools and 1000 for editor, 1106 in all.
  // The plan and overflow tests both depend on that sum.
  r.components = {
      component("runtime", {},
                {file("bin/qelBuildManifest.json"), file("bin/qelPlayer", 100, 0755)}),
      component("tools", {}, {file("Tools/pack.py", 5)}),
      component("editor", {"tools"}, {file("bin/qelEditor", 1000, 0755)}),
  };
  return r;
}

// Turns the optional error message into plain text, with "ok" standing for success, so valid and
// faulty releases can share one table of expected strings.
std::string check(const ReleaseManifest& r) {
  return failure(validation::validate_release(r)).value_or("ok");
}

TEST(ComponentClosure, OrderRuntimeFirstThenSelectionDepthFirst) {
  // The list order is deliberately not the expected order: runtime comes before its own dependency
  // base, and a before shared and x. An implementation that merely filtered the list would fail
  // the expectations below.
  std::vector<Component> cs = {component("runtime", {"base"}, {}),  component("base", {}, {}),
                               component("a", {"shared", "x"}, {}), component("b", {"shared"}, {}),
                               component("shared", {}, {}),         component("x", {}, {})};
  const auto index = validation::component_index(cs);
  // An error becomes a one-element list holding its message, so the same comparison covers both
  // successful orders and refusals.
  auto ids = [&](const Ids& selection) {
    auto c = validation::closure(index, selection);
    if (!c) return Ids{c.error().message()};
    Ids out;
    for (const Component* p : *c) out.push_back(p->id);
    return out;
  };
  EXPECT_EQ(ids({"runtime"}), (Ids{"base", "runtime"}));
  // Runtime goes first although it was not selected, and base precedes it as its dependency. Then
  // b brings shared before itself; a finds shared already placed, so it adds only x and then a.
  EXPECT_EQ(ids({"b", "a"}), (Ids{"base", "runtime", "shared", "b", "x", "a"}));
  // With a selected first, its dependencies are taken in their listed order, shared then x, and b
  // later adds only itself. Selection order therefore changes the result, which makes it visible
  // in the order of archives in a plan.
  EXPECT_EQ(ids({"a", "b"}), (Ids{"base", "runtime", "shared", "x", "a", "b"}));
  EXPECT_EQ(ids({}), (Ids{"select at least one component"}));
  EXPECT_EQ(ids({"a", "nope"}), (Ids{"unknown component: nope"}));

  cs = {component("a", {}, {})};  // no runtime: reported before the selection
  EXPECT_EQ(validation::closure(validation::component_index(cs), Ids{"zzz"}).error().message(),
            "unknown component: runtime");
  // The runtime here has no dependencies, so its part of the walk succeeds and the cycles are met
  // only through the selection. Each index is built from the current content of cs; the first one
  // is not used again after cs is replaced.
  cs = {component("runtime", {}, {}), component("a", {"b"}, {}), component("b", {"a"}, {}),
        component("s", {"s"}, {})};
  const auto cyclic = validation::component_index(cs);
  // The walk goes b, a, then b again, and the message names the component that was reached a
  // second time while still being visited.
  EXPECT_EQ(validation::closure(cyclic, Ids{"b"}).error().message(), "cyclic dependency: b");
  EXPECT_EQ(validation::closure(cyclic, Ids{"s"}).error().message(), "cyclic dependency: s");
}

TEST(ReleaseManifest, ValidReleaseAndPlan) {
  const ReleaseManifest r = valid_release();
  ASSERT_EQ(check(r), "ok");
  // Only editor is selected; the plan has to add runtime because it is always included and tools
  // because editor depends on it.
  auto plan = r.plan(Ids{"editor"});
  ASSERT_TRUE(plan) << plan.error().display();
  // The compact text pins field order as well as values. Three archives of 10 bytes give
  // download_bytes 30, and the file sizes give installed_bytes 1106.
  EXPECT_EQ(base::record::compact(*plan),
            R"({"release_id":"qel-5.4.0","components":["runtime","tools","editor"],"archives":[)"
            R"({"path":"archives/runtime.zip","size":10,"sha256":")" +
                kDigest +
                R"("},)"
                R"({"path":"archives/tools.zip","size":10,"sha256":")" +
                kDigest +
                R"("},)"
                R"({"path":"archives/editor.zip","size":10,"sha256":")" +
                kDigest +
                R"("}],)"
                R"("download_bytes":30,"installed_bytes":1106})");
  EXPECT_EQ(failure(r.plan(Ids{"editor", "editor"})), "duplicate list item");
  EXPECT_EQ(failure(r.plan(Ids{})), "select at least one component");
  // Both "Editor" and "Alpha" are invalid because of their capitals. The message names Alpha,
  // which was passed last, so the identifiers are checked in sorted order rather than in the order
  // given.
  EXPECT_EQ(failure(r.plan(Ids{"zeta", "Editor", "Alpha"})), "invalid identifier: Alpha");
  EXPECT_EQ(failure(r.plan(Ids{"ghost"})), "unknown component: ghost");
  Ids many;
  // One more than the 128 allowed. None of these ids exists in the release, so the expected
  // message also shows that the count is checked before the ids are looked up.
  for (int i = 0; i < 129; ++i) many.push_back(numbered("c", i));
  EXPECT_EQ(failure(r.plan(many)), "too many items");
  ReleaseManifest bad = r;
  bad.schema_version = 2;  // every plan validates the release first
  EXPECT_EQ(failure(bad.plan(Ids{"editor"})), "unsupported release schema");
}

TEST(ReleaseManifest, SizeTotalsStopAtTwoToThe53Minus1) {
  constexpr std::uint64_t kMax = validation::kMaxSize;
  ReleaseManifest r = valid_release();
  // The tools component contributed 5 of the 1106 bytes, so the other files hold 1101. The new
  // file takes kMax - 1101, which brings the sum to exactly the limit.
  r.components[1].files = {file("Tools/a", kMax - 1106 + 5)};  // installed total exactly kMax
  ASSERT_EQ(check(r), "ok");
  EXPECT_EQ(r.plan(Ids{"editor"})->installed_bytes, kMax);
  // One byte more passes the limit, although the file's own size is still within the range allowed
  // for a single record. The fault therefore comes from the sum.
  r.components[1].files[0].size += 1;
  EXPECT_EQ(check(r), "aggregate package size overflow");
  r = valid_release();
  // Each size is valid alone. Their sum, 2^54 - 2, still fits in 64 bits, so the refusal has to
  // come from comparing with the limit and not from detecting a wrapped integer.
  r.components[1].files = {file("Tools/a", kMax), file("Tools/b", kMax)};
  EXPECT_EQ(check(r), "aggregate package size overflow");
  r = valid_release();
  // Archive sizes are totalled under the same limit as installed files; here the file sizes stay
  // small and only the download side overflows.
  r.components[0].archive.target.size = kMax;
  r.components[1].archive.target.size = kMax;
  EXPECT_EQ(check(r), "aggregate package size overflow");
}

// Each case changes the valid release; the first failing step decides the message.
TEST(ReleaseManifest, StepOrderDecidesTheFault) {
  // The change runs on a fresh valid release. Where a case plants several faults at once, the
  // expected text tells which check runs first, so moving a check in the validator shows up here
  // by name.
  struct Case {
    const char* name;
    std::function<void(ReleaseManifest&)> change;
    std::string expected;
  };
  // The explicit reference return type is essential: a deduced return type would yield a copy of
  // the vector, and the cases would edit that copy while the release stayed valid.
  auto files = [](ReleaseManifest& r, std::size_t c) -> std::vector<FileEntry>& {
    return r.components[c].files;
  };
  const std::vector<Case> cases = {
      {"schema before everything",
       [](ReleaseManifest& r) {
         // Three faults together: schema, release id and empty component list. Only the schema may
         // be reported, since the other fields have no agreed meaning under an unknown schema.
         r.schema_version = 2;
         r.release_id = "Bad";
         r.components.clear();
       },
       "unsupported release schema"},
      {"os baseline of 129 characters",
       [](ReleaseManifest& r) { r.requirements.os_baseline = std::string(129, 'x'); },
       "invalid descriptive string length"},
      {"system dependency of 257",
       [](ReleaseManifest& r) { r.requirements.system_dependencies = {std::string(257, 'x')}; },
       "invalid descriptive string length"},
      {"no components", [](ReleaseManifest& r) { r.components.clear(); },
       "invalid component count"},
      {"default ids in byte order",
       [](ReleaseManifest& r) {
         // Both ids are invalid, one for its exclamation mark and one for its capital. Byte order
         // puts "Alpha" before "zeta!", so Alpha is named although it is listed second.
         r.default_components = {"zeta!", "Alpha"};
       },
       "invalid identifier: Alpha"},
      {"duplicate component id", [](ReleaseManifest& r) { r.components[2].id = "tools"; },
       "duplicate component ID"},
      {"archive path up to case",
       [](ReleaseManifest& r) { r.components[2].archive.target.path = "Archives/TOOLS.zip"; },
       "duplicate archive target"},
      {"dependency identifiers",
       [](ReleaseManifest& r) {
         r.components[2].dependencies = {"tools", "X"};
       },
       "invalid identifier: X"},
      {"empty inventory", [&](ReleaseManifest& r) { files(r, 1).clear(); },
       "invalid file inventory size"},
      {"bad path before bad digest",
       [&](ReleaseManifest& r) {
         // One record with two faults, an unsafe path and a digest that is not 64 hex digits; the
         // path is judged first.
         files(r, 1).push_back({"a/../b", 1, "XX", 0644});
       },
       "unsafe relative path: a/../b"},
      {"bad digest before overlap",
       [&](ReleaseManifest& r) {
         // The path equals Tools/pack.py up to case, so it would also be an overlap. The record's
         // own fields are checked before it is compared with other files.
         files(r, 1).push_back({"tools/PACK.py", 1, "XX", 0644});
       },
       "invalid file inventory record"},
      {"mode 511", [&](ReleaseManifest& r) { files(r, 1).push_back(file("Tools/x", 1, 0777)); },
       "invalid file inventory record"},
      {"size 2^53",
       [&](ReleaseManifest& r) {
         // kMaxSize is itself accepted, as the totals test shows; this is the first value beyond
         // it.
         files(r, 1).push_back(file("Tools/x", validation::kMaxSize + 1));
       },
       "invalid file inventory record"},
      {"installer-owned directory",
       [&](ReleaseManifest& r) { files(r, 1).push_back(file(".QEL-LAUNCHER/x")); },
       "installer-owned path in package"},
      {"installer-owned marker",
       [&](ReleaseManifest& r) { files(r, 1).push_back(file("QELINSTALLATION.JSON")); },
       "installer-owned path in package"},
      {"overlap within one component",
       [&](ReleaseManifest& r) { files(r, 1).push_back(file("Tools/pack.py")); },
       "overlapping file ownership: Tools/pack.py"},
      {"file index before directory index",
       [&](ReleaseManifest& r) {
         // The pair collides twice, as whole paths and as the directories Docs and docs. The
         // overlap has to win, which gives the user the exact file instead of a general directory
         // message.
         files(r, 1).push_back(file("Docs/Read.txt"));
         files(r, 2).push_back(file("docs/READ.txt"));
       },
       "overlapping file ownership: docs/READ.txt"},
      {"directory in two cases",
       [&](ReleaseManifest& r) {
         files(r, 1).push_back(file("Docs/a.txt"));
         files(r, 2).push_back(file("docs/b.txt"));
       },
       "case-colliding directory names"},
      {"deeper directory in two cases",
       [&](ReleaseManifest& r) {
         // The first two files share the spelling a/B, so they agree; the third spells the second
         // level a/b. Every directory level has to be compared, not just the top one.
         files(r, 1).push_back(file("a/B/c/x"));
         files(r, 1).push_back(file("a/B/c/y"));
         files(r, 1).push_back(file("a/b/c/z"));
       },
       "case-colliding directory names"},
      {"file and directory",
       [&](ReleaseManifest& r) {
         // A file named Data and a directory named data cannot coexist where case is ignored, even
         // though the two paths differ as bytes and belong to different components.
         files(r, 1).push_back(file("Data"));
         files(r, 2).push_back(file("data/x.bin"));
       },
       "file/directory path conflict"},
      {"conflict waits for every component",
       [&](ReleaseManifest& r) {
         // The file and directory clash sits in the first component and the bad digest in the
         // last, yet the digest is reported. The clash can only be decided once the records of all
         // components have been read.
         files(r, 0).push_back(file("Data"));
         files(r, 0).push_back(file("data/x.bin"));
         files(r, 2).push_back({"late", 1, "bad", 0644});
       },
       "invalid file inventory record"},
      {"build manifest in another component",
       [&](ReleaseManifest& r) {
         // The manifest is the first file of runtime, so erasing the first element moves ownership
         // to tools without touching the player. The path still exists in the release, but the
         // owner is wrong.
         files(r, 0).erase(files(r, 0).begin());
         files(r, 1).push_back(file("bin/qelBuildManifest.json"));
       },
       "runtime must own build manifest"},
      {"build manifest in another case",
       [&](ReleaseManifest& r) { files(r, 0)[0].path = "bin/qelbuildmanifest.json"; },
       "runtime must own build manifest"},
      {"build manifest mode is free", [&](ReleaseManifest& r) { files(r, 0)[0].mode = 0755; },
       "ok"},
      {"no runtime", [](ReleaseManifest& r) { r.components[0].id = "core"; },
       "runtime must own build manifest"},
      {"entry point with mode 420", [&](ReleaseManifest& r) { files(r, 2)[0].mode = 0644; },
       "entry point is missing from its owning component"},
      {"entry point in another component",
       [](ReleaseManifest& r) { r.build.entry_points["editor"].component = "tools"; },
       "entry point is missing from its owning component"},
      {"entry point path too long once joined",
       [](ReleaseManifest& r) { r.build.entry_points["editor"].path = std::string(1021, 'e'); },
       "invalid path length"},
      {"self dependency", [](ReleaseManifest& r) { r.components[1].dependencies = {"tools"}; },
       "cyclic dependency: tools"},
      {"unknown dependency", [](ReleaseManifest& r) { r.components[1].dependencies = {"ghost"}; },
       "unknown component: ghost"},
      {"too many profiles",
       [](ReleaseManifest& r) {
         // The 33 profiles are also copies with the same id. The count is checked before
         // duplicates, so the message speaks of too many profiles.
         r.profiles.assign(33, InstallationProfile{"p", "P", {"editor"}, {}, {}});
       },
       "too many installation profiles"},
      {"profile name of 161",
       [](ReleaseManifest& r) {
         r.profiles = {{"p", std::string(161, 'n'), {"editor"}, {}, {}}};
       },
       "invalid descriptive string length"},
      {"duplicate profile",
       [](ReleaseManifest& r) {
         r.profiles = {{"p", "P", {"editor"}, {}, {}}, {"p", "Q", {"editor"}, {}, {}}};
       },
       "duplicate installation profile ID"},
      {"profile unknown component",
       [](ReleaseManifest& r) {
         r.profiles = {{"p", "P", {"ghost"}, {}, {}}};
       },
       "unknown component: ghost"},
      {"empty profile components",
       [](ReleaseManifest& r) {
         r.profiles = {{"p", "P", {}, {}, {}}};
       },
       "select at least one component"},
      {"bad profile before empty defaults",
       [](ReleaseManifest& r) {
         // Two faults again: the defaults are empty and the profile repeats editor. Profiles are
         // checked before the default selection, so the repeated item is reported.
         r.default_components.clear();
         r.profiles = {{"p", "P", {"editor", "editor"}, {}, {}}};
       },
       "duplicate list item"},
      {"empty defaults", [](ReleaseManifest& r) { r.default_components.clear(); },
       "select at least one component"},
  };
  // A new release is built for each round, so no case inherits a change from the one before it,
  // and c.name identifies the failing row.
  for (const Case& c : cases) {
    ReleaseManifest r = valid_release();
    c.change(r);
    EXPECT_EQ(check(r), c.expected) << c.name;
  }
}

// Paths of every length around the eight-byte steps of the index's comparison, each
// letter case of every path byte: equal up to ASCII case is an overlap, anything
// else is not.
TEST(ReleaseManifest, FileIndexComparesUpToAsciiCase) {
  const std::string bytes = "AZaz09 +-._Qq";
  // With the six characters of "Tools/" in front, these lengths give paths of 7 to 24 bytes, which
  // crosses the 8 and 16 byte boundaries and reaches 24.
  for (std::size_t length = 1; length <= 18; ++length)
    for (char c : bytes) {
      std::string name(length - 1, 'm');
      name += c;
      std::string upper = name;
      // Only a to z are shifted, by the 32 that separates ASCII cases. Digits and punctuation stay
      // as they are, so for some bytes the two names differ only in the filler, or not at all at
      // length one.
      for (char& b : upper) b = (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : b;
      // An extra letter keeps a space or dot from being the last character of the path, so these
      // bytes are tested inside the name and only the comparison decides the outcome.
      if (name.back() == ' ' || name.back() == '.') name += 'x', upper += 'X';
      ReleaseManifest r = valid_release();
      r.components[1].files = {file("Tools/" + name), file("Tools/" + upper)};
      EXPECT_EQ(check(r), "overlapping file ownership: Tools/" + upper) << name;
      // The second name is the first plus one character. A comparison that stopped at the shorter
      // length would call them equal.
      r.components[1].files = {file("Tools/" + name), file("Tools/" + name + "1")};
      EXPECT_EQ(check(r), "ok") << name;
    }
}

// Thousands of paths that share all but their last bytes, across components: the
// index finds the build manifest and the entry points among them, and of several
// faults the one met first in document order is reported, whatever order the paths
// sort in.
TEST(ReleaseManifest, ThousandsOfPathsWithOneLongStart) {
  const std::string start = "Tools/" + std::string(200, 'q');
  auto tools = [&](std::vector<FileEntry> extra) {
    std::vector<FileEntry> files;
    // The 4000 names differ only after 206 shared characters, so comparing a fixed-length start of
    // each path cannot tell them apart.
    for (int i = 0; i < 4000; ++i) files.push_back(file(start + std::to_string(i)));
    files.insert(files.end(), extra.begin(), extra.end());
    return files;
  };
  // Equal to the path numbered 3000 up to case. In the case with two repeats it is listed before
  // the repeat of number 1, which sorts earlier; the expected message must still name this one.
  const std::string later = "TOOLS/" + std::string(200, 'Q') + "3000";
  const struct {
    const char* what;
    std::vector<FileEntry> tools;
    std::vector<FileEntry> editor;
    std::string expected;
  } cases[] = {
      {"all distinct", tools({}), {}, "ok"},
      {"two repeats, the later in sorted order first",
       tools({file(later), file(start + "1")}),
       {},
       "overlapping file ownership: " + later},
      {"a repeat in a later component",
       tools({}),
       {file(start + "17")},
       "overlapping file ownership: " + start + "17"},
      {"a bad record before the repeat",
       tools({}),
       {file("x", 1, 0600), file(start + "17")},
       "invalid file inventory record"},
      {"the repeat before a bad record",
       tools({}),
       {file(start + "17"), file("x", 1, 0600)},
       "overlapping file ownership: " + start + "17"},
      {"a directory in another case after them",
       tools({}),
       {file("tools/x")},
       "case-colliding directory names"},
      {"a file that is a directory of them",
       tools({}),
       {file("Tools")},
       "file/directory path conflict"},
  };
  for (const auto& c : cases) {
    ReleaseManifest r = valid_release();
    r.components[1].files = c.tools;
    r.components[2].files.insert(r.components[2].files.end(), c.editor.begin(), c.editor.end());
    EXPECT_EQ(check(r), c.expected) << c.what;
  }
  // A refused inventory size comes before the repeats of the components after it.
  ReleaseManifest r = valid_release();
  r.components[1].files = tools({});
  // All 100,001 records are repeats of a path in tools as well as of each other. The oversized
  // inventory is refused before any of those overlaps is reported.
  r.components[2].files.assign(100'001, file(start + "5"));
  EXPECT_EQ(check(r), "invalid file inventory size");
  r.components[2].files.clear();
  EXPECT_EQ(check(r), "invalid file inventory size");
}

// With a component that depends on a missing id and a cycle elsewhere, the walk
// ("runtime", then every id in byte order) meets whichever comes first.
TEST(ReleaseManifest, ClosureOfAllComponentsWalksInByteOrder) {
  // Neither a, b nor c is a default or a dependency of the original components. They are reached
  // only because validation walks every component, not just the default selection.
  ReleaseManifest r = valid_release();
  r.components.push_back(component("a", {"ghost"}, {file("A/a")}));
  r.components.push_back(component("b", {"c"}, {file("B/b")}));
  r.components.push_back(component("c", {"b"}, {file("C/c")}));
  EXPECT_EQ(check(r), "unknown component: ghost");
  // Renaming a to d moves the missing dependency behind b in byte order. The walk now enters b,
  // goes to c and returns to b, so the cycle is found before ghost.
  r.components[3].id = "d";
  r.components[3].archive.target.path = "archives/d.zip";
  EXPECT_EQ(check(r), "cyclic dependency: b");
}

TEST(ReleaseManifest, ProfilePackagesAndWriterOmissions) {
  ReleaseManifest r = valid_release();
  // The parse results are dereferenced directly, so these helpers are only for literals known to
  // be valid ids and versions.
  auto plugin = [](const char* id, const char* version) {
    return ProfilePlugin{*plugin::PluginId::parse(id), *plugin::Version::parse(version)};
  };
  auto content = [](content::ContentKind type, const char* id) {
    return ProfileContent{type, *plugin::PluginId::parse(id), *plugin::Version::parse("1.0.0")};
  };
  // The two plugins differ in version but share an id, and that is already a duplicate: a profile
  // may name one version of a plugin.
  r.profiles = {{"p",
                 "P",
                 {"editor"},
                 {plugin("com.example.a", "1.0.0"), plugin("com.example.a", "2.0.0")},
                 {}}};
  EXPECT_EQ(check(r), "duplicate plugin in installation profile");
  r.profiles[0].plugins.pop_back();
  // Content is identified by kind together with id, so a sample and a template may share an id.
  // The next push repeats both and is refused.
  r.profiles[0].content = {content(content::ContentKind::Sample, "com.example.c"),
                           content(content::ContentKind::Template, "com.example.c")};
  EXPECT_EQ(check(r), "ok");
  r.profiles[0].content.push_back(content(content::ContentKind::Sample, "com.example.c"));
  EXPECT_EQ(check(r), "duplicate content in installation profile");
  // All 65 entries are identical, so they are duplicates too; the count is checked first.
  r.profiles[0].content.assign(65, content(content::ContentKind::Sample, "com.example.c"));
  EXPECT_EQ(check(r), "too many profile packages");

  // Empty lists are left out; a profile name's tab and non-ASCII letter are written
  // as \t and raw UTF-8: these bytes enter a digest.
  InstallationProfile profile{"full", "Full\tEdition \xC3\xA9", {"editor"}, {}, {}};
  // A hex escape swallows every hex digit that follows it. Here an escaped quote comes right after
  // \xA9 and ends it; a letter from a to f in that place would change the byte.
  EXPECT_EQ(base::record::compact(profile),
            "{\"id\":\"full\",\"name\":\"Full\\tEdition \xC3\xA9\",\"components\":[\"editor\"]}");
  profile.plugins = {plugin("com.example.a", "1.2.3-rc.1")};
  EXPECT_EQ(base::record::compact(profile),
            "{\"id\":\"full\",\"name\":\"Full\\tEdition \xC3\xA9\",\"components\":[\"editor\"],"
            "\"plugins\":[{\"id\":\"com.example.a\",\"version\":\"1.2.3-rc.1\"}]}");
  // Clearing also removes the oversized content list left by the check above, so the release is
  // valid again and can be parsed back.
  r.profiles.clear();
  const std::string written = base::record::compact(r);
  EXPECT_EQ(written.find("\"profiles\""), std::string::npos);
  // Shows that nothing is written between the two lists when there are no profiles; the last
  // expectation finds the profiles in exactly that place.
  EXPECT_NE(written.find(R"("default_components":["editor"],"components":[)"), std::string::npos);
  auto back = validation::parse_release(written);
  ASSERT_TRUE(back) << back.error().display();
  // Comparing the rewritten text, not just the parse result, shows that a read followed by a write
  // keeps the bytes.
  EXPECT_EQ(base::record::compact(*back), written);
  r.profiles = {profile};
  EXPECT_NE(
      base::record::compact(r).find(R"("default_components":["editor"],"profiles":[{"id":"full")"),
      std::string::npos);
}

TEST(ReleaseManifest, InventoryLimits) {
  ReleaseManifest r = valid_release();
  auto& files = r.components[1].files;
  files.clear();
  // Fills tools to the exact limit of 100,000 files; the one added afterwards is the first to be
  // refused.
  for (int i = 0; i < 100'000; ++i) files.push_back(file(numbered("Tools/f", i)));
  EXPECT_EQ(check(r), "ok");
  files.push_back(file("Tools/extra"));
  EXPECT_EQ(check(r), "invalid file inventory size");
  // This replaces the vector that files refers to, so files must not be used below this line.
  r = valid_release();
  // Starting at 3 accounts for the three components already there: 3 + 125 makes 128, the highest
  // count accepted. Each new one has its own file because an empty inventory would be refused.
  for (int i = 3; i < 128; ++i)
    r.components.push_back(component(numbered("c", i), {}, {file(numbered("C/", i))}));
  EXPECT_EQ(check(r), "ok");
  r.components.push_back(component("c128", {}, {file("C/128")}));
  EXPECT_EQ(check(r), "invalid component count");
}

TEST(ReleaseManifest, MatchesCatalog) {
  const ReleaseManifest r = valid_release();
  Catalog catalog;
  catalog.channel = Channel::Stable;
  // valid_release sets no platform, architecture or configuration, so the match relies on the
  // model's defaults being Linux, x86_64 and shipping. The target x.json has nothing to do with
  // the release and does not prevent the match.
  CatalogEntry entry{"qel-5.4.0",
                     "5.4.0",
                     Platform::Linux,
                     Architecture::X86_64,
                     Configuration::Shipping,
                     {"x.json", 1, kDigest}};
  EXPECT_TRUE(r.matches_catalog(catalog, entry));
  for (auto change : std::vector<std::function<void(Catalog&, CatalogEntry&)>>{
           [](Catalog&c, CatalogEntry&) { c.channel = Channel::Nightly; },
           [](Catalog&, CatalogEntry&e) { e.version = "5.4.1"; },
           [](Catalog&, CatalogEntry&e) { e.release_id = "qel-5.4.1"; },
           [](Catalog&, CatalogEntry&e) { e.platform = Platform::Windows; },
           [](Catalog&, CatalogEntry&e) { e.architecture = Architecture::Aarch64; },
           [](Catalog&, CatalogEntry&e) { e.configuration = Configuration::Dev; }}) {
    // Both objects are copied for every change, so exactly one field differs each time and a
    // single forgotten comparison makes its own round fail.
    Catalog c = catalog;
    CatalogEntry e = entry;
    change(c, e);
    EXPECT_EQ(failure(r.matches_catalog(c, e)), "release metadata does not match catalog");
  }
}

// ---- installation markers ---------------------------------------------------

InstallationManifest marker(const ReleaseManifest& r, const Target& verified) {
  // Release id, build and binary directory are copied from the release and the components are the
  // full closure of editor, so the marker matches r as long as verified is the target later passed
  // to matches_release.
  return {1,
          InstallationKind::Installation,
          Product::QelEngine,
          "0f8fad5b-d9cb-469f-a165-70867728950e",
          r.release_id,
          verified,
          r.build,
          r.binary_directory,
          {"editor", "runtime", "tools"},
          Provenance::TrustedTuf,
          Ownership::Managed};
}

TEST(InstallationManifest, UuidForms) {
  const ReleaseManifest r = valid_release();
  const Target verified{"releases/qel-5.4.0.json", 1234, kDigest};
  // The two messages separate text that can be read as a UUID but is not in the lowercase
  // hyphenated form, or is zero, from text that cannot be read at all. Braces are readable only
  // around the hyphenated form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "ok"},
      {"00000000-0000-0000-0000-000000000001", "ok"},  // version and variant bits unread
      {"00000000-0000-0000-0000-000000000000", "installation UUID must be canonical and nonzero"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "installation UUID must be canonical and nonzero"},
      {"0f8fad5bd9cb469fa16570867728950e", "installation UUID must be canonical and nonzero"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "installation UUID must be canonical and nonzero"},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
       "installation UUID must be canonical and nonzero"},
      {"not-a-uuid", "invalid installation UUID"},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", "invalid installation UUID"},
      {"0f8fad5b-d9cb-469f-a16570867728950e-", "invalid installation UUID"},
      {"{0f8fad5bd9cb469fa16570867728950e}", "invalid installation UUID"},
      {"", "invalid installation UUID"},
  };
  for (const auto& [id, expected] : cases) {
    InstallationManifest m = marker(r, verified);
    m.installation_id = id;
    EXPECT_EQ(failure(validation::parse_installation(base::record::pretty(m))).value_or("ok"),
              expected)
        << id;
  }
  InstallationManifest m = marker(r, verified);
  // The installation id is broken as well, so the expected message shows that the schema is
  // checked before the UUID.
  m.schema_version = 2;
  m.installation_id = "nope";
  EXPECT_EQ(failure(validation::parse_installation(base::record::compact(m))),
            "unsupported installation schema");
}

TEST(InstallationManifest, ComponentRules) {
  const ReleaseManifest r = valid_release();
  InstallationManifest m = marker(r, {"r.json", 1, kDigest});
  auto parse = [&] {
    return failure(validation::parse_installation(base::record::compact(m))).value_or("ok");
  };
  m.components.clear();
  EXPECT_EQ(parse(), "empty installation component set");
  // None of these ids is in the release. Parsing a marker checks only the list itself; whether the
  // components exist is left to matches_release, which has the release at hand.
  for (int i = 0; i < 128; ++i) m.components.push_back(numbered("c", i));
  EXPECT_EQ(parse(), "ok");
  m.components.push_back("c128");
  EXPECT_EQ(parse(), "too many items");
  // All three are invalid, and the one that sorts first in byte order is reported, as for the
  // lists of a release.
  m.components = {"zeta!", "Beta", "Alpha"};
  EXPECT_EQ(parse(), "invalid identifier: Alpha");
  m.components = {"a", "a"};
  EXPECT_EQ(parse(), "duplicate list item");
}

TEST(InstallationManifest, PrettyMarkerBytesRoundTrip) {
  ReleaseManifest r = valid_release();
  // An empty entry point map is still written, as {}, unlike the empty profile lists that are left
  // out. The expected text below depends on this difference.
  r.build.entry_points.clear();
  r.build.features = {"vulkan"};
  InstallationManifest m = marker(r, {"releases/qel-5.4.0.json", 1234, kDigest});
  m.components = {"runtime"};
  m.provenance = Provenance::ExplicitLocal;
  // Everything inside the raw string is compared byte for byte, including the two-space
  // indentation and the missing newline at the end, so reformatting this literal breaks the test.
  const std::string expected = R"({
  "schema_version": 1,
  "kind": "installation",
  "product": "qel-engine",
  "installation_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "release_id": "qel-5.4.0",
  "release_manifest": {
    "path": "releases/qel-5.4.0.json",
    "size": 1234,
    "sha256": ")" + kDigest + R"("
  },
  "build": {
    "schema_version": 1,
    "kind": "build",
    "product": "qel-engine",
    "build_id": "qel-5.4.0",
    "version": "5.4.0",
    "revision": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "dirty": false,
    "platform": "linux",
    "architecture": "x86_64",
    "configuration": "shipping",
    "compiler": {
      "id": "gcc",
      "version": "12.2"
    },
    "abi": {
      "id": "linux-x86_64",
      "cxx_standard": 23,
      "standard_library": "libstdc++",
      "runtime": "glibc"
    },
    "features": [
      "vulkan"
    ],
    "entry_points": {}
  },
  "binary_directory": "bin",
  "components": [
    "runtime"
  ],
  "provenance": "explicit-local",
  "ownership": "managed"
})";
  EXPECT_EQ(base::record::pretty(m), expected);
  auto back = validation::parse_installation(expected);
  ASSERT_TRUE(back) << back.error().display();
  // Equality of the whole object also covers fields whose text would look right but be read back
  // into the wrong member.
  EXPECT_EQ(*back, m);
}

TEST(InstallationManifest, MatchesRelease) {
  const ReleaseManifest r = valid_release();
  const Target verified{"releases/qel-5.4.0.json", 1234, kDigest};
  const InstallationManifest good = marker(r, verified);
  EXPECT_TRUE(good.matches_release(r, verified));
  InstallationManifest m = good;
  // The same set as the good marker in a different order.
  m.components = {"tools", "runtime", "editor"};  // order ignored
  EXPECT_TRUE(m.matches_release(r, verified));
  struct Case {
    std::function<void(InstallationManifest&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](InstallationManifest& x) { x.release_manifest.sha256.back() = 'b'; },
       "installation metadata does not match verified release"},
      {[](InstallationManifest& x) { x.release_manifest.size = 1235; },
       "installation metadata does not match verified release"},
      {[](InstallationManifest& x) { x.release_id = "qel-5.4.1"; },
       "installation metadata does not match verified release"},
      {[](InstallationManifest& x) { x.build.dirty = true; },
       "installation metadata does not match verified release"},
      {[](InstallationManifest& x) { x.binary_directory = "Bin"; },
       "installation metadata does not match verified release"},
      {[](InstallationManifest& x) {
         // Editor depends on tools, so the closure of this list has three components while the
         // marker names two.
         x.components = {"editor", "runtime"};
       },
       "installation component closure incomplete"},
      {[](InstallationManifest& x) {
         x.components = {"runtime"};
         // Runtime alone would be a complete closure, so the unknown id is the only fault in this
         // marker.
         x.components.push_back("ghost");
       },
       "unknown component: ghost"},
  };
  for (const Case& c : cases) {
    InstallationManifest x = good;
    c.change(x);
    EXPECT_EQ(failure(x.matches_release(r, verified)), c.expected);
  }
}

}  // namespace
}  // namespace qel::distribution::model
