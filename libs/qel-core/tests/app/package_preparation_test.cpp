// Preparing a registered project's plugin packages on real signed repositories, a
// real package store and a real SQLite registry.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "preparation_fixture.hpp"
#include "qel/core/project/lease.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/distribution/plugin/lock.hpp"

namespace qel::core::testing {
namespace {

constexpr std::string_view kId = "7a1e3c5b-2d4f-4a6b-8c9d-0e1f2a3b4c5d";

std::string metadata(std::string_view text) { return "invalid distribution metadata: " + std::string(text); }

// Every file below `dir` with its modification time.
std::map<fs::path, std::int64_t> snapshot(const fs::path& dir) {
  std::map<fs::path, std::int64_t> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path()] = mtime(entry.path());
  return files;
}

// The names in `dir`, sorted.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PackageOperationArgument, ReadsTheNameAsAStringOrAsTheOneKeyOfANullObject) {
  using package_preparation::parse_package_operation;
  const std::vector<std::pair<std::string_view, PackageOperation>> accepted = {
      {R"("resolve")", PackageOperation::Resolve},        {R"("restore")", PackageOperation::Restore},
      {R"("update")", PackageOperation::Update},          {R"("repair")", PackageOperation::Repair},
      {R"({"restore":null})", PackageOperation::Restore}, {R"( {"update" : null} )", PackageOperation::Update},
  };
  for (const auto& [json, operation] : accepted) {
    auto read = parse_package_operation(json);
    ASSERT_TRUE(read) << json << ": " << read.error().display();
    EXPECT_EQ(*read, operation) << json;
  }
  for (std::string_view json : {R"("Restore")", R"("")", R"(3)", R"(null)", R"(["restore"])", R"({"restore":1})",
                                R"({"restore":{}})", R"({"restore":null,"repair":null})", R"({})",
                                R"("restore" "repair")", R"({"fetch":null})"}) {
    EXPECT_FALSE(parse_package_operation(json)) << json;
  }
}

TEST(PackagePreparation, ResolvesThenRestoresOnlineAndOfflineWithoutDownloadOrLockWrite) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);

  std::optional<distribution::TrustedProvider> provider = w.open("repo-1");
  auto resolved = w.prepare(p, PackageOperation::Resolve, &*provider);
  ASSERT_TRUE(resolved) << resolved.error().display();
  const std::string lock = read_file(p.lock);
  auto parsed = distribution::plugin::parse_plugin_lock(lock);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_TRUE(parsed->check_requirements(std::string(kCoreRequirements)));
  auto manifest = project::read(p.manifest);
  ASSERT_TRUE(manifest);
  const fs::path index = project_packages::managed_index(w.data(), *manifest, lock);
  EXPECT_EQ(*resolved, (project_plugins::ProjectPluginEnvironment{p.id, "qel-5.4.0-linux", {"core-1.0.0-linux"}, index}));

  // The index lists the one restored package object of the store, and is what a
  // launch of the project accepts.
  const std::string index_text = read_file(index);
  EXPECT_NE(index_text.find(fs::canonical(w.data() / "package-store" / "objects").string()), std::string::npos)
      << index_text;
  EXPECT_EQ(index_text.back(), '\n');
  auto launch = project_packages::launch_index(w.data(), *manifest, w.binary_dir);
  ASSERT_TRUE(launch) << launch.error().display();
  EXPECT_EQ(*launch, index);

  const auto lock_time = mtime(p.lock);
  const auto cache = snapshot(w.archives());
  ASSERT_FALSE(cache.empty());
  // Online and offline, repair included: the same environment, the lock untouched,
  // the index rewritten with the same bytes, and nothing fetched into the cache.
  for (auto [operation, online] : {std::pair{PackageOperation::Restore, true}, {PackageOperation::Restore, false},
                                   {PackageOperation::Repair, false}}) {
    auto restored = w.prepare(p, operation, online ? &*provider : nullptr);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(*restored, *resolved);
    EXPECT_EQ(mtime(p.lock), lock_time);
    EXPECT_EQ(read_file(p.lock), lock);
    EXPECT_EQ(read_file(index), index_text);
    EXPECT_EQ(snapshot(w.archives()), cache);
  }
  // No staged file is left beside the lock or the index.
  for (const fs::path& folder : {p.lock.parent_path(), index.parent_path()})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}

TEST(PackagePreparation, OfflineRestoreOfAMissingPackageFailsAndWritesNothing) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  {
    auto provider = w.open("repo-1");
    ASSERT_TRUE(w.prepare(p, PackageOperation::Resolve, &provider));
  }
  // The store loses the package (and the project its index).
  fs::remove_all(w.data() / "package-store");
  fs::remove_all(w.environments(p));
  const std::string lock = read_file(p.lock);
  const auto lock_time = mtime(p.lock);
  auto restored = w.prepare(p, PackageOperation::Restore, nullptr);
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().display().find("offline store cannot restore or repair"), std::string::npos)
      << restored.error().display();
  EXPECT_EQ(read_file(p.lock), lock);
  EXPECT_EQ(mtime(p.lock), lock_time);
  EXPECT_EQ(entries(w.environments(p)), std::vector<fs::path>{"prepare.lock"});
}

TEST(PackagePreparation, RepairFetchesAPackageWhoseInstalledCopyNoLongerVerifies) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  auto provider = w.open("repo-1");
  auto resolved = w.prepare(p, PackageOperation::Resolve, &provider);
  ASSERT_TRUE(resolved) << resolved.error().display();
  std::optional<fs::path> readme;
  for (const auto& entry : fs::recursive_directory_iterator(w.data() / "package-store" / "objects"))
    if (entry.path().filename() == "readme.txt") readme = entry.path();
  ASSERT_TRUE(readme);
  fs::permissions(*readme, fs::perms::owner_write, fs::perm_options::add);
  write_file(*readme, "tampered\n");

  auto restored = w.prepare(p, PackageOperation::Restore, &provider);
  EXPECT_FALSE(restored);
  auto repaired = w.prepare(p, PackageOperation::Repair, &provider);
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(repaired->artifacts, resolved->artifacts);
  auto offline = w.prepare(p, PackageOperation::Restore, nullptr);
  EXPECT_TRUE(offline) << offline.error().display();
}

TEST(PackagePreparation, ResolveKeepsEarlierSelectionsAndUpdateMovesToNewerPackages) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  {
    auto old = w.open("repo-1");
    ASSERT_TRUE(w.prepare(p, PackageOperation::Resolve, &old));
  }
  const std::string first = read_file(p.lock);
  const auto first_time = mtime(p.lock);
  auto manifest = project::read(p.manifest).value();

  // The repository now also signs core 1.1.0: resolving again keeps 1.0.0, which
  // gives the same lock bytes, so the lock file and the index name stay as they were.
  auto provider = w.open("repo-2");
  auto again = w.prepare(p, PackageOperation::Resolve, &provider);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->artifacts, std::vector<std::string>{"core-1.0.0-linux"});
  EXPECT_EQ(read_file(p.lock), first);
  EXPECT_EQ(mtime(p.lock), first_time);
  EXPECT_EQ(again->index, project_packages::managed_index(w.data(), manifest, first));

  auto updated = w.prepare(p, PackageOperation::Update, &provider);
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->artifacts, std::vector<std::string>{"core-1.1.0-linux"});
  const std::string second = read_file(p.lock);
  EXPECT_NE(second, first);
  EXPECT_EQ(updated->index, project_packages::managed_index(w.data(), manifest, second));
  EXPECT_NE(updated->index, again->index);
  auto launch = project_packages::launch_index(w.data(), manifest, w.binary_dir);
  ASSERT_TRUE(launch) << launch.error().display();
  EXPECT_EQ(*launch, *updated->index);

  // With the newer lock in place, resolve prefers its selection in turn.
  auto kept = w.prepare(p, PackageOperation::Resolve, &provider);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->artifacts, std::vector<std::string>{"core-1.1.0-linux"});
  EXPECT_EQ(read_file(p.lock), second);
}

TEST(PackagePreparation, RefusalsComeBeforeAnyWrite) {
  PreparationWorld w;
  auto build = build_manifest();
  build.version = "6.0.0";
  const std::int64_t newer = w.add_build("newer", {engine::Tool::Editor}, "6.0.0", build);

  const TestProject plain = w.project("plain", "11111111-2222-4333-8444-555555555555", "");
  const TestProject fresh = w.project("fresh", kId);
  const TestProject stale = w.project("stale", "21111111-2222-4333-8444-555555555555");
  {
    auto provider = w.open("repo-1");
    ASSERT_TRUE(w.prepare(stale, PackageOperation::Resolve, &provider));
  }
  write_file(stale.requirements, std::string(kCoreRequirements) + " ");

  struct Case {
    const TestProject* project;
    PackageOperation operation;
    std::optional<std::int64_t> installation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&plain, PackageOperation::Restore, {}, metadata("project does not declare portable plugin requirements")},
      {&fresh, PackageOperation::Resolve, {}, metadata("resolution requires an authenticated repository")},
      {&fresh, PackageOperation::Update, {}, metadata("resolution requires an authenticated repository")},
      {&fresh, PackageOperation::Restore, {}, metadata("resolve this project before restoring its packages")},
      {&fresh, PackageOperation::Repair, {}, metadata("resolve this project before restoring its packages")},
      // The build is judged before the repository is asked for.
      {&fresh, PackageOperation::Resolve, newer, metadata("select an Engine build compatible with the project")},
      {&stale, PackageOperation::Restore, {}, metadata("stale plugin lockfile")},
      {&stale, PackageOperation::Repair, {}, metadata("stale plugin lockfile")},
  };
  for (const Case& c : cases) {
    const auto before = snapshot(c.project->dir);
    auto prepared = w.prepare(*c.project, c.operation, nullptr, c.installation);
    ASSERT_FALSE(prepared) << c.project->dir << " " << static_cast<int>(c.operation);
    EXPECT_EQ(prepared.error().display(), c.error);
    EXPECT_EQ(snapshot(c.project->dir), before);
  }
  EXPECT_EQ(entries(w.environments(fresh)), std::vector<fs::path>{"prepare.lock"});
}

TEST(PackagePreparation, AMalformedLockFailsEveryOperation) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  auto provider = w.open("repo-1");
  for (std::string_view bytes : {std::string_view(""), std::string_view("{"),
                                 std::string_view(R"({"schema_version":1,"kind":"plugin-lock"})")}) {
    write_file(p.lock, bytes);
    const std::string expected = distribution::plugin::parse_plugin_lock(bytes).error().display();
    for (auto operation : {PackageOperation::Resolve, PackageOperation::Update, PackageOperation::Restore,
                           PackageOperation::Repair}) {
      auto prepared = w.prepare(p, operation, &provider);
      ASSERT_FALSE(prepared) << bytes;
      EXPECT_EQ(prepared.error().display(), expected) << bytes;
      EXPECT_EQ(read_file(p.lock), bytes);
    }
  }
  EXPECT_FALSE(fs::exists(w.data() / "package-store"));
}

TEST(PackagePreparation, ASecondPreparationOfTheProjectFailsAtOnce) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  auto manifest = project::read(p.manifest).value();
  std::optional<project_packages::ProjectLease> held;
  {
    auto lease = project_packages::project_lease(w.data(), manifest);
    ASSERT_TRUE(lease) << lease.error().display();
    held.emplace(std::move(*lease));
  }
  auto provider = w.open("repo-1");
  auto prepared = w.prepare(p, PackageOperation::Resolve, &provider);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().display().starts_with(metadata("project package operation is already running: ")))
      << prepared.error().display();
  EXPECT_FALSE(fs::exists(p.lock));
  // The holder keeps its lease; once it is gone the preparation runs.
  held.reset();
  auto again = w.prepare(p, PackageOperation::Resolve, &provider);
  EXPECT_TRUE(again) << again.error().display();
}

TEST(PackagePreparation, TheRegisteredIdentityMustStillBeTheManifests) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  write_file(p.manifest, manifest_text("31111111-2222-4333-8444-555555555555", "5, 4, 0", true));
  auto prepared = w.prepare(p, PackageOperation::Restore, nullptr);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(), metadata("project UUID changed"));

  auto missing = w.app->project_packages("41111111-2222-4333-8444-555555555555", w.installation,
                                         PackageOperation::Restore, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), project::ProjectError::Kind::Storage);
}

// Edits the requirements document as soon as the preparation creates the package
// store, which it does after reading the project's documents and before fetching.
TEST(PackagePreparation, DocumentsEditedDuringPreparationAreRefusedAndNothingIsWritten) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  ASSERT_FALSE(fs::exists(w.data() / "package-store"));
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, w.data().c_str(), IN_CREATE), 0);
  std::thread editor([&] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == "package-store") {
          write_file(p.requirements, std::string(kCoreRequirements) + "\n");
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  auto provider = w.open("repo-1");
  auto prepared = w.prepare(p, PackageOperation::Resolve, &provider);
  editor.join();
  ::close(watch);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(), metadata("project dependencies changed during package preparation"));
  // The package went into the store; neither the lock nor an index was written.
  EXPECT_FALSE(fs::is_empty(w.data() / "package-store" / "objects"));
  EXPECT_FALSE(fs::exists(p.lock));
  EXPECT_EQ(entries(w.environments(p)), std::vector<fs::path>{"prepare.lock"});
}

}  // namespace
}  // namespace qel::core::testing
