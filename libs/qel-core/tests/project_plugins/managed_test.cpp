// The managed environment of a project whose lock selects packages of a signed
// repository: restored into a real package store from a repository made by
// `@tufjs/models`, its index written beside the project's lease, then checked at
// launch against the store.
#include <gtest/gtest.h>

#include "plugin_project.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/base/record.hpp"
#include "file_checks.hpp"
#include "store_fixture.hpp"

namespace qel::core::project_plugins::test {
namespace {

namespace store = distribution::testing::store;
namespace packages = project_plugins;

// The scenario's build, as the installation's "qelBuildManifest.json".
std::string leased_build_json() {
  std::string json = build_manifest_json();
  const std::string empty = R"("features": [])";
  json.replace(json.find(empty), empty.size(), R"("features": ["package-object-leases"])");
  return json;
}

struct ManagedProject : PluginProject {
  distribution::TrustedProvider provider = store::open_provider(root / "trust");
  distribution::DownloadCache cache = store::ok(distribution::DownloadCache::open(data / "cache"), "cache");
  distribution::PluginPackageStore packages_store =
      store::ok(distribution::PluginPackageStore::open(data / "package-store"), "store");
  std::string lock_bytes;

  ManagedProject() {
    write_file(bin / "qelBuildManifest.json", leased_build_json());
    plugin::PluginLock locked = store::core_and_render(provider);
    locked.requirements_sha256 = base::sha256_hex(requirements_json());
    lock_bytes = locked.to_json().value();
    write_file(lock, lock_bytes);
  }

  // Restores the lock into the store and writes its managed index.
  fs::path restore() {
    plugin::PluginLock lock = plugin::parse_plugin_lock(lock_bytes).value();
    auto roots = packages_store.restore(lock, store::build(), &provider, cache, false);
    if (!roots) throw std::runtime_error("restore: " + roots.error().display());
    const fs::path path = packages::managed_index(data, manifest(), lock_bytes);
    auto written = write_index(packages::make_index(*roots).value(), path);
    if (!written) throw std::runtime_error("index: " + written.error().display());
    return path;
  }
};

TEST(ManagedLaunchIndex, RestoredPackagesAreVerifiedAgainstTheStoredIndex) {
  ManagedProject p;
  const std::string invalid = "invalid distribution metadata: ";
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            invalid + "restore the locked packages for this project before launch");

  const fs::path managed = p.restore();
  auto index = packages::launch_index(p.data, p.manifest(), p.bin);
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(*index, managed);
  EXPECT_EQ(managed.parent_path(), p.data / "plugin-environments" / std::string(kProjectId));

  // The same roots in another order are another environment.
  auto stored = plugin::local::parse_plugin_environment(read_file(managed)).value();
  ASSERT_EQ(stored.roots.size(), 2u);
  const std::string written = read_file(managed);
  std::swap(stored.roots[0], stored.roots[1]);
  ASSERT_TRUE(write_index(stored, managed));
  EXPECT_EQ(display(packages::launch_index(p.data, p.manifest(), p.bin)),
            invalid + "prepared environment differs from the installed package roots; restore it again");
  write_file(managed, written);

  // What the references see of it: the two objects and the two locked descriptors.
  const storage::ProjectRecord record{std::string(kProjectId), (p.project / "qelProject").native(), "Demo",
                                      "5.4.0", std::nullopt, false, std::nullopt};
  auto references = packages::package_references(p.data, std::span(&record, 1));
  ASSERT_TRUE(references) << references.error().display();
  EXPECT_TRUE(references->requirements.empty());
  EXPECT_EQ(references->lock_digests.size(), 2u);
  std::set<std::string> objects;
  for (const std::string& root : stored.roots) objects.insert(fs::path(root).filename().native());
  EXPECT_EQ(references->environment_roots, objects);

  // An installed file altered after the restore fails the store's verification.
  const fs::path object = stored.roots[0];
  fs::path victim;
  for (const auto& entry : fs::recursive_directory_iterator(object))
    if (entry.is_regular_file() && entry.path().filename() != "qelPluginArtifact.json" &&
        entry.path().extension() != ".json")
      victim = entry.path();
  ASSERT_FALSE(victim.empty());
  write_file(victim, read_file(victim) + "x");
  auto tampered = packages::launch_index(p.data, p.manifest(), p.bin);
  ASSERT_FALSE(tampered);
}

// The store's maintenance keeps what a prepared environment uses only while it can read
// the environments: when the folder cannot be read, or a link stands where it or a
// project's folder in it is kept, the run stops with the failure and the path, and
// every object stays. Render is kept by nothing else (core is
// kept by render's dependency on it).
TEST(ManagedMaintenance, EnvironmentsThatCannotBeReadStopMaintenanceWithNothingRemoved) {
  for (const UnreadableEnvironments& c : unreadable_environments()) {
    SCOPED_TRACE(c.name);
    ManagedProject p;
    p.restore();
    const fs::path environments = p.data / "plugin-environments";
    const fs::path objects = p.packages_store.root() / "objects";
    const std::vector<std::string> before = distribution::testing::names_in(objects);
    ASSERT_EQ(before.size(), 2u);
    if (c.unprivileged) distribution::testing::give_to_unprivileged(p.root);
    const std::string expected = c.make(p.data);
    const std::string result = distribution::testing::in_child(
        [&]() -> std::string {
          return display(p.packages_store.maintain(std::nullopt, true, 256, [&] {
            return packages::package_references(p.data, {});
          }));
        },
        {.soft_descriptors = std::nullopt, .unprivileged = c.unprivileged});
    EXPECT_EQ(result, expected);
    EXPECT_EQ(distribution::testing::names_in(objects), before);
  }
}

}  // namespace
}  // namespace qel::core::project_plugins::test
