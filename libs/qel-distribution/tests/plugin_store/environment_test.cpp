// Explicit local plugin environments on real directories: the index, discovery and
// the check of a lock's resolution, module files hashed.
#include "qel/distribution/plugin_store/environment.hpp"
#include "qel/distribution/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/base/digest.hpp"
#include "support.hpp"

// Artifacts are described by designated initializers naming only what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qel::distribution::plugin::local {
namespace {

namespace fs = std::filesystem;
using testing::display;
using testing::TempDir;
using testing::write_file;

// The literal is split because a hex escape takes in every hex digit that follows it: unsplit, the
// E of ELF would join the 7f.
constexpr const char* kModule = "\x7f" "ELF module\n";

// Nothing is escaped. RootRules relies on this to pass JSON escapes through, so a caller must not
// give a root that holds a bare quote or backslash.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string index_json(const std::vector<std::string>& roots) {
  std::string out = R"({"schema_version": 1, "kind": "plugin-environment", "roots": [)";
  for (std::size_t i = 0; i < roots.size(); ++i) out += (i ? ", " : "") + quoted(roots[i]);
  return out + "]}";
}

// Tests name only the fields that differ. Designated initializers must follow the order of
// declaration, so reordering these fields breaks the calls that set several of them.
struct ArtifactFiles {
  std::string id = "acme.tools.render";
  std::string version = "1.2.0";
  std::string manifest_version;  // empty: the same
  std::string art = "render-1.2.0";
  std::size_t pad = 0;           // trailing blanks of the descriptor
  bool mount = false;            // a resource mount "Resources"
};

// A separate manifest_version makes the manifest disagree with the descriptor about the version,
// while the size and hash in the descriptor still fit, since write_artifact computes them from
// this same text.
std::string manifest_json(const ArtifactFiles& a) {
  return R"({"schema_version": 1, "kind": "plugin-manifest", "id": ")" + a.id + R"(", "version": ")" +
         (a.manifest_version.empty() ? a.version : a.manifest_version) +
         R"(", "publisher": "acme.tools", "display_name": "Render", "description": "Test plugin.", )"
         R"("category": "tools", "license": "MIT", "engine_api": {"min_inclusive": "5.0.0", "max_exclusive": "6.0.0"}, )"
         R"("platforms": ["linux"], "architectures": ["x86_64"], )"
         R"("modules": [{"id": "main", "build_target": "Main", "hosts": ["runtime"]}])" +
         std::string(a.mount ? R"(, "resources": [{"id": "res", "source": "Resources"}])" : "") + "}";
}

// Writes an artifact directory: descriptor, manifest and module file; returns the
// descriptor's bytes.
std::string write_artifact(const fs::path& dir, const ArtifactFiles& a) {
  fs::create_directories(dir / "bin");
  const std::string manifest = manifest_json(a);
  write_file(dir / "plugin.json", manifest);
  write_file(dir / "bin" / "libmain.so", kModule);
  if (a.mount) fs::create_directories(dir / "Resources");
  const std::string module = kModule;
  // The size and hash come from the very bytes written above, so a fresh artifact is consistent.
  // JSON has no octal numbers, so the modes are decimal: 493 is 0755, and 420 for the resource is
  // 0644.
  std::string inventory = R"([{"path": "bin/libmain.so", "size": )" +
                          std::to_string(module.size()) + R"(, "sha256": ")" +
                          base::sha256_hex(module) + R"(", "mode": 493})";
  // A mount has to appear consistently in the manifest, the descriptor's resources, this inventory
  // and on disk.
  if (a.mount)
    inventory += R"(, {"path": "Resources/a.txt", "size": 1, "sha256": ")" + base::sha256_hex("a") +
                 R"(", "mode": 420})";
  inventory += "]";
  // The padding goes after the closing brace, where JSON allows blanks, so it enlarges the file
  // without changing what it says. The archive entry is only described: no payload.zip is written.
  const std::string descriptor =
      R"({"schema_version": 1, "kind": "plugin-artifact", "plugin": ")" + a.id +
      R"(", "version": ")" + a.version + R"(", "package": ")" + a.id + R"(-linux", "artifact": ")" +
      a.art + R"(", "plugin_manifest": {"path": "plugin.json", "size": )" +
      std::to_string(manifest.size()) + R"(, "sha256": ")" + base::sha256_hex(manifest) +
      R"("}, "source_revision": "0123456789abcdef0123456789abcdef01234567", "plugin_build": "build-1", )"
      R"("native": {"engine_build": "qel-5.4.0-linux", "abi": "linux-x86_64-libstdcxx", "platform": "linux", )"
      R"("architecture": "x86_64", "configuration": "shipping"}, "dependencies": [], )"
      R"("modules": [{"id": "main", "path": "bin/libmain.so"}], "resources": )" +
      std::string(a.mount ? R"([{"id": "res", "source": "Resources"}])" : "[]") +
      R"(, "archive": {"format": "zip", "target": {"path": "payload.zip", "size": 10, "sha256": ")" +
      std::string(64, 'a') + R"("}}, "inventory": )" + inventory + "}" + std::string(a.pad, ' ');
  write_file(dir / "qelPluginArtifact.json", descriptor);
  if (a.mount) write_file(dir / "Resources" / "a.txt", "a");
  return descriptor;
}

distribution::model::BuildManifest build() { return distribution::testing::build_manifest(); }

// Members are initialized in the order of declaration, and each path here needs the one before it.
// The root is made canonical so that expected paths compare equal to resolved ones even if the
// temporary directory is reached through a link. The index does not exist until roots() is called.
struct Env {
  TempDir temp;
  fs::path root = fs::canonical(temp.path());
  fs::path index = root / "env" / "index.json";
  Env() { fs::create_directories(root / "env"); }
  // Replaces the whole index, so a test can call it repeatedly and discover again in the same
  // environment.
  void roots(const std::vector<std::string>& list) { write_file(index, index_json(list)); }
};

TEST(PluginEnvironmentIndex, RootRules) {
  const std::string bad_root = "invalid distribution metadata: invalid or duplicate plugin environment root";
  const std::string bad_count = "invalid distribution metadata: invalid plugin environment schema version or root count";
  // 1,024 roots are the most that is accepted; the copy with one more is refused for its count.
  std::vector<std::string> many(1024);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "r" + std::to_string(i);
  std::vector<std::string> too_many = many;
  too_many.push_back("r-extra");
  // These 8,192 bytes are accepted while 4,097 ASCII letters are refused, which shows that the
  // length limit counts characters and not bytes.
  std::string long_accented;  // 4,096 characters of two bytes each
  for (int i = 0; i < 4096; ++i) long_accented += "\xC3\xA9";
  struct Row {
    std::string bytes;
    std::string display;
  };
  // The tab and the delete character are written as JSON escapes, so the text parses and it is the
  // root rule that refuses the decoded character. The last row breaks the root length rule as
  // well, yet it gets the metadata size error, so that limit is applied first.
  const std::vector<Row> rows = {
      {index_json({}), "(success)"},
      {index_json({std::string(4096, 'a')}), "(success)"},
      {index_json({long_accented}), "(success)"},
      {index_json({std::string(4097, 'a')}), bad_root},
      {index_json(many), "(success)"},
      {index_json(too_many), bad_count},
      {index_json({"a\\tb"}), bad_root},
      {index_json({"a\\u007fb"}), bad_root},
      {index_json({""}), bad_root},
      {index_json({"plugins/a", "plugins/a"}), bad_root},
      {index_json({"/opt/plugins/\xC3\xA9t\xC3\xA9"}), "(success)"},
      {R"({"schema_version": 2, "kind": "plugin-environment", "roots": []})", bad_count},
      {R"({"schema_version": 1, "kind": "plugin-lock", "roots": []})",
       "distribution JSON: unknown variant `plugin-lock`, expected `plugin-environment`"},
      {index_json({std::string(1'048'576, 'a')}), "invalid distribution metadata: metadata size limit exceeded"},
  };
  // Some rows are very long, so a failure shows only their first 80 bytes.
  for (const Row& row : rows) EXPECT_EQ(display(parse_plugin_environment(row.bytes)), row.display) << row.bytes.substr(0, 80);
}

// The output is compared byte for byte: two-space indentation, an empty list kept on one line, and
// a final newline. Any change of layout fails here.
TEST(PluginEnvironmentIndex, WrittenForm) {
  PluginEnvironmentIndex index;
  index.schema_version = 1;
  EXPECT_EQ(environment_json(index), "{\n  \"schema_version\": 1,\n  \"kind\": \"plugin-environment\",\n  \"roots\": []\n}\n");
  index.roots = {"/a", "b/c"};
  const std::string text = environment_json(index);
  EXPECT_EQ(text,
            "{\n  \"schema_version\": 1,\n  \"kind\": \"plugin-environment\",\n  \"roots\": [\n    \"/a\",\n"
            "    \"b/c\"\n  ]\n}\n");
  // What is written must also be readable again, with the roots in the same order.
  EXPECT_EQ(parse_plugin_environment(text).value().roots, index.roots);
}

TEST(LocalPluginDiscovery, RootsResolveAgainstTheRealIndexDirectory) {
  Env e;
  write_artifact(e.root / "env", {});  // the index's own directory is an artifact
  write_artifact(e.root / "env" / "ui", {.id = "acme.tools.ui", .art = "ui-1.0.0"});
  // An absolute root may hold non-ASCII characters; RefusedRoots shows that a relative one may
  // not.
  write_artifact(e.root / "abs-\xC3\xA9", {.id = "acme.tools.core", .art = "core-1.0.0"});
  e.roots({".", "ui", (e.root / "abs-\xC3\xA9").string()});
  // Reached through a link from elsewhere: "." is still the real directory.
  fs::create_directories(e.root / "elsewhere");
  // The directory of the link holds nothing but the link. If roots were resolved against it, "."
  // and "ui" would find no artifact.
  fs::create_symlink(e.index, e.root / "elsewhere" / "index.json");
  auto registry = LocalPluginRegistry::discover(e.root / "elsewhere" / "index.json");
  ASSERT_TRUE(registry) << registry.error().display();
  ASSERT_EQ(registry->artifacts.size(), 3u);
  // The registry is keyed by artifact ID, not by plugin ID.
  const LocalArtifact& render = registry->artifacts.at("render-1.2.0");
  EXPECT_EQ(render.directory, e.root / "env");
  const std::string descriptor = testing::read_file(e.root / "env" / "qelPluginArtifact.json");
  // The recorded hash and size describe the descriptor file itself. lock_for copies both into a
  // lock, and validation compares them.
  EXPECT_EQ(render.sha256, base::sha256_hex(descriptor));
  EXPECT_EQ(render.size, descriptor.size());
  EXPECT_EQ(registry->artifacts.at("ui-1.0.0").directory, e.root / "env" / "ui");
  EXPECT_EQ(registry->artifacts.at("core-1.0.0").directory, e.root / "abs-\xC3\xA9");

  // An index without roots is valid and gives an empty registry, not an error.
  e.roots({});
  EXPECT_TRUE(LocalPluginRegistry::discover(e.index).value().artifacts.empty());
}

TEST(LocalPluginDiscovery, RefusedRoots) {
  Env e;
  write_artifact(e.root / "env" / "a", {});
  write_artifact(e.root / "env" / "b", {});  // the same artifact id
  write_artifact(e.root / "env" / "c", {.id = "acme.tools.other", .art = "other-1.0.0"});
  // The target is a good artifact directory, so the link itself is the only reason to refuse this
  // root.
  fs::create_directory_symlink(e.root / "env" / "c", e.root / "env" / "c-link");
  // The versions differ only in build metadata, which still counts as a mismatch of identity.
  write_artifact(e.root / "env" / "mismatch", {.manifest_version = "1.2.0+other", .art = "mismatch-1.0.0"});
  const std::string invalid = "invalid distribution metadata: ";
  struct Row {
    std::vector<std::string> roots;
    std::string display;
  };
  // The third row names one directory by a relative and an absolute path, and is caught as the
  // same physical directory before its repeated artifact ID is reported. The fourth has two real
  // directories with the same ID. The last root is a regular file.
  const std::vector<Row> rows = {
      {{"./a"}, invalid + "unsafe relative path: ./a"},
      {{"\xC3\xA9t\xC3\xA9/a"}, invalid + "unsafe relative path: \xC3\xA9t\xC3\xA9/a"},
      {{"a", (e.root / "env" / "a").string()}, invalid + "duplicate physical plugin artifact directory"},
      {{"a", "b"}, invalid + "artifact ID render-1.2.0 occurs in several explicit roots"},
      {{"c-link"}, invalid + "unexpected local plugin path type: " + (e.root / "env" / "c-link").string()},
      {{"mismatch"}, invalid + "artifact and authored plugin identity do not match"},
      {{"a/bin/libmain.so"}, invalid + "unexpected local plugin path type: " + (e.root / "env" / "a" / "bin" / "libmain.so").string()},
  };
  for (const Row& row : rows) {
    e.roots(row.roots);
    EXPECT_EQ(display(LocalPluginRegistry::discover(e.index)), row.display) << row.roots.front();
  }
  // Through a link the roots would be reached only after crossing it.
  e.roots({(e.root / "env" / "c-link" / "bin").string()});
  // The error names the link and not the bin directory below it, so the parents of a root are
  // checked as well as its last component.
  EXPECT_EQ(display(LocalPluginRegistry::discover(e.index)),
            invalid + "plugin path crosses a link or non-directory: " + (e.root / "env" / "c-link").string());
  // An absent root or index is an I/O error, unlike the rule violations above, which are reported
  // as invalid metadata.
  e.roots({"missing"});
  auto missing = LocalPluginRegistry::discover(e.index);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DistributionError::Kind::Io);
  auto no_index = LocalPluginRegistry::discover(e.root / "env" / "absent.json");
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().kind(), DistributionError::Kind::Io);
}

TEST(LocalPluginDiscovery, ManifestBytesAreCheckedBeforeTheyAreParsed) {
  Env e;
  write_artifact(e.root / "env" / "a", {});
  // The new content is both the wrong bytes and invalid JSON. Getting the integrity error instead
  // of a JSON error proves the order of the two checks.
  write_file(e.root / "env" / "a" / "plugin.json", "not json at all");
  e.roots({"a"});
  EXPECT_EQ(display(LocalPluginRegistry::discover(e.index)), "target integrity check failed: plugin.json");
}

TEST(LocalPluginDiscovery, AggregateMetadataBudget) {
  // Four artifacts whose descriptors and manifests total exactly 64 MiB, then one byte more.
  for (std::size_t extra : {0u, 1u}) {
    Env e;
    std::vector<std::string> roots;
    std::uint64_t used = 0;
    // The first pass writes the artifacts without padding, only to measure how many bytes their
    // descriptors and manifests take. The index is not part of this sum.
    for (int i = 0; i < 4; ++i) {
      ArtifactFiles a{.id = "acme.tools.big" + std::to_string(i), .art = "big-" + std::to_string(i)};
      used += write_artifact(e.root / "env" / a.art, a).size() + manifest_json(a).size();
      roots.push_back(a.art);
    }
    const std::uint64_t total = kDiscoveryBudget + extra;
    // Integer division may leave a remainder, which the last artifact takes. With 10 bytes to
    // spread, each would be 2, and the last would get 10 - 3 * 2 = 4, so the total is met exactly.
    const std::uint64_t each = (total - used) / 4;
    for (int i = 0; i < 4; ++i) {
      // The same IDs and directories as in the first pass, so the padded files replace the
      // measured ones. Any other difference would make the sum wrong.
      ArtifactFiles a{.id = "acme.tools.big" + std::to_string(i), .art = "big-" + std::to_string(i)};
      a.pad = i == 3 ? total - used - 3 * each : each;
      write_artifact(e.root / "env" / a.art, a);
    }
    e.roots(roots);
    auto registry = LocalPluginRegistry::discover(e.index);
    // The budget is inclusive: a total equal to it passes, and a single byte more is refused.
    if (extra == 0) {
      ASSERT_TRUE(registry) << registry.error().display();
      EXPECT_EQ(registry->artifacts.size(), 4u);
    } else {
      EXPECT_EQ(display(registry),
                "invalid distribution metadata: plugin discovery metadata exceeds its aggregate size limit");
    }
  }
}

// A lock whose only resolution selects the discovered artifact "render-1.2.0".
PluginLock lock_for(const LocalArtifact& local, Provenance mode = Provenance::ExplicitLocal) {
  // Everything that validation compares is copied from the discovered artifact, so the lock
  // matches until a test changes a field. The target path does not name the real directory, and
  // the lock still validates.
  PluginResolution r;
  r.native = local.artifact.native;
  r.plugins = {LockedPlugin{local.artifact.plugin, local.artifact.version, {}}};
  LockedArtifact a{local.artifact.plugin, local.artifact.package, local.artifact.artifact,
                   distribution::model::Target{"local/qelPluginArtifact.json", local.size, local.sha256},
                   PluginProvenance{mode, std::nullopt}};
  // Only a selection from a repository names one; a local selection leaves the field unset.
  if (mode == Provenance::TrustedTuf) a.provenance.repository = std::string(64, 'a');
  r.artifacts = {a};
  PluginLock lock;
  lock.requirements_sha256 = std::string(64, '0');
  lock.resolutions = {r};
  return lock;
}

TEST(LocalPluginValidation, Outcomes) {
  Env e;
  write_artifact(e.root / "env" / "a", {.mount = true});
  e.roots({"a"});
  auto registry = LocalPluginRegistry::discover(e.index);
  ASSERT_TRUE(registry) << registry.error().display();
  const LocalArtifact& local = registry->artifacts.at("render-1.2.0");
  // The faulty locks below are copies of this one with a single change each, so each error has one
  // cause.
  const PluginLock good = lock_for(local);

  auto valid = registry->validate_resolution(good, build());
  ASSERT_TRUE(valid) << valid.error().display();
  // The result points into the lock and the registry instead of copying from them, so both must
  // outlive it.
  EXPECT_EQ(valid->resolution, &good.resolutions[0]);
  ASSERT_EQ(valid->artifacts.size(), 1u);
  EXPECT_EQ(valid->artifacts[0], &local);

  // Only the build ID changes, and that alone is enough for the lock's resolution not to apply.
  auto other_build = build();
  other_build.build_id = "qel-5.5.0-linux";
  EXPECT_EQ(display(registry->validate_resolution(good, other_build)),
            "invalid distribution metadata: lock has no resolution for the selected Engine build");

  // The hash, the version and the package are each altered alone. All three give the same
  // integrity error, which names the artifact and not a file.
  PluginLock digest = good;
  digest.resolutions[0].artifacts[0].manifest.sha256 = std::string(64, 'f');
  PluginLock version = good;
  version.resolutions[0].plugins[0].version = Version::parse("1.2.0+other").value();
  PluginLock package = good;
  package.resolutions[0].artifacts[0].package = "acme.tools.other-linux";
  for (const PluginLock* lock : {&digest, &version, &package}) {
    auto checked = registry->validate_resolution(*lock, build());
    EXPECT_EQ(display(checked), "target integrity check failed: render-1.2.0");
  }
  // Matching files do not make a repository selection local.
  auto trusted = registry->validate_resolution(lock_for(local, Provenance::TrustedTuf), build());
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error().kind(), DistributionError::Kind::Trust);
  EXPECT_EQ(trusted.error().display(),
            "TUF verification failed: artifact render-1.2.0 needs an explicitly trusted local environment "
            "or a verified managed installation");

  PluginLock missing = good;
  missing.resolutions[0].artifacts[0].artifact = "absent-1.0.0";
  EXPECT_EQ(display(registry->validate_resolution(missing, build())),
            "invalid distribution metadata: missing locked artifact absent-1.0.0 for acme.tools.render; "
            "restore it into an explicit local environment");
  // The artifact still belongs to acme.tools.render, but the list of selected plugins now names
  // another one.
  PluginLock ownerless = good;
  ownerless.resolutions[0].plugins[0].id = PluginId::parse("acme.tools.other").value();
  EXPECT_EQ(display(registry->validate_resolution(ownerless, build())),
            "invalid distribution metadata: artifact has no selected owning plugin");

  // The module file changes after discovery: same size other bytes, then other size,
  // then a link to a copy of the right bytes.
  const fs::path module = e.root / "env" / "a" / "bin" / "libmain.so";
  std::string altered = kModule;
  // Only one byte changes and the length stays the same, so comparing sizes would not notice it;
  // the hash must be computed.
  altered[1] = 'X';
  write_file(module, altered);
  EXPECT_EQ(display(registry->validate_resolution(good, build())), "target integrity check failed: bin/libmain.so");
  write_file(module, std::string(kModule) + "more");
  EXPECT_EQ(display(registry->validate_resolution(good, build())), "target integrity check failed: bin/libmain.so");
  write_file(e.root / "copy.so", kModule);
  fs::remove(module);
  // The link leads to the right bytes, so a check of content alone would pass. It is refused for
  // its path type.
  fs::create_symlink(e.root / "copy.so", module);
  EXPECT_EQ(display(registry->validate_resolution(good, build())),
            "invalid distribution metadata: unexpected local plugin path type: " + module.string());
  fs::remove(module);
  write_file(module, kModule);
  // The same registry accepts the restored file, so module files are read again at each validation
  // and no earlier result is kept. This also ensures that the next failure comes from the mount
  // alone.
  ASSERT_TRUE(registry->validate_resolution(good, build()));

  // A resource mount must stay a real directory.
  fs::rename(e.root / "env" / "a" / "Resources", e.root / "Resources-real");
  // The linked directory is the original one with its file intact, so only the link can cause the
  // refusal.
  fs::create_directory_symlink(e.root / "Resources-real", e.root / "env" / "a" / "Resources");
  EXPECT_EQ(display(registry->validate_resolution(good, build())),
            "invalid distribution metadata: unexpected local plugin path type: " +
                (e.root / "env" / "a" / "Resources").string());

  // An empty registry misses the first locked artifact.
  e.roots({});
  // This makes a new registry from the emptied index. The lock itself is still good, so the error
  // can come only from the absent artifact.
  auto empty = LocalPluginRegistry::discover(e.index);
  ASSERT_TRUE(empty);
  EXPECT_EQ(display(empty->validate_resolution(good, build())),
            "invalid distribution metadata: missing locked artifact render-1.2.0 for acme.tools.render; "
            "restore it into an explicit local environment");
}

}  // namespace
}  // namespace qel::distribution::plugin::local
