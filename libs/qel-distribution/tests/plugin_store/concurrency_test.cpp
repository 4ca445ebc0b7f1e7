// Several processes on one package store: locks held by another process, and two
// restoring processes racing while this one maintains and reads records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "store_fixture.hpp"

namespace qel::distribution {
namespace {

namespace stdfs = std::filesystem;
using plugin::store::PackageReferences;
using testing::store::build;
using testing::store::candidate;
using testing::store::Child;
using testing::store::Data;
using testing::store::fetch;
using testing::store::kCore;
using testing::store::kRender;

using testing::store::display;

// The refusal of an exclusive lease while others share it, and of a shared one while
// a pin or maintenance holds it alone.
const std::string kBusy = "distribution I/O: Resource temporarily unavailable (held by another package store operation)";
const std::string kBusyShared =
    "distribution I/O: Resource temporarily unavailable (held by a package pin or package store maintenance)";

TEST(PackageStoreProcesses, LocksHeldByAnotherProcessRefuseAtOnce) {
  const testing::store::Opened opened;
  const auto& [data, store, cache, provider, core, render] = opened;
  const std::string digest = core.selection().manifest.sha256;
  const auto lock = testing::store::lock_of({testing::store::resolution({core})});
  auto no_references = [] { return Result<PackageReferences>(PackageReferences{}); };
  {
    Child installer({"hold", (store.root() / "inventory" / (digest + ".lock")).string(), "exclusive"});
    ASSERT_EQ(installer.line(), "ready");
    EXPECT_EQ(display(store.install(core, fetch(cache, provider, core.artifact.archive.target), build(), false)),
              "invalid distribution metadata: package installation is in use: Resource temporarily unavailable");
  }
  {
    Child user({"hold", (store.root() / "maintenance.lock").string(), "shared"});
    ASSERT_EQ(user.line(), "ready");
    EXPECT_EQ(display(store.maintain(std::nullopt, false, 1, no_references)), kBusy);
    EXPECT_EQ(display(store.pin(digest, false)), kBusy);
    EXPECT_TRUE(store.restore(lock, build(), &provider, cache, false)) << "shared holders run side by side";
  }
  {
    Child maintenance({"hold", (store.root() / "maintenance.lock").string(), "exclusive"});
    ASSERT_EQ(maintenance.line(), "ready");
    EXPECT_EQ(display(store.restore(lock, build(), nullptr, cache, false)), kBusyShared);
    EXPECT_EQ(display(store.verify_installed_package(digest)), kBusyShared);
  }
  EXPECT_TRUE(store.restore(lock, build(), nullptr, cache, false));
}

TEST(PackageStoreProcesses, RacingRestoresNeverShowAHalfWrittenObjectOrRecord) {
  Data data;
  const PluginPackageStore store = data.store();
  const TrustedProvider provider = data.provider();
  const std::string core = candidate(provider, kCore).selection().manifest.sha256;
  const std::string render = candidate(provider, kRender).selection().manifest.sha256;

  std::vector<std::unique_ptr<Child>> children;
  for (const char* name : {"a", "b"})
    children.push_back(std::make_unique<Child>(std::vector<std::string>{
        "restore", data.store_path().string(), (data.dir / name).string(), "repo-1"}));

  // While they run: records are read whole or not at all, and a maintenance run either
  // finds the store busy or sees only complete objects (it reads every object's
  // metadata, so a partial one would fail it).
  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  std::thread reader([&] {
    while (!done.load()) {
      for (const std::string& digest : {core, render}) {
        auto record = store.inventory_record(digest);
        if (!record) faults.push_back("record: " + record.error().display());
      }
      auto report = store.maintain(std::nullopt, false, 1, [] { return Result<PackageReferences>(PackageReferences{}); });
      if (!report && report.error().display() != kBusy) faults.push_back("maintenance: " + report.error().display());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> outcomes;
  for (auto& child : children) {
    outcomes.push_back(child->line());
    child->finish();
  }
  done = true;
  reader.join();
  EXPECT_EQ(faults, std::vector<std::string>{});

  // Each gave way to the other and to maintenance while busy, and then succeeded.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok"}));
  std::vector<std::string> objects;
  for (const auto& e : stdfs::directory_iterator(store.root() / "objects")) objects.push_back(e.path().filename());
  EXPECT_EQ(objects.size(), 2u) << "one object per digest, no staging leftovers";
  auto offline = store.restore(testing::store::core_and_render(provider), build(), nullptr, data.cache(), false);
  EXPECT_TRUE(offline) << display(offline);
  auto report = store.maintain(std::nullopt, false, 1, [] { return Result<PackageReferences>(PackageReferences{}); });
  EXPECT_TRUE(report) << display(report);
}

}  // namespace
}  // namespace qel::distribution
