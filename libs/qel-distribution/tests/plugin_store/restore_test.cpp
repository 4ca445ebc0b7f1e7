// Restoring a lock's packages into the store from signed repositories, and from the
// store alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/distribution/plugin_store/store.hpp"
#include "store_fixture.hpp"

namespace qel::distribution {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;
using testing::store::build;
using testing::store::candidate;
using testing::store::Data;
using testing::store::kCore;
using testing::store::lock_of;
using testing::store::resolution;

using testing::store::display;

struct Restore : testing::store::Opened {
  // `online` false passes no provider at all, which leaves the store with nothing but its own
  // objects and the cache.
  Result<std::vector<stdfs::path>> run(const plugin::PluginLock& lock, bool online = true, bool repair = false) {
    return store.restore(lock, build(), online ? &provider : nullptr, cache, repair);
  }
};

TEST(PackageRestore, InstallsInLockOrderAndThenRestoresOfflineFromTheStoreAlone) {
  Restore s;
  // Render first: the result follows the lock, not the order of installation.
  const plugin::PluginLock lock = lock_of({resolution({s.render, s.core})});
  auto online = s.run(lock);
  ASSERT_TRUE(online) << display(online);
  ASSERT_EQ(online->size(), 2u);
  // An object name begins with the 64 hex digits of the manifest's digest, followed by a part that
  // differs between installations, so only the prefix can be predicted.
  EXPECT_EQ((*online)[0].filename().string().substr(0, 64), s.render.selection().manifest.sha256);
  EXPECT_EQ((*online)[1].filename().string().substr(0, 64), s.core.selection().manifest.sha256);

  auto offline = s.run(lock, false);
  ASSERT_TRUE(offline) << display(offline);
  // Equal paths mean that the objects in place were reused, not installed again.
  EXPECT_EQ(*offline, *online);

  // With core's object gone, the offline run has to fail and name the artifact. The online run
  // then installs core under a new name and leaves render's object as it was.
  stdfs::remove_all((*online)[1]);
  EXPECT_EQ(display(s.run(lock, false)),
            "invalid distribution metadata: offline store cannot restore or repair core-1.0.0-linux; reconnect to "
            "its authenticated repository");
  auto again = s.run(lock);
  ASSERT_TRUE(again) << display(again);
  EXPECT_EQ((*again)[0], (*online)[0]);
  EXPECT_NE((*again)[1], (*online)[1]);
}

TEST(PackageRestore, OnlyTheFirstResolutionThatFitsTheBuildIsRestored) {
  Restore s;
  plugin::PluginResolution other = resolution({s.render, s.core});
  // Only the engine build differs from the resolution that fits, so this value alone decides that
  // the first entry is passed over.
  other.native.engine_build = "qel-5.5.0-linux";
  const plugin::PluginLock lock = lock_of({other, resolution({s.core})});
  auto restored = s.run(lock);
  ASSERT_TRUE(restored) << display(restored);
  ASSERT_EQ(restored->size(), 1u);
  // Render appears only in the skipped resolution; the absence of its record shows that nothing of
  // that one was installed.
  EXPECT_EQ(s.store.inventory_record(s.render.selection().manifest.sha256).value(), std::nullopt);

  EXPECT_EQ(display(s.run(lock_of({other}))),
            "invalid distribution metadata: plugin lock has no resolution for the selected Engine build");
}

TEST(PackageRestore, AnAlteredObjectFailsWithoutRepairAndIsReinstalledWithRepair) {
  Restore s;
  const plugin::PluginLock lock = lock_of({resolution({s.core})});
  const stdfs::path object = s.run(lock).value().at(0);
  write_file(object / "share" / "readme.txt", "altered\n");
  // An intact name is not enough: the files of an object are checked again on each of these
  // restores, and the altered one is named.
  EXPECT_EQ(display(s.run(lock)), "target integrity check failed: share/readme.txt");
  EXPECT_EQ(display(s.run(lock, false, true)),
            "invalid distribution metadata: offline store cannot restore or repair core-1.0.0-linux; reconnect to "
            "its authenticated repository");
  auto repaired = s.run(lock, true, true);
  ASSERT_TRUE(repaired) << display(repaired);
  EXPECT_NE(repaired->at(0), object);
  // Without `repair` and without a provider, this succeeds only if the restore now picks the new
  // object over the altered one.
  EXPECT_TRUE(s.run(lock, false));
}

// Each lock below is a copy of a good one with a single thing changed, or comes from another
// source, so each message can be traced to one difference.
TEST(PackageRestore, LockEntriesTheRepositoryCannotServeAsLocked) {
  Restore s;
  const plugin::PluginLock good = lock_of({resolution({s.core, s.render})});

  // An artifact locked from another trust root.
  const TrustedProvider other = s.data.provider("repo-b", "root-b.json");
  const plugin::PluginLock foreign = lock_of({resolution({candidate(other, kCore)})});
  EXPECT_EQ(display(s.run(foreign)), "invalid distribution metadata: locked plugin artifact belongs to a different trust root");

  plugin::PluginLock local = good;
  local.resolutions[0].artifacts[0].provenance = {Provenance::ExplicitLocal, std::nullopt};
  // The two runs differ only in `repair`, and they meet different checks first: without it the
  // provenance is refused, with it the missing trust root.
  EXPECT_EQ(display(s.run(local)),
            "invalid distribution metadata: managed store requires an exact authenticated artifact selection");
  EXPECT_EQ(display(s.run(local, true, true)),
            "invalid distribution metadata: locked plugin artifact belongs to a different trust root");

  plugin::PluginLock ownerless = good;
  // Removes the plugin but leaves its artifact in the lock.
  ownerless.resolutions[0].plugins.erase(ownerless.resolutions[0].plugins.begin());
  EXPECT_EQ(display(s.run(ownerless)), "invalid distribution metadata: locked artifact has no owning plugin");

  plugin::PluginLock other_version = good;
  other_version.resolutions[0].plugins[1].version = plugin::Version::parse("1.2.1").value();
  EXPECT_EQ(display(s.run(other_version)),
            "invalid distribution metadata: signed plugin artifact differs from the exact lock selection");

  // The repository now signs another descriptor for the locked render: refused before
  // anything is downloaded (core is installed first, in lock order).
  Data fresh;
  // A store and cache of their own start out empty, so the archive count below covers this restore
  // alone.
  const PluginPackageStore store = fresh.store();
  const DownloadCache cache = fresh.cache();
  const TrustedProvider changed = fresh.provider("repo-changed");
  EXPECT_EQ(display(store.restore(good, build(), &changed, cache, false)),
            "invalid distribution metadata: signed plugin artifact differs from the exact lock selection");
  EXPECT_EQ(cache.info()->archive_count, 1u) << "only core's archive was fetched";
  EXPECT_EQ(store.inventory_record(s.render.selection().manifest.sha256).value(), std::nullopt);
}

TEST(PackageRestore, RefusedAtOnceWhileMaintenanceHoldsTheStore) {
  Restore s;
  // The exclusive lease lasts as long as this variable, so it must stay in scope during the
  // restore.
  auto maintenance = s.store.operation_lease(true);
  ASSERT_TRUE(maintenance);
  EXPECT_EQ(display(s.run(lock_of({resolution({s.core})}))),
            "distribution I/O: Resource temporarily unavailable (held by a package pin or package store maintenance)");
  // The refusal comes before any download, so a blocked restore leaves the cache empty.
  EXPECT_EQ(s.cache.info()->archive_count, 0u);
}

}  // namespace
}  // namespace qel::distribution
