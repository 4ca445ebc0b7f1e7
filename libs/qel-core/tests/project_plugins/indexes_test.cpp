// The index a launch hands to the engine, decided on real projects, a real package
// store and real local artifact directories; and what registered projects still
// reference for the store's maintenance.
#include "qel/core/project_plugins/indexes.hpp"

#include <gtest/gtest.h>

#include "plugin_project.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::core::project_plugins::test {
namespace {

using distribution::DistributionError;
using distribution::Provenance;
namespace packages = project_plugins;

const std::string kInvalid = "invalid distribution metadata: ";

TEST(ManagedIndexNames, NamedByTheExactLockBytes) {
  project::ProjectManifest m;
  m.id = std::string(kProjectId);
  const fs::path a = packages::managed_index("/data", m, "{}");
  EXPECT_EQ(a, fs::path("/data/plugin-environments") / std::string(kProjectId) /
                   (base::sha256_hex("{}") + ".json"));
  EXPECT_NE(packages::managed_index("/data", m, "{}\n"), a);
}

TEST(ManagedIndexNames, MakeIndexKeepsOrderAndRefusesNonUnicodeRoots) {
  const std::vector<fs::path> roots = {"/s/objects/b", "/s/objects/a"};
  auto index = packages::make_index(roots);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->schema_version, 1u);
  EXPECT_EQ(index->roots, (std::vector<std::string>{"/s/objects/b", "/s/objects/a"}));
  EXPECT_TRUE(packages::make_index({}).value().roots.empty());
  const std::vector<fs::path> odd = {"/s/objects/a", std::string("/s/\xff")};
  EXPECT_EQ(display(packages::make_index(odd)), kInvalid + "package root is not Unicode");
}

TEST(ManagedIndexNames, ResolutionIsTheFirstThatAcceptsTheBuild) {
  PluginProject p;
  plugin::PluginLock lock = plugin::parse_plugin_lock(read_file(p.lock)).value();
  plugin::PluginResolution other = lock.resolutions[0];
  other.native.engine_build = "qel-5.5.0-linux";
  plugin::PluginResolution second = lock.resolutions[0];
  second.plugins.clear();
  lock.resolutions = {other, lock.resolutions[0], second};
  auto build = distribution::validation::parse_build(build_manifest_json()).value();
  auto picked = packages::resolution(lock, build);
  ASSERT_TRUE(picked) << picked.error().display();
  EXPECT_EQ(*picked, &lock.resolutions[1]);
  lock.resolutions = {other};
  EXPECT_EQ(display(packages::resolution(lock, build)),
            kInvalid + "project lock has no resolution for this Engine installation");
}

TEST(LaunchIndex, LocalEnvironmentMustBePreparedAndStillTrue) {
  PluginProject p;
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            kInvalid + "prepare the exact local plugin environment before launch");
  // A managed index for the same lock is never consulted for local artifacts.
  const fs::path managed = packages::managed_index(p.data, p.manifest(), read_file(p.lock));
  fs::create_directories(managed.parent_path());
  write_file(managed, index_json({}));
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            kInvalid + "prepare the exact local plugin environment before launch");

  ASSERT_TRUE(prepare(p.manifest(), p.bin, p.data, p.index));
  EXPECT_EQ(packages::launch_index(p.data, p.manifest(), p.bin).value(), p.saved());

  // What the saved index lists is checked again at every launch.
  write_file(p.artifacts / "render" / "bin" / "libmain.so", std::string(kModule) + "x");
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            "target integrity check failed: bin/libmain.so");
  write_file(p.artifacts / "render" / "bin" / "libmain.so", kModule);
  write_file(p.requirements, requirements_json() + " ");
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)), kInvalid + "stale plugin lockfile");
  write_file(p.requirements, requirements_json());
  write_file(p.bin / "qelBuildManifest.json", build_manifest_json("qel-5.5.0-linux"));
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            kInvalid + "project lock has no resolution for this Engine installation");
  write_file(p.bin / "qelBuildManifest.json", build_manifest_json());
  // A saved index that is a link is not a regular file there.
  fs::rename(p.saved(), p.root / "moved.json");
  fs::create_symlink(p.root / "moved.json", p.saved());
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            kInvalid + "prepare the exact local plugin environment before launch");
  fs::remove(p.lock);
  // A missing lock is named, with what to do about it.
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            kInvalid + "the plugin lock " + p.lock.string() +
                " does not exist; resolve this project's plugin packages before launch");
  // Any other failure to read it keeps the reader's own error.
  fs::create_directories(p.lock);
  const std::string unreadable = display(packages::launch_index(p.data, p.manifest(), p.bin));
  EXPECT_EQ(unreadable.find("does not exist"), std::string::npos) << unreadable;
}

TEST(LaunchIndex, ATrustedArtifactNeedsItsManagedIndexAndTheStore) {
  PluginProject p;
  const std::string lock = lock_for(p.index, requirements_json(), Provenance::TrustedTuf);
  write_file(p.lock, lock);
  // A prepared local index does not stand in for the managed one.
  fs::create_directories(p.saved().parent_path());
  write_file(p.saved(), index_json({(p.artifacts / "render").native()}));
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            kInvalid + "restore the locked packages for this project before launch");

  const fs::path managed = packages::managed_index(p.data, p.manifest(), lock);
  fs::create_directories(managed.parent_path());
  write_file(managed, index_json({(p.data / "package-store" / "objects" / "x").native()}));
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            kInvalid + "package render-1.2.0 is not present in the verified store");
  EXPECT_TRUE(fs::is_directory(p.data / "package-store" / "objects"));

  // The same lock with one more blank: another name, so a restore is asked for again.
  write_file(p.lock, lock + " ");
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            kInvalid + "restore the locked packages for this project before launch");

  // A stored index that does not parse ends the check with the reader's error.
  write_file(p.lock, lock);
  write_file(managed, "{}");
  auto unreadable = packages::launch_index(p.data, p.manifest(), p.bin);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().display(), kInvalid + "package render-1.2.0 is not present in the verified store");
}

// A saved index whose folder the user cannot search is no index left unprepared:
// the launch says why it cannot look, for the local and the managed index alike.
std::string index_behind_a_closed_folder() {
  std::string failures;
  for (const bool trusted : {false, true}) {
    PluginProject p;
    fs::path index_folder;
    if (trusted) {
      const std::string lock = lock_for(p.index, requirements_json(), Provenance::TrustedTuf);
      write_file(p.lock, lock);
      const fs::path managed = packages::managed_index(p.data, p.manifest(), lock);
      fs::create_directories(managed.parent_path());
      write_file(managed, index_json({}));
      index_folder = managed.parent_path();
    } else {
      if (!prepare(p.manifest(), p.bin, p.data, p.index))
        return "the local environment was not prepared";
      index_folder = p.saved().parent_path();
    }
    fs::permissions(index_folder, fs::perms::owner_read | fs::perms::owner_write);
    const std::string shown = display(packages::launch_index(p.data, p.manifest(), p.bin));
    fs::permissions(index_folder, fs::perms::owner_all);
    if (shown.find("Permission denied") == std::string::npos ||
        shown.find("before launch") != std::string::npos)
      failures += (trusted ? "managed: " : "local: ") + shown + "\n";
  }
  return failures.empty() ? "ok" : failures;
}

TEST(LaunchIndex, AnIndexThatCannotBeLookedAtKeepsItsError) {
  EXPECT_EQ(
      distribution::testing::in_child(index_behind_a_closed_folder,
                                      {.soft_descriptors = std::nullopt, .unprivileged = true}),
      "ok");
}

// Records as the database holds them for the projects given.
storage::ProjectRecord record_of(const fs::path& manifest, std::string id) {
  storage::ProjectRecord r;
  r.id = std::move(id);
  r.manifest_path = fs::canonical(manifest).native();
  r.name = "Demo";
  r.engine_version = "5.4.0";
  return r;
}

TEST(PackageReferences, RequirementsAndLockedArtifactsOfRegisteredProjects) {
  PluginProject fresh;  // a fresh trusted lock: its requirements are dropped
  const std::string trusted = lock_for(fresh.index, requirements_json(), Provenance::TrustedTuf);
  write_file(fresh.lock, trusted);
  const std::string digest = plugin::parse_plugin_lock(trusted).value().resolutions[0].artifacts[0].manifest.sha256;

  PluginProject stale;  // a stale lock: requirements kept, its artifacts still referenced
  const std::string other_id = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  write_file(stale.project / "qelProject", manifest_text(other_id));
  write_file(stale.lock, lock_for(stale.index, requirements_json(), Provenance::TrustedTuf));
  write_file(stale.requirements, requirements_json(R"(["acme.other"])"));

  PluginProject unlocked;  // no lock at all
  const std::string third_id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  write_file(unlocked.project / "qelProject", manifest_text(third_id));
  fs::remove(unlocked.lock);

  PluginProject plain;  // no requirements reference
  const std::string fourth_id = "6ba7b811-9dad-41d1-80b4-00c04fd430c8";
  write_file(plain.project / "qelProject", manifest_text(fourth_id, ""));

  const std::vector<storage::ProjectRecord> records = {
      record_of(fresh.project / "qelProject", std::string(kProjectId)),
      record_of(stale.project / "qelProject", other_id), record_of(unlocked.project / "qelProject", third_id),
      record_of(plain.project / "qelProject", fourth_id)};
  auto references = packages::package_references(fresh.data, records);
  ASSERT_TRUE(references) << references.error().display();
  ASSERT_EQ(references->requirements.size(), 2u);
  EXPECT_EQ(references->requirements[0].required_capabilities, std::vector<std::string>{"acme.other"});
  EXPECT_EQ(references->requirements[1].required_capabilities, std::vector<std::string>{"acme.render"});
  EXPECT_EQ(references->lock_digests, std::set<std::string>{digest});  // both locks select the same artifact
  EXPECT_TRUE(references->environment_roots.empty());  // no "plugin-environments" folder

  // Refusals stop the whole collection.
  std::vector<storage::ProjectRecord> moved = records;
  moved[1].id = third_id;
  EXPECT_EQ(display(packages::package_references(fresh.data, moved)),
            kInvalid + "registered project identity changed during package maintenance");
  std::vector<storage::ProjectRecord> gone = records;
  gone[0].manifest_path = (fresh.root / "missing" / "qelProject").native();
  const std::string prefix = kInvalid + "cannot inspect registered project " + std::string(kProjectId) + ": ";
  EXPECT_EQ(display(packages::package_references(fresh.data, gone)).rfind(prefix, 0), 0u);
}

TEST(PackageReferences, ObjectsListedByCurrentAndUnclaimedIndexes) {
  PluginProject p;
  const std::string trusted = lock_for(p.index, requirements_json(), Provenance::TrustedTuf);
  write_file(p.lock, trusted);
  const fs::path environments = p.data / "plugin-environments";
  const fs::path mine = environments / std::string(kProjectId);
  fs::create_directories(mine);
  // The current managed index of the registered project, and one of an older lock.
  write_file(packages::managed_index(p.data, p.manifest(), trusted),
             index_json({"/data/package-store/objects/current-1", "/data/other/not-an-object"}));
  write_file(mine / (std::string(64, 'b') + ".json"), index_json({"/data/package-store/objects/older-1"}));
  write_file(mine / "prepare.lock", "");
  // An unregistered project's folder: every ".json" counts, other names do not.
  const fs::path stranger = environments / "9f1d2c3b-0000-4000-8000-000000000000";
  fs::create_directories(stranger);
  write_file(stranger / "a.json", index_json({"/x/objects/stranger-a"}));
  write_file(stranger / "b.json", index_json({"/y/objects/stranger-b/"}));
  write_file(stranger / "notes.txt", "not an index");
  // A local index directly under the folder.
  write_file(environments / "local.json", index_json({"/z/objects/local-1", "/z/plain/skip"}));
  write_file(environments / "readme", "ignored");

  const std::vector<storage::ProjectRecord> records = {record_of(p.project / "qelProject", std::string(kProjectId))};
  auto references = packages::package_references(p.data, records);
  ASSERT_TRUE(references) << references.error().display();
  EXPECT_EQ(references->environment_roots,
            (std::set<std::string>{"current-1", "stranger-a", "stranger-b", "local-1"}));

  // A link named like an index blocks maintenance with the reader's error.
  fs::create_symlink(environments / "local.json", environments / "linked.json");
  EXPECT_EQ(display(packages::package_references(p.data, records)),
            kInvalid + "unexpected local plugin path type: " + (environments / "linked.json").native());
  fs::remove(environments / "linked.json");
  write_file(stranger / "a.json", "not json");
  EXPECT_FALSE(packages::package_references(p.data, records));
}

// Only nothing there means no prepared environments (a file there holds none either);
// a folder that cannot be listed, or a link where it or a project's folder in it is
// kept, may stand for indexes that keep packages, so the collection, and with it the
// store's maintenance, stops with the path.
TEST(PackageReferences, OnlyAnAbsentEnvironmentsFolderMeansNoPreparedEnvironments) {
  std::vector<UnreadableEnvironments> cases = unreadable_environments();
  cases.push_back({"no folder at all", false, [](const fs::path& data) {
                     fs::remove_all(data / "plugin-environments");
                     return std::string("roots: 0");
                   }});
  cases.push_back({"a file", false, [](const fs::path& data) {
                     fs::remove_all(data / "plugin-environments");
                     write_file(data / "plugin-environments", "");
                     return std::string("roots: 0");
                   }});
  cases.push_back({"a readable folder", false, [](const fs::path&) { return std::string("roots: 2"); }});
  for (const UnreadableEnvironments& c : cases) {
    SCOPED_TRACE(c.name);
    PluginProject p;
    const fs::path environments = p.data / "plugin-environments";
    const fs::path project = environments / "9f1d2c3b-0000-4000-8000-000000000000";
    fs::create_directories(project);
    write_file(environments / "local.json", index_json({"/z/objects/local-1"}));
    write_file(project / "a.json", index_json({"/z/objects/project-1"}));
    if (c.unprivileged) distribution::testing::give_to_unprivileged(p.root);
    const std::string expected = c.make(p.data);
    const std::string result = distribution::testing::in_child(
        [&]() -> std::string {
          auto references = packages::package_references(p.data, {});
          if (!references) return references.error().display();
          return "roots: " + std::to_string(references->environment_roots.size());
        },
        {.soft_descriptors = std::nullopt, .unprivileged = c.unprivileged});
    EXPECT_EQ(result, expected);
  }
}

}  // namespace
}  // namespace qel::core::project_plugins::test
