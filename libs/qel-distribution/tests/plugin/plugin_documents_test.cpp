// Plugin manifests, artifacts, requirements and locks: the cross-checks against an
// engine build, the size bounds, and the written bytes of requirements and locks.
#include <gtest/gtest.h>
#include "qel/base/record.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <optional>
#include <string>
#include <vector>

#include "invalid_message.hpp"
#include "long_start_paths.hpp"
#include "plugin_id.hpp"
#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/plugin/artifact.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin/manifest.hpp"
#include "qel/distribution/plugin/requirements.hpp"

namespace qel::distribution::plugin {
namespace {

using distribution::model::Architecture;
using distribution::model::BuildManifest;
using distribution::model::Configuration;
using distribution::model::Platform;
using test_support::failure;
using test_support::id;

// Unwraps a result that a test expects to succeed. On an error it records a failure that does not
// stop the test and returns a default T, so T must be default constructible and the lines after it
// still run.
template <class T>
T ok(Result<T> result) {
  EXPECT_TRUE(result) << result.error().display();
  return result ? std::move(*result) : T{};
}

// Has the length of a SHA-256 digest in hex, which is enough where a document only needs a
// well-formed digest.
const std::string kHash(64, 'a');

// The engine build that the other fixtures are matched against. Its build id, ABI id, platform,
// architecture and configuration recur in artifact_json and in NativeCompatibilityBuild, so a
// change here must be made there too.
BuildManifest build() {
  return ok(validation::parse_build(
      R"({"schema_version":1,"kind":"build","product":"qel-engine","build_id":"qel-5.4.0-linux",)"
      R"("version":"5.4.0","revision":"0123456789abcdef0123456789abcdef01234567","dirty":false,)"
      R"("platform":"linux","architecture":"x86_64","configuration":"shipping",)"
      R"("compiler":{"id":"gcc","version":"12"},"abi":{"id":"linux-abi","cxx_standard":23,)"
      R"("standard_library":"libstdc++","runtime":"glibc"},"features":[],"entry_points":{}})"));
}

// Accepts engine versions from 5.0.0 up to but not including 6.0.0, so build()'s 5.4.0 lies
// inside. It declares two modules while artifact_json supplies only render, which is allowed.
PluginManifest manifest() {
  return ok(parse_plugin_manifest(
      R"({"schema_version":1,"kind":"plugin-manifest","id":"acme.tools.render","version":"1.0.0",)"
      R"("publisher":"acme.tools","display_name":"Render","description":"Renders.","category":"rendering",)"
      R"("license":"MIT","engine_api":{"min_inclusive":"5.0.0","max_exclusive":"6.0.0"},)"
      R"("platforms":["linux"],"architectures":["x86_64"],)"
      R"("modules":[{"id":"render","build_target":"Render","hosts":["runtime"]},)"
      R"({"id":"tools","build_target":"Tools","hosts":["tool"]}],)"
      R"("resources":[{"id":"shaders","source":"Shaders"}]})"));
}

// Builds an artifact document for the given version. The tail goes in after two existing inventory
// entries, so a tail that is not empty must start with a comma. JSON has no octal numbers: mode
// 493 is 0755 and mode 420 is 0644. The path of the render module must stay in the inventory.
std::string artifact_json(std::string_view version, std::string_view inventory_tail = "") {
  return R"({"schema_version":1,"kind":"plugin-artifact","plugin":"acme.tools.render","version":")" +
         std::string(version) +
         R"(","package":"render-linux","artifact":"render-1","plugin_manifest":{"path":"plugin.json","size":1,)"
         R"("sha256":")" +
         kHash +
         R"("},"source_revision":"0123456789abcdef0123456789abcdef01234567",)"
         R"("plugin_build":"b1","native":{"engine_build":"qel-5.4.0-linux","abi":"linux-abi","platform":"linux",)"
         R"("architecture":"x86_64","configuration":"shipping"},"dependencies":[],)"
         R"("modules":[{"id":"render","path":"bin/render.so"}],"resources":[{"id":"shaders","source":"Shaders"}],)"
         R"("archive":{"format":"zip","target":{"path":"payload.zip","size":1,"sha256":")" +
         kHash +
         R"("}},)"
         R"("inventory":[["bin/render.so",1,")" +
         kHash + R"(",493],["Shaders/a.glsl",1,")" + kHash + R"(",420])" +
         std::string(inventory_tail) + "]}";
}

TEST(PluginManifestBuild, PlatformArchitectureThenVersion) {
  const PluginManifest m = manifest();
  BuildManifest b = build();
  EXPECT_EQ(failure(m.check_build(b)), std::nullopt);
  // Debug differs from the fixture's shipping configuration, yet the manifest still accepts the
  // build.
  b.configuration = Configuration::Debug;
  EXPECT_EQ(failure(m.check_build(b)),
            std::nullopt);  // the configuration is the artifact's concern

  const std::string unsupported = "plugin does not support Engine API or target";
  // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
  // its own type and the braced list could not be deduced. The two versions sit at the edges of
  // the range: 6.0.0 is the excluded upper bound and 4.9.9 lies just under the lower one.
  for (auto change : {+[](BuildManifest& x) { x.platform = Platform::Windows; },
                      +[](BuildManifest& x) { x.architecture = Architecture::Aarch64; },
                      +[](BuildManifest& x) { x.version = "6.0.0"; },
                      +[](BuildManifest& x) { x.version = "4.9.9"; }}) {
    // A fresh build for each change, so that every refusal has a single cause.
    BuildManifest other = build();
    change(other);
    EXPECT_EQ(failure(m.check_build(other)), unsupported);
  }
  // The platform is judged before the version text is read.
  BuildManifest odd = build();
  // The build now has two faults, a version that does not parse and a platform that is not
  // supported, and the message shows which is met first.
  odd.version = "5.x";
  odd.platform = Platform::Macos;
  EXPECT_EQ(failure(m.check_build(odd)), unsupported);
  odd.platform = Platform::Linux;
  // With the platform put right, the version's own parse error must come through unchanged. The
  // expected text is taken from the parser, so this test does not fix its wording.
  EXPECT_EQ(failure(m.check_build(odd)), Version::parse("5.x").error().message());
}

TEST(PluginArtifactCompatibility, OrderOfTheChecks) {
  const PluginManifest m = manifest();
  const PluginArtifact a = ok(parse_plugin_artifact(artifact_json("1.0.0")));
  EXPECT_EQ(failure(a.check_compatibility(m, build())), std::nullopt);

  // Build metadata counts, and the identity is checked before any build check.
  BuildManifest elsewhere = build();
  // Serves two checks: one where the identity is wrong as well, and one further down where the
  // platform is the first fault met.
  elsewhere.platform = Platform::Windows;
  // Build metadata does not affect precedence in semantic versioning, but here 1.0.0+build.2 is
  // not the manifest's 1.0.0.
  const PluginArtifact rebuilt = ok(parse_plugin_artifact(artifact_json("1.0.0+build.2")));
  EXPECT_EQ(failure(rebuilt.check_compatibility(m, elsewhere)),
            "artifact belongs to a different plugin or logical version");
  PluginArtifact other_plugin = a;
  other_plugin.plugin = *PluginId::parse("acme.tools.other");
  EXPECT_EQ(failure(other_plugin.check_compatibility(m, build())),
            "artifact belongs to a different plugin or logical version");

  // A Windows build also breaks the artifact's own native target, which is Linux. The manifest's
  // message shows that its check runs before the native one.
  EXPECT_EQ(failure(a.check_compatibility(m, elsewhere)),
            "plugin does not support Engine API or target");
  // The manifest says nothing about the ABI, so this build passes its check and is stopped by the
  // native comparison.
  BuildManifest other_abi = build();
  other_abi.abi.id = "other-abi";
  EXPECT_EQ(failure(a.check_compatibility(m, other_abi)),
            "native plugin artifact does not match Engine build, ABI and target");

  // Carries two faults at once. The module is reported first, and the mount only after the extra
  // module is taken off again.
  PluginArtifact undeclared = a;
  undeclared.modules.push_back({"physics", "bin/render.so"});
  // The id shaders is declared, but with the source Shaders. A mount has to match the declaration
  // in both id and source.
  undeclared.resources.push_back({"shaders", "Other"});
  EXPECT_EQ(failure(undeclared.check_compatibility(m, build())),
            "artifact supplies undeclared module physics");
  undeclared.modules.pop_back();
  EXPECT_EQ(failure(undeclared.check_compatibility(m, build())),
            "artifact supplies undeclared resource mount shaders");
  // Declared but not supplied is fine.
  PluginArtifact partial = a;
  partial.modules.clear();
  partial.resources.clear();
  EXPECT_EQ(failure(partial.check_compatibility(m, build())), std::nullopt);
}

TEST(NativeCompatibilityBuild, EveryFieldMustMatch) {
  const BuildManifest b = build();
  // Agrees with build() field by field, so each change below introduces exactly one difference.
  const NativeCompatibility native{"qel-5.4.0-linux", "linux-abi", Platform::Linux,
                                   Architecture::X86_64, Configuration::Shipping};
  EXPECT_EQ(failure(native.check_build(b)), std::nullopt);
  // The ABI row differs in the case of one letter only, which shows that the ids are compared
  // exactly.
  for (auto change : {+[](NativeCompatibility& n) { n.engine_build = "qel-5.4.1-linux"; },
                      +[](NativeCompatibility& n) { n.abi = "Linux-abi"; },
                      +[](NativeCompatibility& n) { n.platform = Platform::Windows; },
                      +[](NativeCompatibility& n) { n.architecture = Architecture::Aarch64; },
                      +[](NativeCompatibility& n) { n.configuration = Configuration::Dev; }}) {
    NativeCompatibility other = native;
    change(other);
    EXPECT_EQ(failure(other.check_build(b)),
              "native plugin artifact does not match Engine build, ABI and target");
  }
  // Both names break the identifier rule, so the first message shows that the engine build is
  // judged before the ABI. The next line mends the first name to reach the second.
  EXPECT_EQ(failure(NativeCompatibility{"Bad", "Worse"}.validate()), "invalid identifier: Bad");
  EXPECT_EQ(failure(NativeCompatibility{"good", "Worse"}.validate()), "invalid identifier: Worse");
}

TEST(PluginArtifactBounds, CapAndInventorySize) {
  const std::string valid = artifact_json("1.0.0");
  // JSON allows white space after the value, so the padding changes the length and nothing else.
  // The text is exactly at the cap here, and one more space puts it over.
  std::string at_cap = valid + std::string(cap::plugin_artifact - valid.size(), ' ');
  EXPECT_TRUE(parse_plugin_artifact(at_cap));
  at_cap += ' ';
  EXPECT_EQ(failure(parse_plugin_artifact(at_cap)), "metadata size limit exceeded");

  std::string entries;
  // The fixture already lists two files, so 65,534 more make 65,536, the largest count accepted.
  // An entry takes up to 85 bytes, which gives a text of over five million bytes. The size cap
  // must stay above that, or the count would no longer be the limit under test.
  for (int i = 0; i < 65'534; ++i)
    entries += R"(,["f/)" + std::to_string(i) + R"(",0,")" + kHash + R"(",420])";
  EXPECT_TRUE(parse_plugin_artifact(artifact_json("1.0.0", entries)));  // 65,536 entries
  // Entry number 65,537 is well formed and its path is new, so only the count can be at fault.
  entries += R"(,["g",0,")" + kHash + R"(",420])";
  EXPECT_EQ(failure(parse_plugin_artifact(artifact_json("1.0.0", entries))),
            "invalid file inventory size");
}

// Thousands of paths that share all but their last bytes: the module and the mount
// are found among them, and of several faults the one met first in document order is
// reported, whatever order the paths sort in.
TEST(PluginArtifactBounds, ThousandsOfPathsWithOneLongStart) {
  // Writes one inventory entry with its leading comma, in the form that artifact_json expects of a
  // tail.
  auto entry = [](const std::string& path, int mode) {
    return R"(,[")" + path + R"(",0,")" + kHash + R"(",)" + std::to_string(mode) + "]";
  };
  // The helper builds the paths and the cases, while the callbacks and strings give it this
  // document's entry syntax and error messages. The messages here do not name the path, so the
  // callbacks ignore their argument.
  auto paths = test_support::long_start_paths({
      .directory = "Shaders",
      .entry = entry,
      .repeated = [](const std::string&) { return "reserved path or overlapping file ownership"; },
      .bad_mode = [](const std::string&) { return "invalid inventory record"; },
      .case_colliding_directory = "case-colliding directory names",
      .file_over_directory = "file/directory path conflict",
  });
  // The fixture holds bin/render.so. A path that differs from it only in case counts as the same
  // file, even with thousands of other paths in the list.
  paths.cases.push_back({"the module's file in another case", entry("BIN/render.so", 420),
                         "reserved path or overlapping file ownership"});
  for (const auto& c : paths.cases) {
    // Every case shares the long list and differs only in what follows it, so the fault lies at
    // the end of the document or between its tail and an earlier entry.
    auto parsed = parse_plugin_artifact(artifact_json("1.0.0", paths.entries + c.tail));
    EXPECT_EQ(parsed ? "ok" : parsed.error().message(), c.expected) << c.what;
  }
}

TEST(PluginArtifactRecords, ProvenanceWrittenWithoutAbsentRepository) {
  const auto provenance = ok<PluginProvenance>(
      base::decode::decode<PluginProvenance>(R"({"mode":"explicit-local"})", 99));
  // A repository that is not set is left out of the written form instead of being written as null.
  EXPECT_EQ(base::record::compact(provenance), R"({"mode":"explicit-local"})");
  EXPECT_EQ(base::record::compact(PluginProvenance{Provenance::TrustedTuf, "ab"}),
            R"({"mode":"trusted-tuf","repository":"ab"})");
  // Absent and null are not the same on reading: a missing repository is accepted, while an
  // explicit null is refused as a value of the wrong type.
  EXPECT_EQ(
      base::decode::decode<PluginProvenance>(R"({"mode":"trusted-tuf","repository":null})", 99)
          .error()
          .message(),
      "invalid type: unit value, expected a string");
  // A record may also be given as an array of its fields in order, so an empty array fails on its
  // length and not on its type.
  EXPECT_EQ(base::decode::decode<PluginProvenance>("[]", 99).error().message(),
            "invalid length 0, expected struct PluginProvenance with 2 elements");
  // The first five elements are valid for the five fields, which leaves the sixth as the only
  // fault.
  EXPECT_EQ(base::decode::decode<NativeCompatibility>(R"(["a","b","linux","x86_64","debug",1])", 99)
                .error()
                .message(),
            "invalid length 6, expected fewer elements in array");
}

// ---- requirements --------------------------------------------------------------

std::string requirements(std::string_view plugins, std::string_view capabilities,
                         std::string_view manifests) {
  // The arguments are the insides of the three arrays, items already quoted and separated by
  // commas. An empty argument gives an empty array.
  return R"({"schema_version":1,"kind":"plugin-requirements","plugins":[)" + std::string(plugins) +
         R"(],"required_capabilities":[)" + std::string(capabilities) + R"(],"local_manifests":[)" +
         std::string(manifests) + "]}";
}

// Makes n quoted items separated by commas, numbered from 0: joined(2, "m/", ".json") gives
// "m/0.json","m/1.json". A count of 0 gives an empty string.
std::string joined(int n, const std::string& prefix, const std::string& suffix = "") {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + ("\"" + prefix + std::to_string(i) + suffix + "\"");
  return out;
}

TEST(PluginRequirements, ListBounds) {
  // Two lists are filled to 256 together, so the limit applies to each list and not to their sum.
  // The checks below then take one list at a time to 257.
  EXPECT_TRUE(parse_plugin_requirements(
      requirements("", joined(256, "acme.c"), joined(256, "m/", ".json"))));
  EXPECT_EQ(failure(parse_plugin_requirements(requirements("", joined(257, "acme.c"), ""))),
            "invalid list size");
  EXPECT_EQ(failure(parse_plugin_requirements(requirements("", "", joined(257, "m/", ".json")))),
            "invalid list size");
  std::string plugins;
  for (int i = 0; i < 257; ++i) {
    // Plugin entries are objects, so joined() cannot make them. An empty version object sets no
    // bounds.
    plugins.append(i ? "," : "").append(R"({"plugin":"acme.p.n)").append(std::to_string(i));
    plugins.append(R"(","version":{},"mode":"required"})");
  }
  EXPECT_EQ(failure(parse_plugin_requirements(requirements(plugins, "", ""))), "invalid list size");
}

TEST(PluginRequirements, WritersAndRoundTrip) {
  const ProjectPluginRequirements empty;
  // Fixes the exact bytes, because a lock is bound to a digest of them: a change of indentation or
  // key order would make existing locks stale.
  EXPECT_EQ(
      base::record::pretty(empty),
      "{\n  \"schema_version\": 1,\n  \"kind\": \"plugin-requirements\",\n  \"plugins\": [],\n"
      "  \"required_capabilities\": [],\n  \"local_manifests\": []\n}");
  EXPECT_EQ(
      base::record::compact(empty),
      R"({"schema_version":1,"kind":"plugin-requirements","plugins":[],"required_capabilities":[],)"
      R"("local_manifests":[]})");

  // The mode comes before the plugin here on purpose. The writer must put the keys in its own
  // order, plugin, version, mode and scope, and must leave out the upper version bound that was
  // not given.
  const std::string compact = requirements(
      R"({"mode":"optional","plugin":"acme.a.b","version":{"min_inclusive":"1.0.0"},"scope":{"hosts":["tool"]}})",
      R"("acme.render")", R"("plugins/x.json")");
  const auto read = ok(parse_plugin_requirements(compact));
  const std::string pretty = base::record::pretty(read);
  EXPECT_EQ(
      pretty,
      "{\n  \"schema_version\": 1,\n  \"kind\": \"plugin-requirements\",\n  \"plugins\": [\n    {\n"
      "      \"plugin\": \"acme.a.b\",\n      \"version\": {\n        \"min_inclusive\": "
      "\"1.0.0\"\n      },\n"
      "      \"mode\": \"optional\",\n      \"scope\": {\n        \"hosts\": [\n          "
      "\"tool\"\n        ]\n"
      "      }\n    }\n  ],\n  \"required_capabilities\": [\n    \"acme.render\"\n  ],\n"
      "  \"local_manifests\": [\n    \"plugins/x.json\"\n  ]\n}");
  // Reading the pretty form and writing it again must give the same bytes.
  EXPECT_EQ(base::record::pretty(ok(parse_plugin_requirements(pretty))), pretty);
}

// ---- locks ------------------------------------------------------------------------

NativeCompatibility native(int n) {
  // Only the build id depends on n, as in build-1 for 1, so resolutions made with different
  // numbers are for different engine builds.
  return {"build-" + std::to_string(n), "abi", Platform::Linux, Architecture::X86_64,
          Configuration::Shipping};
}

// One name serves as both names of the artifact and as part of its document path: a-pkg gives
// a/a-pkg.json. The provenance is explicit-local, which goes without a repository.
LockedArtifact artifact(std::string_view plugin, std::string name) {
  return {id(plugin),
          name,
          name,
          {"a/" + name + ".json", 1, kHash},
          {Provenance::ExplicitLocal, std::nullopt}};
}

// Builds a valid lock for the given requirements bytes, which are only hashed and not parsed.
// Plugin a requires b, a has one artifact and b has two. The tests that remove artifacts rely on
// b's two being last.
PluginLock lock_for(std::string_view requirements_bytes) {
  PluginLock lock;
  lock.requirements_sha256 = base::sha256_hex(requirements_bytes);
  PluginResolution resolution{native(0), {}, {}};
  resolution.plugins = {{id("acme.tools.a"), *Version::parse("1.0.0"), {id("acme.tools.b")}},
                        {id("acme.tools.b"), *Version::parse("2.0.0-rc.1"), {}}};
  resolution.artifacts = {artifact("acme.tools.a", "a-pkg"), artifact("acme.tools.b", "b-pkg"),
                          artifact("acme.tools.b", "b-extra")};
  lock.resolutions = {resolution};
  return lock;
}

TEST(PluginLockFreshness, BoundToTheExactBytes) {
  const std::string bytes = base::record::pretty(ProjectPluginRequirements{});
  EXPECT_EQ(base::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const PluginLock lock = lock_for(bytes);
  EXPECT_EQ(failure(lock.check_requirements(bytes)), std::nullopt);
  // One added line end is enough to make the lock stale.
  EXPECT_EQ(failure(lock.check_requirements(bytes + "\n")), "stale plugin lockfile");
  // The compact form holds the same requirements in other bytes, so it is stale too: the digest
  // covers the text and not its meaning.
  EXPECT_EQ(failure(lock.check_requirements(base::record::compact(ProjectPluginRequirements{}))),
            "stale plugin lockfile");
  // The digest of this text does not match either. A JSON error in place of the stale message
  // shows that the text is parsed before the digests are compared.
  const auto unparsable = lock.check_requirements("{");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().display(),
            "distribution JSON: EOF while parsing an object at line 1 column 1");
}

TEST(PluginLockWriting, DeterministicAndReadBack) {
  const PluginLock lock = lock_for("{}");
  const auto bytes = lock.to_json();
  ASSERT_TRUE(bytes) << bytes.error().display();
  // Writing the same lock twice must give identical bytes.
  EXPECT_EQ(lock.to_json(), bytes);
  EXPECT_EQ(ok(parse_plugin_lock(*bytes)), lock);
  EXPECT_TRUE(bytes->starts_with(
      "{\n  \"schema_version\": 1,\n  \"kind\": \"plugin-lock\",\n  \"requirements_sha256\": \""));
  // Version and requires must follow each other directly at this depth, and the empty list stays
  // on one line. The pre-release version picks out plugin b's entry.
  EXPECT_NE(bytes->find("\n          \"version\": \"2.0.0-rc.1\",\n          \"requires\": []\n"),
            std::string::npos);
  EXPECT_FALSE(bytes->ends_with("\n"));

  PluginLock empty = lock;
  // Writing validates first, so a lock without a resolution yields an error and no bytes.
  empty.resolutions.clear();
  EXPECT_EQ(failure(empty.to_json()), "invalid list size");
  PluginLock unowned = lock;
  // Two removals are needed. The first takes b-extra, which still leaves b with b-pkg; only the
  // second leaves b with no artifact at all.
  unowned.resolutions[0].artifacts.pop_back();
  unowned.resolutions[0].artifacts.pop_back();
  EXPECT_EQ(failure(unowned.to_json()), "selected plugin has no package artifact");
}

TEST(PluginLockBounds, ResolutionsPluginsAndArtifacts) {
  PluginLock lock = lock_for("{}");
  // lock_for supplies one resolution and the loop adds 31, which makes 32, the most allowed. These
  // have no plugins, which is valid. The next one added is the 33rd.
  for (int i = 1; i < 32; ++i) lock.resolutions.push_back({native(i), {}, {}});
  EXPECT_EQ(failure(lock.to_json()), std::nullopt);
  lock.resolutions.push_back({native(32), {}, {}});
  EXPECT_EQ(failure(lock.to_json()), "invalid list size");

  PluginResolution many{native(0), {}, {}};
  // Gives 256 plugins one artifact each, so that no plugin lacks a package.
  for (int i = 0; i < 256; ++i) {
    many.plugins.push_back({id("acme.p.n" + std::to_string(i)), {}, {}});
    many.artifacts.push_back(artifact("acme.p.n" + std::to_string(i), "x" + std::to_string(i)));
  }
  // Adds 768 more to reach 1,024 artifacts. They all go to the first plugin, so the plugin count
  // stays at its own limit of 256.
  for (int i = 256; i < 1024; ++i)
    many.artifacts.push_back(artifact("acme.p.n0", "x" + std::to_string(i)));
  EXPECT_EQ(failure(validate_resolution(many)), std::nullopt);
  // Works on a copy, so that the plugin limit below is tested with the artifact list still at a
  // permitted size.
  PluginResolution too_many_artifacts = many;
  too_many_artifacts.artifacts.push_back(artifact("acme.p.n0", "extra"));
  EXPECT_EQ(failure(validate_resolution(too_many_artifacts)), "invalid list size");
  // This 257th plugin has no artifact either. The size message shows that the list lengths are
  // checked before ownership.
  many.plugins.push_back({id("acme.p.extra"), {}, {}});
  EXPECT_EQ(failure(validate_resolution(many)), "invalid list size");
}

TEST(PluginLockResolution, ChainInAnyOrder) {
  PluginResolution chain{native(0), {}, {}};
  // The chain runs from a to b to c but is listed as c, a, b, so dependencies need not come in any
  // particular order.
  chain.plugins = {{id("acme.t.c"), {}, {}},
                   {id("acme.t.a"), {}, {id("acme.t.b")}},
                   {id("acme.t.b"), {}, {id("acme.t.c")}}};
  chain.artifacts = {artifact("acme.t.a", "a"), artifact("acme.t.b", "b"),
                     artifact("acme.t.c", "c")};
  EXPECT_EQ(failure(validate_resolution(chain)), std::nullopt);
  // The order is now b, a, c. The edits below use these positions: index 0 is b and index 1 is a.
  std::swap(chain.plugins[0], chain.plugins[2]);
  EXPECT_EQ(failure(validate_resolution(chain)), std::nullopt);
  // The member has a trailing underscore because requires is a C++20 keyword; the JSON key has
  // none. Naming c twice is refused although c itself is present.
  chain.plugins[0].requires_ = {id("acme.t.c"), id("acme.t.c")};
  EXPECT_EQ(failure(validate_resolution(chain)), "duplicate list item");
  // Clears the repeated requirement, so that the second copy of a is the only fault left.
  chain.plugins[0].requires_ = {};
  chain.plugins.push_back(chain.plugins[1]);
  EXPECT_EQ(failure(validate_resolution(chain)), "duplicate list item");
}

}  // namespace
}  // namespace qel::distribution::plugin
