// Preparing a registered project's plugin packages on real signed repositories, a
// real package store and a real SQLite registry.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "file_checks.hpp"
#include "preparation_fixture.hpp"
#include "qel/core/project/lease.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "seams.hpp"

namespace qel::core::testing {
namespace {

using distribution::testing::names_in;

constexpr std::string_view kId = "7a1e3c5b-2d4f-4a6b-8c9d-0e1f2a3b4c5d";

// Every file below `dir` with its modification time.
std::map<fs::path, std::int64_t> snapshot(const fs::path& dir) {
  std::map<fs::path, std::int64_t> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path()] = mtime(entry.path());
  return files;
}

// The inode number of `path`.
ino_t inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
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
  const fs::path index = project_plugins::managed_index(w.data(), *manifest, lock);
  EXPECT_EQ(*resolved, (project_plugins::ProjectPluginEnvironment{p.id, "qel-5.4.0-linux", {"core-1.0.0-linux"}, index}));

  // The index lists the one restored package object of the store, and is what a
  // launch of the project accepts.
  const std::string index_text = read_file(index);
  EXPECT_NE(index_text.find(fs::canonical(w.data() / "package-store" / "objects").string()), std::string::npos)
      << index_text;
  EXPECT_EQ(index_text.back(), '\n');
  auto launch = project_plugins::launch_index(w.data(), *manifest, w.binary_dir);
  ASSERT_TRUE(launch) << launch.error().display();
  EXPECT_EQ(*launch, index);

  const auto lock_time = mtime(p.lock);
  const auto cache = snapshot(w.archives());
  ASSERT_FALSE(cache.empty());
  // Online and offline, repair included: the same environment, the lock untouched,
  // the index replaced by a new file (a new inode) with the same bytes, and nothing
  // fetched into the cache.
  ino_t index_inode = inode(index);
  for (auto [operation, online] : {std::pair{PackageOperation::Restore, true}, {PackageOperation::Restore, false},
                                   {PackageOperation::Repair, false}}) {
    auto restored = w.prepare(p, operation, online ? &*provider : nullptr);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(*restored, *resolved);
    EXPECT_EQ(mtime(p.lock), lock_time);
    EXPECT_EQ(read_file(p.lock), lock);
    EXPECT_EQ(read_file(index), index_text);
    const ino_t rewritten = inode(index);
    EXPECT_NE(rewritten, index_inode) << static_cast<int>(operation) << " " << online;
    index_inode = rewritten;
    EXPECT_EQ(snapshot(w.archives()), cache);
  }
  // Nothing but the documents beside the lock and the project lease with the one
  // index: no staged file is left behind.
  EXPECT_EQ(names_in(p.lock.parent_path()), (std::vector<std::string>{"requirements.json", "requirements.json.lock"}));
  EXPECT_EQ(names_in(index.parent_path()), (std::vector<std::string>{index.filename().string(), "prepare.lock"}));
}

// A new lock that cannot be written: the failure is an I/O error, the old lock keeps
// its bytes and its file, and no staged file is left in its folder. The whole world is
// made and used by an unprivileged user in a child process (root writes into read-only
// folders); the child's failures are reported by the child and counted here.
void lock_that_cannot_be_written() {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  {
    auto old = w.open("repo-1");
    ASSERT_TRUE(w.prepare(p, PackageOperation::Resolve, &old));
  }
  const std::string lock = read_file(p.lock);
  const auto lock_time = mtime(p.lock);
  const ino_t lock_inode = inode(p.lock);
  const fs::path folder = p.lock.parent_path();
  const auto listing = names_in(folder);
  fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Update moves to core 1.1.0 of the second repository, so a new lock must be written.
  auto provider = w.open("repo-2");
  auto updated = w.prepare(p, PackageOperation::Update, &provider);
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), project::ProjectError::Kind::PluginEnvironment);
  ASSERT_NE(updated.error().distribution_error(), nullptr);
  EXPECT_EQ(updated.error().distribution_error()->io_code(), std::errc::permission_denied)
      << updated.error().display();
  EXPECT_EQ(read_file(p.lock), lock);
  EXPECT_EQ(mtime(p.lock), lock_time);
  EXPECT_EQ(inode(p.lock), lock_inode);
  EXPECT_EQ(names_in(folder), listing);
  // The launch check still finds the index named after the old lock.
  auto manifest = project::read(p.manifest).value();
  auto launch = project_plugins::launch_index(w.data(), manifest, w.binary_dir);
  ASSERT_TRUE(launch) << launch.error().display();
  EXPECT_EQ(*launch, project_plugins::managed_index(w.data(), manifest, lock));
}

TEST(PackagePreparation, ALockThatCannotBeWrittenKeepsTheOldOneAndLeavesNoStagedFile) {
  const std::string result = distribution::testing::in_child(
      [] {
        lock_that_cannot_be_written();
        return ::testing::Test::HasFailure() ? std::string("failed (see the child's output)") : std::string("ok");
      },
      {.soft_descriptors = std::nullopt, .unprivileged = true});
  EXPECT_EQ(result, "ok");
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
  EXPECT_EQ(names_in(w.environments(p)), std::vector<std::string>{"prepare.lock"});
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
  EXPECT_EQ(again->index, project_plugins::managed_index(w.data(), manifest, first));

  auto updated = w.prepare(p, PackageOperation::Update, &provider);
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->artifacts, std::vector<std::string>{"core-1.1.0-linux"});
  const std::string second = read_file(p.lock);
  EXPECT_NE(second, first);
  EXPECT_EQ(updated->index, project_plugins::managed_index(w.data(), manifest, second));
  EXPECT_NE(updated->index, again->index);
  auto launch = project_plugins::launch_index(w.data(), manifest, w.binary_dir);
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

  // A real provider whose repository is gone once it is open: any repository access
  // would fail with another error than the build's refusal.
  const fs::path vanished = w.dir / "vanished-repository";
  fs::copy(w.scenario_dir / "repo-1", vanished, fs::copy_options::recursive);
  auto opened = distribution::TrustedProvider::open(vanished, w.scenario_dir / "root.json", w.app->trust_base());
  ASSERT_TRUE(opened) << opened.error().display();
  fs::remove_all(vanished);
  const auto cache = snapshot(w.archives());

  struct Case {
    const TestProject* project;
    PackageOperation operation;
    std::optional<std::int64_t> installation;
    std::string error;
    const distribution::TrustedProvider* provider = nullptr;
  };
  const std::vector<Case> cases = {
      {&plain, PackageOperation::Restore, {}, metadata("project does not declare portable plugin requirements")},
      {&fresh, PackageOperation::Resolve, {}, metadata("resolution requires an authenticated repository")},
      {&fresh, PackageOperation::Update, {}, metadata("resolution requires an authenticated repository")},
      {&fresh, PackageOperation::Restore, {}, metadata("resolve this project before restoring its packages")},
      {&fresh, PackageOperation::Repair, {}, metadata("resolve this project before restoring its packages")},
      // The build is judged before the repository is asked for.
      {&fresh, PackageOperation::Resolve, newer, metadata("select an Engine build compatible with the project")},
      {&fresh, PackageOperation::Resolve, newer, metadata("select an Engine build compatible with the project"),
       &*opened},
      {&fresh, PackageOperation::Update, newer, metadata("select an Engine build compatible with the project"),
       &*opened},
      {&stale, PackageOperation::Restore, {}, metadata("stale plugin lockfile")},
      {&stale, PackageOperation::Repair, {}, metadata("stale plugin lockfile")},
  };
  for (const Case& c : cases) {
    const auto before = snapshot(c.project->dir);
    auto prepared = w.prepare(*c.project, c.operation, c.provider, c.installation);
    ASSERT_FALSE(prepared) << c.project->dir << " " << static_cast<int>(c.operation);
    EXPECT_EQ(prepared.error().display(), c.error);
    EXPECT_EQ(snapshot(c.project->dir), before);
  }
  EXPECT_EQ(snapshot(w.archives()), cache);
  EXPECT_EQ(names_in(w.environments(fresh)), std::vector<std::string>{"prepare.lock"});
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

// Store maintenance holds the store: the preparation fails at once with the store's
// busy error, writes nothing, and lets go of the project, so a later one runs.
TEST(PackagePreparation, ABusyStoreRefusesAtOnceAndReleasesTheProject) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  auto manifest = project::read(p.manifest).value();
  auto provider = w.open("repo-1");
  {
    auto store = project_packages::package_store(w.data());
    ASSERT_TRUE(store) << store.error().display();
    auto exclusive = store->operation_lease(true);
    ASSERT_TRUE(exclusive) << exclusive.error().display();
    const auto project = snapshot(p.dir);
    const auto objects = snapshot(w.data() / "package-store");
    auto busy = w.prepare(p, PackageOperation::Resolve, &provider);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), project::ProjectError::Kind::PluginEnvironment);
    ASSERT_NE(busy.error().distribution_error(), nullptr);
    EXPECT_EQ(busy.error().distribution_error()->io_code(), std::errc::operation_would_block)
        << busy.error().display();
    EXPECT_EQ(snapshot(p.dir), project);
    EXPECT_EQ(snapshot(w.data() / "package-store"), objects);
    EXPECT_EQ(names_in(w.environments(p)), std::vector<std::string>{"prepare.lock"});
    EXPECT_EQ(w.cached_archives(), 0u);
    // The project lease went with the failed call.
    auto lease = project_packages::project_lease(w.data(), manifest);
    EXPECT_TRUE(lease) << lease.error().display();
  }
  auto prepared = w.prepare(p, PackageOperation::Resolve, &provider);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_TRUE(fs::exists(p.lock));
}

TEST(PackagePreparation, TheRegisteredIdentityMustStillBeTheManifests) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  write_file(p.manifest, manifest_text("31111111-2222-4333-8444-555555555555", "5, 4, 0", true));
  auto prepared = w.prepare(p, PackageOperation::Restore, nullptr);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(), metadata("project UUID changed"));

  auto missing = package_preparation::project_packages(*w.app, "41111111-2222-4333-8444-555555555555", w.installation,
                                         PackageOperation::Restore, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), project::ProjectError::Kind::Storage);
}

// Each edit is made at the moment the packages are in the store and the preparation
// is about to read the project's documents again.
TEST(PackagePreparation, DocumentsEditedDuringPreparationAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string_view name;
    PackageOperation operation;
    bool resolved_before;  // a lock (and its index) exists when the preparation starts
    std::function<void(const TestProject&)> edit;
  };
  const std::vector<Case> cases = {
      {"requirements edited during a resolve", PackageOperation::Resolve, false,
       [](const TestProject& p) { write_file(p.requirements, std::string(kCoreRequirements) + "\n"); }},
      {"manifest appended to during a resolve", PackageOperation::Resolve, false,
       [](const TestProject& p) { write_file(p.manifest, read_file(p.manifest) + "\n"); }},
      {"a lock appearing during a resolve", PackageOperation::Resolve, false,
       [](const TestProject& p) { write_file(p.lock, "{}"); }},
      {"the lock altered during a restore", PackageOperation::Restore, true,
       [](const TestProject& p) { write_file(p.lock, read_file(p.lock) + " "); }},
      {"the lock deleted during a restore", PackageOperation::Restore, true,
       [](const TestProject& p) { fs::remove(p.lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationWorld w;
    const TestProject p = w.project("one", kId);
    auto provider = w.open("repo-1");
    if (c.resolved_before) {
      ASSERT_TRUE(w.prepare(p, PackageOperation::Resolve, &provider));
    }
    const auto environments = snapshot(w.environments(p));
    const auto environment_names = fs::exists(w.environments(p)) ? names_in(w.environments(p)) : std::vector<std::string>{};
    std::optional<std::string> lock_after_edit;
    int edits = 0;
    ::qel::distribution::testing::hook<::qel::base::TestHook<>>("package_preparation.recheck").set([&] {
      ++edits;
      c.edit(p);
      lock_after_edit = fs::exists(p.lock) ? std::optional(read_file(p.lock)) : std::nullopt;
    });
    auto prepared = w.prepare(p, c.operation, &provider);
    ::qel::distribution::testing::hook<::qel::base::TestHook<>>("package_preparation.recheck").set({});
    EXPECT_EQ(edits, 1);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), metadata("project dependencies changed during package preparation"));
    // The package went into the store; neither a lock nor an index was written.
    EXPECT_FALSE(fs::is_empty(w.data() / "package-store" / "objects"));
    EXPECT_EQ(fs::exists(p.lock) ? std::optional(read_file(p.lock)) : std::nullopt, lock_after_edit);
    if (c.resolved_before) {
      EXPECT_EQ(snapshot(w.environments(p)), environments);
      EXPECT_EQ(names_in(w.environments(p)), environment_names);
    } else {
      EXPECT_EQ(names_in(w.environments(p)), std::vector<std::string>{"prepare.lock"});
    }
  }
}

// The lock's folder, swapped for a link to a copy after the documents were checked,
// still receives the lock; the copy the link points at gets nothing.
TEST(PackagePreparation, TheLockGoesIntoTheFolderThatWasCheckedNotWhereALinkNowPoints) {
  PreparationWorld w;
  const TestProject p = w.project("one", kId);
  auto provider = w.open("repo-1");
  const fs::path folder = p.lock.parent_path();
  const fs::path copy = w.dir / "copy";
  bool swapped = false;
  ::qel::distribution::testing::hook<::qel::base::TestHook<>>("package_preparation.checked").set([&] {
    fs::copy(folder, copy, fs::copy_options::recursive);
    fs::rename(folder, p.dir / "Checked");
    fs::create_directory_symlink(copy, folder);
    swapped = true;
  });
  auto prepared = w.prepare(p, PackageOperation::Resolve, &provider);
  ::qel::distribution::testing::hook<::qel::base::TestHook<>>("package_preparation.checked").set({});
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_TRUE(fs::is_regular_file(p.dir / "Checked" / p.lock.filename()));
  EXPECT_FALSE(fs::exists(copy / p.lock.filename()));
}

}  // namespace
}  // namespace qel::core::testing
