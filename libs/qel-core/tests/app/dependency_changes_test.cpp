// Dependency changes on a real project directory, a real package store and the signed
// repositories of the generator's "package-store" scenario (the plugins
// "acme.store.core" 1.0.0 and "acme.store.render" 1.2.0, which needs core; in
// "repo-changed" render is signed again as another artifact).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "content_fixture.hpp"
#include "file_checks.hpp"
#include "python_check.hpp"
#include "qel/core/app/dependency_changes.hpp"
#include "qel/core/project/lease.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "seams.hpp"

namespace qel::core::testing {
namespace {

using distribution::plugin::DependencyMode;
using distribution::testing::mode_of;
using distribution::plugin::PluginDependency;
using distribution::plugin::PluginId;
using distribution::plugin::Version;
using distribution::plugin::VersionRange;
using project::ProjectError;
using project_dependencies::DependencyChange;
using project_dependencies::DependencyPlan;

constexpr std::string_view kCore = "acme.store.core";
constexpr std::string_view kRender = "acme.store.render";
constexpr std::string_view kProjectId = "5a1d3c2e-7b4f-4e8a-9c6d-2f1e0b9a8c77";
// Expected wherever an approval does not fit the plan computed now: a mistyped approval, another
// change, a project altered since the preview, or another signed artifact.
constexpr std::string_view kChanged = "The project or signed resolution changed. Review the dependency plan again.";

// Sets the inclusive lower and exclusive upper bound and leaves the other two parts absent. With
// "1.0.0" and "2.0.0", version 1.2.0 fits and 2.0.0 does not. Malformed version text throws from
// value().
VersionRange range(std::string_view min, std::string_view max) {
  return {std::nullopt, Version::parse(min).value(), Version::parse(max).value(), std::nullopt};
}
// The default range admits both core 1.0.0 and render 1.2.0, so most tests need to name just the
// plugin.
DependencyChange set(std::string_view id, std::string_view min = "1.0.0", std::string_view max = "2.0.0") {
  return {DependencyChange::Set{PluginId::parse(id).value(), range(min, max)}};
}
DependencyChange remove(std::string_view id) { return {DependencyChange::Remove{PluginId::parse(id).value()}}; }

// Builds the manifest text byte by byte, with `extra` placed just before the closing brace. Tests
// compare the rewritten file against this function's result, and the comment line inside it shows
// whether text that an edit does not concern survives.
std::string manifest_text(std::string_view extra = "", std::string_view engine = "5, 4, 0") {
  return "Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{\"" + std::string(kProjectId) +
         "\"}\n  unsigned_int32 %EngineVersion{" + std::string(engine) + "}\n  // kept as written\n" +
         "  string %Name{\"Changes\"}\n" + std::string(extra) + "}\n";
}

// True for empty text as well, so callers check the length themselves.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
// A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits.
bool is_approval(std::string_view text) { return text.size() == 64 && lower_hex(text); }
// "RuntimeConfigs/PluginRequirements-<random UUID, lower case>.json".
bool is_generated_reference(std::string_view text) {
  constexpr std::string_view prefix = "RuntimeConfigs/PluginRequirements-";
  if (!text.starts_with(prefix) || !text.ends_with(".json")) return false;
  // Five is the length of ".json". The subtraction cannot wrap: the prefix ends in a dash, which
  // does not occur in ".json", so prefix and suffix cannot overlap in a text that passed the check
  // above.
  const std::string_view uuid = text.substr(prefix.size(), text.size() - prefix.size() - 5);
  // The length is tested first, which keeps the two indexed reads in bounds. Position 14 holds the
  // UUID's version digit, 4 for a random one, and position 19 its variant, one of 8, 9, a or b.
  if (uuid.size() != 36 || uuid[14] != '4' || std::string_view("89ab").find(uuid[19]) == std::string_view::npos)
    return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Dashes at these places split the 36 characters into groups of 8, 4, 4, 4 and 12.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !lower_hex(uuid.substr(i, 1))) return false;
  }
  return true;
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// Every entry below a directory, links not followed: its bytes (or "->target" for a
// link, "/" for a directory) and its mode.
using Tree = std::map<std::string, std::pair<std::string, unsigned>>;
// A missing root gives an empty tree, so a directory can be compared before it exists. The map
// sorts by name, which makes two snapshots comparable whatever order the directory is walked in.
// Times are not recorded: rewriting a file with the same bytes and mode goes unnoticed.
Tree snapshot(const fs::path& root) {
  Tree tree;
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // Links must be tested first, because is_directory follows them and would report a link to a
    // folder as a folder.
    if (entry.is_symlink())
      tree[name] = {"->" + fs::read_symlink(entry.path()).string(), 0};
    else if (entry.is_directory())
      tree[name] = {"/", mode_of(entry.path())};
    else
      tree[name] = {read_file(entry.path()), mode_of(entry.path())};
  }
  return tree;
}

// Counts at any depth. A root that does not exist yet counts as zero, which is the state of the
// store and the indexes before the first apply.
std::size_t count_files(const fs::path& root, std::string_view extension) {
  if (!fs::exists(root)) return 0;
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().extension() == extension) ++n;
  return n;
}

// A project at "projects/p" beside a ContentWorld's application and engine build.
struct ChangeWorld : ContentWorld {
  // Uses the temporary directory of the base class, which is constructed before this member. The
  // project lies outside the data and cache directories, so a snapshot of one says nothing about
  // the others.
  fs::path project_dir = dir / "projects" / "p";
  // Optional because it is opened in the constructor body; it stays open for the life of the
  // world.
  std::optional<distribution::TrustedProvider> repo;

  ChangeWorld() {
    fs::create_directories(project_dir);
    repo.emplace(open("repo-1"));
  }

  // The trust directory carries the repository's name, so "repo-changed" can be opened while
  // "repo-1" still holds its own state. Both are opened with the same root file.
  distribution::TrustedProvider open(std::string_view repository) const {
    const fs::path scenario = distribution::testing::scenario("package-store");
    auto opened = distribution::TrustedProvider::open(scenario / repository, scenario / "root.json",
                                                      dir / ("trust-" + std::string(repository)));
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }

  fs::path manifest_file() const { return project_dir / "qelProject"; }
  void write_project(std::string_view extra = "", std::string_view engine = "5, 4, 0") const {
    write_file(manifest_file(), manifest_text(extra, engine));
  }
  // Reads the file on each call, so a test sees the manifest as the last apply left it.
  project::ProjectManifest manifest() const {
    auto read = project::read(manifest_file());
    EXPECT_TRUE(read) << read.error().display();
    return *read;
  }

  // Without an approval the call is a preview; with one, even an empty one, it is an apply. The
  // manifest is read afresh from disk, and a null provider stands for the world's own repository.
  project::Result<DependencyPlan> run(const DependencyChange& change, std::optional<std::string_view> approval = {},
                                      const distribution::TrustedProvider* provider = nullptr) const {
    return run_with(manifest(), change, approval, provider);
  }
  // Takes the manifest from the caller, so a test can pass one that differs from the file on disk.
  project::Result<DependencyPlan> run_with(const project::ProjectManifest& m, const DependencyChange& change,
                                           std::optional<std::string_view> approval = {},
                                           const distribution::TrustedProvider* provider = nullptr) const {
    return project_dependencies::apply_dependency_change(*app, m, binary_dir, change, provider ? *provider : *repo, approval);
  }
  // Preview, then apply with the preview's approval.
  DependencyPlan apply(const DependencyChange& change) const {
    auto preview = run(change);
    EXPECT_TRUE(preview) << preview.error().display();
    // The approval is passed as a view into preview, which outlives the call. The change is
    // planned a second time here, and the apply succeeds because nothing altered the files or the
    // repository in between.
    auto applied = run(change, preview->approval);
    EXPECT_TRUE(applied) << applied.error().display();
    return *applied;
  }

  // Counts the store's inventory records, which the tests use as the number of packages held.
  std::size_t store_objects() const { return count_files(data() / "package-store" / "inventory", ".json"); }
  std::size_t indexes() const { return count_files(data() / "plugin-environments", ".json"); }
};

// The SHA-256 of the framed strings, computed by Python from the files ("-": absent).
std::string python_digest(const std::vector<std::string>& files) {
  // An absent string adds the single byte 0; a present one adds the byte 1, its length as eight
  // little-endian bytes, and then its bytes. A file holding "abc" thus feeds 1 + 8 + 3 = 12 bytes
  // to the hash.
  std::string command =
      "python3 -c 'import hashlib,sys\n"
      "h=hashlib.sha256()\n"
      "for a in sys.argv[1:]:\n"
      "  if a==\"-\": h.update(b\"\\x00\")\n"
      "  else:\n"
      "    d=open(a,\"rb\").read(); h.update(b\"\\x01\"+len(d).to_bytes(8,\"little\")+d)\n"
      "print(h.hexdigest())'";
  for (const auto& f : files) command += " '" + f + "'";
  return command_output(command);
}

// Joins the ids in the order given, so comparing the result checks the order of the plugins as
// well as their names.
std::string plugin_ids(const std::vector<distribution::plugin::LockedPlugin>& plugins) {
  std::string ids;
  for (const auto& p : plugins) ids += (ids.empty() ? "" : ",") + p.id.text();
  return ids;
}

// ---- the whole workflow --------------------------------------------------------

TEST(DependencyChanges, PreviewWritesNothingAndApplySwitchesToANewGenerationOfDocuments) {
  ChangeWorld w;
  w.write_project();
  // Kept because the apply rewrites the manifest, while the digest check at the end needs the
  // bytes that the first approval covered.
  const std::string original = read_file(w.manifest_file());
  const Tree before_preview = snapshot(w.project_dir);

  // No requirements and no legacy files: the requirements start empty.
  auto preview = w.run(set(kCore));
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_TRUE(is_approval(preview->approval)) << preview->approval;
  EXPECT_TRUE(preview->before.empty());
  ASSERT_EQ(preview->requirements.size(), 1u);
  EXPECT_EQ(preview->requirements[0],
            (PluginDependency{PluginId::parse(kCore).value(), range("1.0.0", "2.0.0"), DependencyMode::Required, {}}));
  EXPECT_EQ(plugin_ids(preview->packages.plugins), kCore);
  EXPECT_GT(preview->packages.download_bytes, 0u);
  EXPECT_EQ(preview->index, std::nullopt);
  const std::string json = project_dependencies::to_json(*preview);
  // The text is compared from its start, so the order of the leading keys is part of what is
  // checked; the empty "before" is written as a list and not left out.
  EXPECT_TRUE(json.starts_with("{\"approval\":\"" + preview->approval + "\",\"before\":[],\"requirements\":[{"))
      << json;
  EXPECT_NE(json.find(",\"packages\":{\"fingerprint\":\"" + preview->packages.fingerprint + "\""), std::string::npos);
  EXPECT_TRUE(json.ends_with(",\"index\":null}")) << json;
  // Nothing written: not the project, not the store, not the cache, not an index.
  EXPECT_EQ(snapshot(w.project_dir), before_preview);
  EXPECT_EQ(w.store_objects(), 0u);
  EXPECT_EQ(w.cached_archives(), 0u);
  EXPECT_EQ(w.indexes(), 0u);

  auto applied = w.run(set(kCore), preview->approval);
  ASSERT_TRUE(applied) << applied.error().display();
  // The apply computes its plan anew and reports the same approval, so the digest does not depend
  // on whether the call is a preview.
  EXPECT_EQ(applied->approval, preview->approval);
  ASSERT_TRUE(applied->index);
  EXPECT_TRUE(fs::is_regular_file(*applied->index));
  EXPECT_EQ(w.store_objects(), 1u);

  // The manifest gained the field; every other byte is as it was.
  const project::ProjectManifest first = w.manifest();
  ASSERT_TRUE(first.plugin_requirements);
  EXPECT_TRUE(is_generated_reference(*first.plugin_requirements)) << *first.plugin_requirements;
  const std::string rewritten = read_file(w.manifest_file());
  // Calling the fixture function with the new field as `extra` yields the expected file exactly: a
  // blank line and the field are inserted before the closing brace, and the rest is unchanged.
  EXPECT_EQ(rewritten, manifest_text("\n  string %PluginRequirements{\"" + *first.plugin_requirements + "\"}\n"));
  const fs::path document = w.project_dir / *first.plugin_requirements;
  // The suffix is appended to the whole name, giving "….json.lock", and does not replace the
  // extension.
  const fs::path lock = document.string() + ".lock";
  // Compared byte by byte: two-space indentation, no line break at the end, and no "scope" key for
  // an entry without a scope.
  EXPECT_EQ(read_file(document),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"kind\": \"plugin-requirements\",\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"plugin\": \"acme.store.core\",\n"
            "      \"version\": {\n"
            "        \"min_inclusive\": \"1.0.0\",\n"
            "        \"max_exclusive\": \"2.0.0\"\n"
            "      },\n"
            "      \"mode\": \"required\"\n"
            "    }\n"
            "  ],\n"
            "  \"required_capabilities\": [],\n"
            "  \"local_manifests\": []\n"
            "}");
  auto parsed_lock = distribution::plugin::parse_plugin_lock(read_file(lock));
  ASSERT_TRUE(parsed_lock) << parsed_lock.error().display();
  // Ties the two files together: the lock is checked against the exact text of the requirements
  // document it was written with.
  EXPECT_TRUE(parsed_lock->check_requirements(read_file(document)));
  // The fingerprint in the plan is the SHA-256 of the lock file, so it can be recomputed from
  // disk.
  EXPECT_EQ(base::sha256_hex(read_file(lock)), applied->packages.fingerprint);
  // The rewritten manifest is checked too, since it is replaced in the same apply as the two new
  // documents.
  for (const fs::path& p : {w.manifest_file(), document, lock}) EXPECT_EQ(mode_of(p), 0600u) << p;
  // No temporary file stays behind.
  for (const auto& entry : fs::recursive_directory_iterator(w.project_dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();

  // The same approval again: the project is no longer what it approved.
  auto twice = w.run(set(kCore), preview->approval);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), ProjectError::Kind::Invalid);
  EXPECT_EQ(twice.error().display(), kChanged);

  // A second change: "before" is the first lock's resolution, the manifest names a
  // third pair, and the first pair stays byte for byte.
  const std::string first_document = read_file(document);
  // Read before the second change, to show later that it adds a new pair of files and does not
  // edit the first.
  const std::string first_lock = read_file(lock);
  const DependencyPlan second = w.apply(set(kRender));
  EXPECT_EQ(plugin_ids(second.before), kCore);
  ASSERT_EQ(second.requirements.size(), 2u);
  EXPECT_EQ(second.requirements[1].plugin.text(), kRender);
  // Core comes first and render, which needs it, after it.
  EXPECT_EQ(plugin_ids(second.packages.plugins), std::string(kCore) + "," + std::string(kRender));
  const project::ProjectManifest next = w.manifest();
  ASSERT_TRUE(next.plugin_requirements);
  EXPECT_NE(*next.plugin_requirements, *first.plugin_requirements);
  EXPECT_TRUE(is_generated_reference(*next.plugin_requirements));
  EXPECT_EQ(read_file(document), first_document);
  EXPECT_EQ(read_file(lock), first_lock);
  // Core is already in the store, so the second apply adds one object and not two.
  EXPECT_EQ(w.store_objects(), 2u);
  EXPECT_NE(*second.index, *applied->index);

  // The first approval, framed and hashed independently: the manifest as it was, no
  // requirements, no lock, the first lock's bytes (still on disk).
  if (!have_python3()) GTEST_SKIP() << kNoPython;
  // The manifest on disk has been rewritten twice by now, so the bytes from the start are put in a
  // file of their own for Python to hash.
  write_file(w.dir / "original-manifest", original);
  // The order is fixed: manifest, current requirements, current lock, new lock. The two middle
  // ones were absent at the first preview, hence the dashes.
  EXPECT_EQ(preview->approval, python_digest({(w.dir / "original-manifest").string(), "-", "-", lock.string()}));
}

TEST(DependencyChanges, OnlyTheExactApprovalApplies) {
  ChangeWorld w;
  w.write_project();
  auto preview = w.run(set(kCore));
  ASSERT_TRUE(preview) << preview.error().display();
  std::string upper = preview->approval;
  // The cast matters: toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Tree before = snapshot(w.project_dir);
  // The comparison is exact. The same digits in upper case and a trailing space are refused, and
  // an empty approval counts as a wrong one and does not turn the call into a preview.
  for (const std::string& approval : {upper, std::string(), std::string(64, '0'), preview->approval + " "}) {
    auto refused = w.run(set(kCore), approval);
    ASSERT_FALSE(refused) << approval;
    EXPECT_EQ(refused.error().kind(), ProjectError::Kind::Invalid);
    EXPECT_EQ(refused.error().display(), kChanged) << approval;
  }
  // Another change previewed is another plan.
  auto other = w.run(set(kCore, "1.0.0", "1.5.0"), preview->approval);
  // Core 1.0.0 satisfies the narrower range as well, but the requirements themselves differ, so
  // the approval given for the wider range does not carry over.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), kChanged);
  EXPECT_EQ(snapshot(w.project_dir), before);
  EXPECT_EQ(w.store_objects(), 0u);
  EXPECT_EQ(w.cached_archives(), 0u);
}

TEST(DependencyChanges, ANewSignedArtifactBetweenPreviewAndApplyIsRefused) {
  ChangeWorld w;
  w.write_project();
  auto preview = w.run(set(kRender));
  ASSERT_TRUE(preview) << preview.error().display();
  const distribution::TrustedProvider changed = w.open("repo-changed");
  // The second provider serves render as another artifact under the same id, so the lock computed
  // now differs from the approved one although the project did not change.
  auto applied = w.run(set(kRender), preview->approval, &changed);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), kChanged);
  // Equal to the fixture's plain text, so no requirements field was added.
  EXPECT_EQ(read_file(w.manifest_file()), manifest_text());
}

// A project with a generation already: its preview writes nothing anywhere, and a
// "remove" switches to a generation without the plugin, leaving the older ones be.
TEST(DependencyChanges, ARemoveIsPreviewedAndAppliedLikeASet) {
  ChangeWorld w;
  w.write_project();
  w.apply(set(kCore));
  // Both plugins become direct requirements this way. After render is removed, core stays because
  // it is required in its own right.
  w.apply(set(kRender));
  const project::ProjectManifest old = w.manifest();
  const Tree project = snapshot(w.project_dir);
  // The data and cache directories are recorded as well as the project, because an apply writes to
  // them and a preview must not.
  const Tree data = snapshot(w.data());
  const Tree cache = snapshot(w.app->paths().cache);
  ASSERT_EQ(w.store_objects(), 2u);

  auto preview = w.run(remove(kRender));
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(plugin_ids(preview->before), std::string(kCore) + "," + std::string(kRender));
  ASSERT_EQ(preview->requirements.size(), 1u);
  EXPECT_EQ(preview->requirements[0].plugin.text(), kCore);
  EXPECT_EQ(plugin_ids(preview->packages.plugins), kCore);
  EXPECT_EQ(preview->index, std::nullopt);
  EXPECT_EQ(snapshot(w.project_dir), project);
  EXPECT_EQ(snapshot(w.data()), data);
  EXPECT_EQ(snapshot(w.app->paths().cache), cache);

  auto applied = w.run(remove(kRender), preview->approval);
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_TRUE(applied->index);
  // The apply must carry out the requirements that the preview showed.
  EXPECT_EQ(applied->requirements, preview->requirements);
  const project::ProjectManifest next = w.manifest();
  ASSERT_TRUE(next.plugin_requirements);
  EXPECT_NE(next.plugin_requirements, old.plugin_requirements);
  const fs::path document = w.project_dir / *next.plugin_requirements;
  auto requirements = distribution::plugin::parse_plugin_requirements(read_file(document));
  ASSERT_TRUE(requirements) << requirements.error().display();
  EXPECT_EQ(requirements->plugins, preview->requirements);
  auto lock = distribution::plugin::parse_plugin_lock(read_file(document.string() + ".lock"));
  ASSERT_TRUE(lock) << lock.error().display();
  // Picks the lock's resolution for the given engine build; the plugins are then read from what it
  // found.
  auto resolution = project_plugins::resolution(*lock, build_manifest());
  ASSERT_TRUE(resolution) << resolution.error().display();
  EXPECT_EQ(plugin_ids((*resolution)->plugins), kCore);
  // Every earlier document as it was; the removed plugin's package stays in the store.
  const Tree after = snapshot(w.project_dir);
  // Walks the names from before the apply, so files added by it are not an error, while a missing
  // or altered one is. The manifest is skipped because it has to name the new documents.
  for (const auto& [name, entry] : project) {
    if (name == "qelProject") continue;
    const auto now = after.find(name);
    ASSERT_NE(now, after.end()) << name;
    EXPECT_EQ(now->second, entry) << name;
  }
  EXPECT_EQ(w.store_objects(), 2u);
}

TEST(DependencyChanges, BeforeIsEmptyWhenThePreviousLockHasNoResolutionForTheBuild) {
  ChangeWorld w;
  w.write_project();
  w.apply(set(kCore));
  // The current lock, resolved for another engine build only.
  const fs::path lock_path = w.project_dir / (*w.manifest().plugin_requirements + ".lock");
  auto lock = distribution::plugin::parse_plugin_lock(read_file(lock_path));
  ASSERT_TRUE(lock) << lock.error().display();
  // The fixture's engine build is "qel-5.4.0-linux", so no resolution in the rewritten lock
  // matches it any more.
  for (auto& resolution : lock->resolutions) resolution.native.engine_build = "qel-5.3.0-linux";
  auto moved = lock->to_json();
  ASSERT_TRUE(moved) << moved.error().display();
  write_file(lock_path, *moved);
  // Confirms the setup before the real check: an empty "before" proves nothing if the lock still
  // had a matching resolution.
  ASSERT_FALSE(project_plugins::resolution(*lock, build_manifest()));

  auto preview = w.run(set(kRender));
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_TRUE(preview->before.empty()) << plugin_ids(preview->before);
  // Core is still in the new plan, since the direct requirements come from the requirements
  // document and not from the lock's resolutions.
  EXPECT_EQ(plugin_ids(preview->packages.plugins), std::string(kCore) + "," + std::string(kRender));
  auto applied = w.run(set(kRender), preview->approval);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_TRUE(applied->before.empty());
}

// Store maintenance holds the store's exclusive lease: a preview still answers, an
// apply gets past the approval check and then stops before it fetches or writes.
TEST(DependencyChanges, StoreMaintenanceRefusesAnApprovedApplyAndTheProjectIsUntouched) {
  ChangeWorld w;
  w.write_project();
  auto preview = w.run(set(kCore));
  ASSERT_TRUE(preview) << preview.error().display();
  const Tree project = snapshot(w.project_dir);
  {
    auto store = distribution::PluginPackageStore::open(w.data() / "package-store");
    ASSERT_TRUE(store) << store.error().display();
    // The argument asks for the exclusive lease. It is held until the end of this block, so the
    // calls below meet a busy store.
    auto maintenance = store->operation_lease(true);
    ASSERT_TRUE(maintenance) << maintenance.error().display();

    auto again = w.run(set(kCore));
    ASSERT_TRUE(again) << again.error().display();
    // The preview gives the same answer as before, which shows that it does not need the store's
    // lease.
    EXPECT_EQ(again->approval, preview->approval);
    // The approval is checked before the store's lease is asked for.
    auto wrong = w.run(set(kCore), std::string(64, '0'));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), kChanged);

    // The right approval passes the check that the wrong one failed just above, and so reaches the
    // store's lease.
    auto busy = w.run(set(kCore), preview->approval);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), ProjectError::Kind::PluginEnvironment);
    ASSERT_NE(busy.error().distribution_error(), nullptr);
    // The code tells a busy store from other failures of the same kind.
    EXPECT_EQ(busy.error().distribution_error()->io_code(), std::errc::operation_would_block)
        << busy.error().display();
    EXPECT_EQ(snapshot(w.project_dir), project);
    EXPECT_EQ(w.store_objects(), 0u);
    EXPECT_EQ(w.cached_archives(), 0u);
    EXPECT_EQ(w.indexes(), 0u);
  }
  // Maintenance over, the same approval applies.
  auto applied = w.run(set(kCore), preview->approval);
  // A refused apply does not use up its approval: the project and the signed resolution are
  // unchanged, so the digest still fits.
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(w.store_objects(), 1u);
}

// Legacy plugin files block a change only while the manifest names no requirements
// document; once it does, they are not consulted and stay as they are.
TEST(DependencyChanges, LegacyFilesBesideANamedRequirementsDocumentAreLeftAlone) {
  ChangeWorld w;
  w.write_project("  string %PluginRequirements{\"Config/requirements.json\"}\n");
  // A document without plugins, written from default values, so the first change starts from an
  // empty list that is nevertheless named.
  const std::string empty = base::record::pretty(distribution::plugin::ProjectPluginRequirements{});
  put(w.project_dir / "Config" / "requirements.json", empty);
  put(w.project_dir / "Editor" / "PluginSelection.ddl", "Plugins {}\n");
  put(w.project_dir / "RuntimeConfigs" / "Plugins.ddl", "Plugins {}\n");

  const DependencyPlan applied = w.apply(set(kCore));
  EXPECT_TRUE(applied.index);
  const project::ProjectManifest next = w.manifest();
  ASSERT_TRUE(next.plugin_requirements);
  // The manifest is switched to a generated document under RuntimeConfigs; the document it named
  // before is kept and not edited in place.
  EXPECT_TRUE(is_generated_reference(*next.plugin_requirements)) << *next.plugin_requirements;
  EXPECT_EQ(read_file(w.project_dir / "Config" / "requirements.json"), empty);
  EXPECT_EQ(read_file(w.project_dir / "Editor" / "PluginSelection.ddl"), "Plugins {}\n");
  EXPECT_EQ(read_file(w.project_dir / "RuntimeConfigs" / "Plugins.ddl"), "Plugins {}\n");
}

// Refusals before anything is written, in the order the call meets them.
TEST(DependencyChanges, RefusalsBeforeResolutionLeaveTheProjectAsItWas) {
  // One refused call. An empty message means that just the kind and the part in `mentions` are
  // checked.
  struct Case {
    std::string name;
    std::function<void(ChangeWorld&)> prepare;
    std::function<project::ProjectManifest(const ChangeWorld&)> given;  // null: read afresh
    ProjectError::Kind kind;
    std::string message;
    std::string mentions = {};  // a part of the message, where the whole carries a path
  };
  const auto requirements = [](std::string_view path) {
    return "  string %PluginRequirements{\"" + std::string(path) + "\"}\n";
  };
  // The engine build is 5.4.0. A project for 6.0.0 differs in the major version and one for 5.5.0
  // is newer than the engine; both get the same message. The first case changes the id in the
  // passed copy alone, so that copy and the file disagree.
  const std::vector<Case> cases = {
      {"another project id",
       [](ChangeWorld& w) { w.write_project(); },
       [](const ChangeWorld& w) {
         auto m = w.manifest();
         m.id = "00000000-0000-4000-8000-000000000000";
         return m;
       },
       ProjectError::Kind::Invalid, "Project UUID changed."},
      {"an engine of another major version", [](ChangeWorld& w) { w.write_project("", "6, 0, 0"); }, nullptr,
       ProjectError::Kind::Invalid, "Select an Engine installation compatible with the project."},
      {"a newer project than the engine", [](ChangeWorld& w) { w.write_project("", "5, 5, 0"); }, nullptr,
       ProjectError::Kind::Invalid, "Select an Engine installation compatible with the project."},
      {"legacy plugin selection",
       [](ChangeWorld& w) {
         w.write_project();
         put(w.project_dir / "Editor" / "PluginSelection.ddl", "Plugins {}\n");
       },
       nullptr, ProjectError::Kind::Invalid, "Migrate the legacy plugin configuration before changing requirements."},
      {"a named requirements document that does not exist",
       [&](ChangeWorld& w) { w.write_project(requirements("Config/missing.json")); }, nullptr,
       ProjectError::Kind::PluginEnvironment, "", "No such file or directory"},
      {"remove without an unscoped entry", [](ChangeWorld& w) { w.write_project(); }, nullptr,
       ProjectError::Kind::Invalid, "Only unscoped direct project requirements can be removed here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeWorld w;
    c.prepare(w);
    const Tree before = snapshot(w.project_dir);
    const project::ProjectManifest given = c.given ? c.given(w) : w.manifest();
    // The change is chosen by the case's name: one that starts with "remove" removes, the others
    // set. Renaming a case can therefore change what it tests.
    const DependencyChange change = c.name.starts_with("remove") ? remove(kCore) : set(kCore);
    auto refused = w.run_with(given, change);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind) << refused.error().display();
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().display(), c.message);
    }
    // For cases without `mentions` this searches for the empty string, which is found at position
    // 0, so the check passes.
    EXPECT_NE(refused.error().display().find(c.mentions), std::string::npos) << refused.error().display();
    EXPECT_EQ(snapshot(w.project_dir), before);
  }
}

TEST(DependencyChanges, AProjectLeaseHeldElsewhereRefusesAtOnce) {
  ChangeWorld w;
  w.write_project();
  // Held by the test itself until it ends, in place of another running operation.
  auto held = project_packages::project_lease(w.data(), w.manifest());
  ASSERT_TRUE(held) << held.error().display();
  const Tree project = snapshot(w.project_dir);
  // Taken after the lease, so whatever the lease itself created is in both snapshots and does not
  // count as a change.
  const Tree data = snapshot(w.data());
  // A preview and an apply alike.
  const std::string zeros(64, '0');
  using Approval = std::optional<std::string_view>;
  // The zeros are a wrong approval, yet the error is about the lease. The lease is thus asked for
  // before the approval is compared.
  for (const Approval approval : {Approval(), Approval(zeros)}) {
    auto refused = w.run(set(kCore), approval);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ProjectError::Kind::PluginEnvironment);
    EXPECT_TRUE(refused.error().display().find("project package operation is already running: ") != std::string::npos)
        << refused.error().display();
  }
  EXPECT_EQ(snapshot(w.project_dir), project);
  EXPECT_EQ(snapshot(w.data()), data);
  EXPECT_EQ(w.cached_archives(), 0u);
}

// `base` with the difference from `from` to `to` applied: what one edit did to a tree.
Tree with_edit(Tree base, const Tree& from, const Tree& to) {
  // Names that the edit deleted are taken out of `base`; erasing one that `base` lacks does
  // nothing.
  for (const auto& [name, entry] : from)
    if (!to.contains(name)) base.erase(name);
  // Takes over just what the edit added or altered. With `from` {a:1, b:1}, `to` {b:2, c:1} and
  // `base` {a:1, b:1, d:1} the result is {b:2, c:1, d:1}. A staged file present in both `from` and
  // `to` does not enter the result.
  for (const auto& [name, entry] : to) {
    const auto was = from.find(name);
    if (was == from.end() || was->second != entry) base[name] = entry;
  }
  return base;
}

// An edit by another program after the plan was approved and the documents staged.
TEST(DependencyChanges, FilesChangedBeforeTheRenamesAreRefusedAndNothingIsPersisted) {
  // What the project holds when the change is previewed: a manifest alone, a named
  // requirements document without a lock, or a generation written by an earlier apply.
  enum class Start { Manifest, Requirements, Applied };
  // Finds the lock through the manifest on each call, because the generated name is not known
  // beforehand.
  const auto current_lock = [](const ChangeWorld& w) {
    return w.project_dir / (*w.manifest().plugin_requirements + ".lock");
  };
  struct Case {
    std::string name;
    Start start;
    std::function<void(const ChangeWorld&)> edit;
  };
  // Some edits leave the meaning alone, such as a comment, a space or a line break at the end, and
  // are refused all the same. The legacy file is tried on a project that names no requirements
  // document, since beside a named one such files are not consulted. The last two cases need an
  // earlier apply, as no lock exists without it.
  const std::vector<Case> cases = {
      {"manifest edited", Start::Requirements,
       [](const ChangeWorld& w) { write_file(w.manifest_file(), read_file(w.manifest_file()) + "// edited\n"); }},
      {"requirements edited", Start::Requirements,
       [](const ChangeWorld& w) {
         put(w.project_dir / "Config" / "requirements.json",
                    read_file(w.project_dir / "Config" / "requirements.json") + " ");
       }},
      {"lock appeared", Start::Requirements,
       [](const ChangeWorld& w) { put(w.project_dir / "Config" / "requirements.json.lock", "{}"); }},
      {"requirements removed", Start::Requirements,
       [](const ChangeWorld& w) { fs::remove(w.project_dir / "Config" / "requirements.json"); }},
      {"manifest removed", Start::Requirements, [](const ChangeWorld& w) { fs::remove(w.manifest_file()); }},
      {"requirements replaced by a folder", Start::Requirements,
       [](const ChangeWorld& w) {
         fs::remove(w.project_dir / "Config" / "requirements.json");
         fs::create_directory(w.project_dir / "Config" / "requirements.json");
       }},
      {"legacy file appeared", Start::Manifest,
       [](const ChangeWorld& w) { put(w.project_dir / "RuntimeConfigs" / "Plugins.ddl", "Plugins {}\n"); }},
      {"existing lock edited", Start::Applied,
       [&](const ChangeWorld& w) { write_file(current_lock(w), read_file(current_lock(w)) + "\n"); }},
      {"existing lock removed", Start::Applied, [&](const ChangeWorld& w) { fs::remove(current_lock(w)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeWorld w;
    if (c.start == Start::Requirements) {
      w.write_project("  string %PluginRequirements{\"Config/requirements.json\"}\n");
      put(w.project_dir / "Config" / "requirements.json",
                 base::record::pretty(distribution::plugin::ProjectPluginRequirements{}));
    } else {
      w.write_project();
    }
    // The generation is written after the manifest, by a real apply, so the lock that gets edited
    // is a valid one.
    if (c.start == Start::Applied) {
      w.apply(set(kCore));
      ASSERT_TRUE(fs::is_regular_file(current_lock(w)));
    }
    auto preview = w.run(set(kRender));
    ASSERT_TRUE(preview) << preview.error().display();
    // The state before the call, without its staged files; the expected result is built on this
    // and not on what the hook saw.
    const Tree before = snapshot(w.project_dir);
    Tree at_hook;
    Tree edited;
    ::qel::distribution::testing::hook<::qel::base::TestHook<>>("dependency_changes.recheck").set([&] {
      // Taken inside the call, just before the edit, so it already contains what the call has
      // staged. Comparing it with the snapshot after the edit isolates the edit itself.
      at_hook = snapshot(w.project_dir);
      c.edit(w);
      edited = snapshot(w.project_dir);
    });
    auto applied = w.run(set(kRender), preview->approval);
    ::qel::distribution::testing::hook<::qel::base::TestHook<>>("dependency_changes.recheck").set(nullptr);
    // The hook has been cleared before this line because a failing ASSERT leaves the test at once,
    // and the callback refers to local variables.
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), ProjectError::Kind::Invalid);
    EXPECT_EQ(applied.error().display(), "Project files changed during package preparation.");
    // Without this check an unused hook could go unnoticed: both snapshots would be empty and the
    // edit would not have been tried.
    ASSERT_FALSE(at_hook.empty()) << "the hook did not run";
    // The project holds what it held before the call plus the other program's edit:
    // no new document, no staged file, the manifest not replaced. Only the folder the
    // new documents were to go into may be new, and then holds nothing of the call.
    Tree expected = with_edit(before, at_hook, edited);
    const Tree after = snapshot(w.project_dir);
    // The folder is tolerated if it is a real directory that the expected tree lacks. Its own
    // entry alone is added, so a file left inside it would still make the comparison fail.
    if (const auto folder = after.find("RuntimeConfigs");
        folder != after.end() && !expected.contains("RuntimeConfigs") && folder->second.first == "/")
      expected.insert(*folder);
    EXPECT_EQ(after, expected);
  }
}

TEST(DependencyChanges, ALinkedRuntimeConfigsIsRefusedAfterRestoreAndTheProjectKeepsItsDocuments) {
  ChangeWorld w;
  w.write_project("  string %PluginRequirements{\"Config/requirements.json\"}\n");
  put(w.project_dir / "Config" / "requirements.json",
             base::record::pretty(distribution::plugin::ProjectPluginRequirements{}));
  fs::create_directories(w.dir / "elsewhere");
  // The link leads out of the project, so a document written through it would land in the folder
  // beside it.
  fs::create_directory_symlink(w.dir / "elsewhere", w.project_dir / "RuntimeConfigs");
  const Tree before = snapshot(w.project_dir);

  auto preview = w.run(set(kCore));
  // The link is no obstacle to a preview, which writes nothing there; the refusal comes with the
  // apply.
  ASSERT_TRUE(preview) << preview.error().display();
  auto applied = w.run(set(kCore), preview->approval);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ProjectError::Kind::Invalid);
  EXPECT_EQ(applied.error().display(), "Resolve the project's RuntimeConfigs directory before editing its requirements.");
  // Restored and indexed, but the project does not refer to it.
  EXPECT_EQ(w.store_objects(), 1u);
  EXPECT_EQ(w.indexes(), 1u);
  EXPECT_EQ(snapshot(w.project_dir), before);
  // No document went through the link, neither a staged nor a finished one.
  EXPECT_TRUE(fs::is_empty(w.dir / "elsewhere"));
  EXPECT_EQ(w.manifest().plugin_requirements, "Config/requirements.json");
}

// The folder checked is the folder written: swapped for a link between the check and
// the writes, the new documents still go into the folder that was checked, and
// nothing reaches where the link points.
TEST(DependencyChanges, ARuntimeConfigsSwappedForALinkAfterItsCheckReceivesNothing) {
  ChangeWorld w;
  w.write_project("  string %PluginRequirements{\"Config/requirements.json\"}\n");
  put(w.project_dir / "Config" / "requirements.json",
      base::record::pretty(distribution::plugin::ProjectPluginRequirements{}));
  fs::create_directories(w.dir / "elsewhere");
  auto preview = w.run(set(kCore));
  ASSERT_TRUE(preview) << preview.error().display();
  bool swapped = false;
  ::qel::distribution::testing::hook<::qel::base::TestHook<>>("dependency_changes.checked").set([&] {
    // The call has created the folder by now, as the test did not. Renaming it and putting a link
    // in its place separates the folder from its path: a write by path would follow the link,
    // while one through the folder already opened ends up in "Checked".
    fs::rename(w.project_dir / "RuntimeConfigs", w.project_dir / "Checked");
    fs::create_directory_symlink(w.dir / "elsewhere", w.project_dir / "RuntimeConfigs");
    swapped = true;
  });
  auto applied = w.run(set(kCore), preview->approval);
  ::qel::distribution::testing::hook<::qel::base::TestHook<>>("dependency_changes.checked").set(nullptr);
  // If the swap did not take place, the empty folder checked below would prove nothing.
  ASSERT_TRUE(swapped) << "the hook did not run";
  (void)applied;  // whatever the answer, the writes stayed in the checked folder
  EXPECT_TRUE(fs::is_empty(w.dir / "elsewhere"));
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(w.project_dir / "Checked"))
    written.push_back(entry.path().filename().string());
  // Directory order is unspecified. Sorted, "….json" comes before "….json.lock", because a string
  // precedes a longer one that starts with it.
  std::sort(written.begin(), written.end());
  // Exactly the document and its lock; a staged file left over would make a third.
  ASSERT_EQ(written.size(), 2u) << ::testing::PrintToString(written);
  EXPECT_TRUE(written[0].starts_with("PluginRequirements-") && written[0].ends_with(".json")) << written[0];
  EXPECT_EQ(written[1], written[0] + ".lock");
}

// ---- the pieces ------------------------------------------------------------------

TEST(DependencyChanges, UpdateRequirementsEditsOnlyUnscopedEntries) {
  using distribution::plugin::PluginHost;
  using distribution::plugin::PluginScope;
  // A scoped entry is limited to the editor host and has no platform part; the helper below builds
  // the opposite.
  const auto entry = [](std::string_view id, DependencyMode mode, bool scoped) {
    PluginDependency d{PluginId::parse(id).value(), range("1.0.0", "2.0.0"), mode, std::nullopt};
    if (scoped) d.scope = PluginScope{std::vector<PluginHost>{PluginHost::Editor}, std::nullopt};
    return d;
  };
  const auto platform_entry = [](std::string_view id) {
    return PluginDependency{PluginId::parse(id).value(), range("1.0.0", "2.0.0"), DependencyMode::Required,
                            PluginScope{std::nullopt, std::vector{distribution::model::Platform::Linux}}};
  };
  // The positions matter, as the expectations below index into this list: 0 is a, 1 is b, 2 the
  // scoped one, 3 and 4 the scoped and unscoped entries for "both", and 5 the platform entry.
  const std::vector<PluginDependency> start = {
      entry("acme.store.a", DependencyMode::Required, false),
      entry("acme.store.b", DependencyMode::Optional, false),
      entry("acme.store.scoped", DependencyMode::Required, true),
      entry("acme.store.both", DependencyMode::Required, true),
      entry("acme.store.both", DependencyMode::Optional, false),
      platform_entry("acme.store.platform"),
  };
  // Describes either an edit or a refusal. An empty `refusal` means success, and `expect` then
  // makes the same edit on a copy of `start`; for a refusal `expect` is null and is not called.
  struct Case {
    std::string name;
    DependencyChange change;
    std::function<void(std::vector<PluginDependency>&)> expect;  // applied to `start`
    std::string refusal;
    ProjectError::Kind kind = ProjectError::Kind::Invalid;
  };
  const std::vector<Case> cases = {
      {"set a required entry", set("acme.store.a", "1.2.0", "1.3.0"),
       [](auto& l) { l[0].version = range("1.2.0", "1.3.0"); }, ""},
      {"set keeps optional", set("acme.store.b", "1.2.0", "1.3.0"),
       [](auto& l) { l[1].version = range("1.2.0", "1.3.0"); }, ""},
      {"set passes over the scoped entry", set("acme.store.both", "1.2.0", "1.3.0"),
       [](auto& l) { l[4].version = range("1.2.0", "1.3.0"); }, ""},
      {"set appends", set("acme.store.new", "3.0.0", "4.0.0"),
       [&](auto& l) {
         // A new plugin goes to the end, as a required entry without a scope.
         l.push_back({PluginId::parse("acme.store.new").value(), range("3.0.0", "4.0.0"), DependencyMode::Required, {}});
       },
       ""},
      {"set on a scoped-only plugin", set("acme.store.scoped"), nullptr,
       "Edit platform- or host-scoped requirements in the project manifest."},
      {"set with an empty range", set("acme.store.a", "2.0.0", "1.0.0"), nullptr,
       "invalid distribution metadata: empty version range", ProjectError::Kind::PluginEnvironment},
      {"remove", remove("acme.store.b"), [](auto& l) { l.erase(l.begin() + 1); }, ""},
      {"remove the unscoped of two", remove("acme.store.both"), [](auto& l) { l.erase(l.begin() + 4); }, ""},
      {"remove a scoped-only plugin", remove("acme.store.scoped"), nullptr,
       "Only unscoped direct project requirements can be removed here."},
      {"set on a platform-scoped-only plugin", set("acme.store.platform"), nullptr,
       "Edit platform- or host-scoped requirements in the project manifest."},
      {"remove a platform-scoped-only plugin", remove("acme.store.platform"), nullptr,
       "Only unscoped direct project requirements can be removed here."},
      {"remove a missing plugin", remove("acme.store.none"), nullptr,
       "Only unscoped direct project requirements can be removed here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, because the function edits the list it is given.
    std::vector<PluginDependency> list = start;
    auto done = project_dependencies::update_requirements(list, c.change);
    if (c.refusal.empty()) {
      ASSERT_TRUE(done) << done.error().display();
      std::vector<PluginDependency> expected = start;
      c.expect(expected);
      EXPECT_EQ(list, expected);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind(), c.kind);
      EXPECT_EQ(done.error().display(), c.refusal);
      // A refused change leaves the list alone, also where the entry exists and just the new range
      // is at fault.
      EXPECT_EQ(list, start);
    }
  }
}

TEST(DependencyChanges, TheApprovalDigestFramesEachStringOrItsAbsence) {
  TempDir dir;
  const std::string manifest = "Project {}\n";
  // The explicit length of 15 (4 + 1 + 4 + 1 + 5) keeps the zero bytes; without it the string
  // would end after "lock".
  const std::string lock = std::string("lock\0with\0zeros", 15);
  const std::string empty;
  write_file(dir / "manifest", manifest);
  write_file(dir / "lock", lock);
  write_file(dir / "empty", empty);
  const auto path = [&](std::string_view name) { return (dir / name).string(); };
  // Absent and empty are different strings; so are the positions of a string.
  struct Case {
    std::optional<std::string> requirements;
    std::optional<std::string> current_lock;
    std::vector<std::string> files;
  };
  // The second and third cases hold the same strings in swapped places: an empty one and an absent
  // one. Since presence is marked for each place, their digests must differ. The last case swaps
  // in non-empty strings, among them the one with zero bytes.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {path("manifest"), "-", "-", path("lock")}},
      {empty, std::nullopt, {path("manifest"), path("empty"), "-", path("lock")}},
      {std::nullopt, empty, {path("manifest"), "-", path("empty"), path("lock")}},
      {lock, manifest, {path("manifest"), path("lock"), path("manifest"), path("lock")}},
  };
  std::vector<std::string> digests;
  for (const Case& c : cases)
    digests.push_back(project_dependencies::approval_digest(manifest, c.requirements, c.current_lock, lock));
  // Sorted because unique compares neighbours only; if it returns the end, no two digests are
  // equal.
  std::vector<std::string> distinct = digests;
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Placed after the check for distinct digests, so that one also runs where Python is missing.
  if (!have_python3()) GTEST_SKIP() << kNoPython;
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(digests[i], python_digest(cases[i].files)) << i;
}

TEST(DependencyChanges, StagedDocumentsAreOwnerOnlyAndGoneUnlessPersisted) {
  TempDir dir;
  // Owner write masked: only an exact mode gives 0600.
  const mode_t old = ::umask(0277);
  {
    // Under this mask a file created with mode 0600 would end up as 0400, so the expected mode
    // shows that it is set explicitly after creation.
    auto staged = project_dependencies::stage_document(dir / "doc.json", "{}");
    ASSERT_TRUE(staged) << staged.error().display();
    const std::string& name = staged->name();
    // Ten characters: ".tmp" and six letters or digits.
    EXPECT_TRUE(name.size() == 10 && name.starts_with(".tmp") &&
                std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        << name;
    EXPECT_EQ(mode_of(dir / staged->name()), 0600u);
    EXPECT_EQ(read_file(dir / staged->name()), "{}");
    // Takes the bare final name, as the staged file already lies in the target folder.
    ASSERT_TRUE(staged->persist_noreplace("doc.json"));
  }
  ::umask(old);
  // Checked again after the rename, to show that the final file keeps the mode of the staged one.
  EXPECT_EQ(mode_of(dir / "doc.json"), 0600u);
  std::string dropped;
  {
    auto staged = project_dependencies::stage_document(dir / "other.json", "x");
    ASSERT_TRUE(staged);
    // A copy of the name, needed because the staged document is gone once the block ends, and its
    // file should be gone with it.
    dropped = staged->name();
  }
  EXPECT_FALSE(fs::exists(dir / dropped));
  // Just doc.json is left, so the dropped document leaves nothing under its final name either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A bare file name has an empty parent path, which is refused before a file is created.
  auto no_parent = project_dependencies::stage_document("doc.json", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().display(), "Project file has no parent directory.");
  auto missing = project_dependencies::stage_document(dir / "absent" / "doc.json", "x");
  ASSERT_FALSE(missing);
  // A parent that is named but does not exist is reported as an input/output error, unlike the
  // missing parent above.
  EXPECT_EQ(missing.error().kind(), ProjectError::Kind::Io);
}

// The object form a change is written in: its tag first, then its fields.
TEST(DependencyChanges, AChangeIsWrittenTaggedByItsAction) {
  // Compared as text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(base::record::compact(set(kCore)),
            R"({"action":"set","plugin":"acme.store.core","version":{"min_inclusive":"1.0.0","max_exclusive":"2.0.0"}})");
}

}  // namespace
}  // namespace qel::core::testing
