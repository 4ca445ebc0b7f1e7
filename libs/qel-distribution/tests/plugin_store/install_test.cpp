// Installing and verifying packages of the package store: real archives from signed
// repositories, extracted into real directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "file_checks.hpp"
#include "flush_watch.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "seams.hpp"
#include "store_fixture.hpp"

namespace qel::distribution {
namespace {

namespace stdfs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;
using testing::store::build;
using testing::store::candidate;
using testing::store::Data;
using testing::store::fetch;
using testing::store::kCore;

using testing::store::display;

// A store opened by the base fixture plus the digest the tests look things up by. The base is
// constructed first, so `core` is ready when `digest` is initialised from it. That sha256 starts
// the object's folder name and names the inventory record and the install lock.
struct Installed : testing::store::Opened {
  std::string digest = core.selection().manifest.sha256;

  // Fetches the archive through the cache and hands it to the store, so a second call takes the
  // same path as the first and it is the store that decides to reuse the object. With `repair`
  // false an altered object is an error; with true it is replaced.
  Result<stdfs::path> install(bool repair = false, const model::BuildManifest& b = build()) {
    const CachedArchive archive = fetch(cache, provider, core.artifact.archive.target);
    return store.install(core, archive, b, repair);
  }
};

// Follows one plugin through its first installation and then a second one. The first half fixes
// the layout on disk: the object folder, its lease file and its inventory record. The second half
// shows that a repeated install answers with the same path and adds neither an object nor a
// repository.
TEST(PackageInstall, APluginBecomesAnObjectAndIsReusedWhileItVerifies) {
  Installed s;
  auto object = s.install();
  ASSERT_TRUE(object) << display(object);
  const std::string name = object->filename();
  // An object's name is the 64 hex digits of the digest, a dash, and a suffix. Hence `substr(0,
  // 65)` takes the digest with its dash, and `substr(65)` further down takes the suffix, which is
  // what the inventory record stores as "directory".
  EXPECT_EQ(name.substr(0, 65), s.digest + "-");
  EXPECT_EQ(names_in(s.store.root() / "objects"), std::vector<std::string>{name});
  EXPECT_EQ(names_in(*object),
            (std::vector<std::string>{"bin", "plugins", "qelPluginArtifact.json", "share"}));
  EXPECT_EQ(read_file(*object / "qelPluginArtifact.json"), s.core.artifact_bytes);
  EXPECT_EQ(read_file(*object / s.core.artifact.plugin_manifest.path), s.core.manifest_bytes);
  EXPECT_EQ(mode_of(*object / "bin" / "libmain.so"), 0755u);
  EXPECT_EQ(mode_of(*object / "share" / "readme.txt"), 0644u);
  EXPECT_TRUE(stdfs::is_regular_file(s.store.root() / "leases" / name));
  // The record is compared as raw text, so key order and the absence of spaces are part of what is
  // checked. It holds the suffix alone; the digest is found in the record's own file name.
  EXPECT_EQ(read_file(s.store.root() / "inventory" / (s.digest + ".json")),
            "{\"directory\":\"" + name.substr(65) + "\",\"repositories\":[\"" + s.provider.root_identity() + "\"]}");
  EXPECT_TRUE(s.store.has_installed_receipt(s.digest).value());

  auto again = s.install();
  ASSERT_TRUE(again) << display(again);
  EXPECT_EQ(*again, *object);
  EXPECT_EQ(names_in(s.store.root() / "objects"), std::vector<std::string>{name});
  EXPECT_EQ(s.store.inventory_record(s.digest).value()->repositories,
            std::set<std::string>{s.provider.root_identity()});
  EXPECT_TRUE(s.store.verify_installed_package(s.digest)) << display(s.store.verify_installed_package(s.digest));
}

// How many directory flushes `run` asks for, none of them failing.
std::size_t directory_syncs_of(const std::function<void()>& run) {
  // The hook keeps its own copy of the pointer, so the counter lives as long as either the hook or
  // this function needs it. It is atomic so that flushes asked for from several threads would
  // still be counted correctly.
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  auto& syncs = testing::hook<base::TestHook<bool()>>("fs.sync_directory");
  syncs.set([calls]() -> std::optional<bool> {
    calls->fetch_add(1);
    return false;
  });
  run();
  // Taken off before the tally is read, so flushes made by later code do not reach this counter.
  syncs.set(nullptr);
  return calls->load();
}

// The rename into "objects" publishes the object: a flush of "objects" that fails
// after it (and the inventory's after its record) is a warning naming the object, and
// the package is installed and recorded, for a plugin and for a content package alike.
TEST(PackageInstall, AFailedFlushAfterTheObjectsRenameIsAWarningAndThePackageIsInstalled) {
  // The steps are functions of the fixture rather than ready values, because each case runs twice
  // on separate stores: once to count the flushes and once to make the last two fail.
  struct Case {
    const char* what;
    std::function<Result<stdfs::path>(Installed&)> install;
    std::string (*digest)(Installed&);
    // Turns the path answered by the install into the object's folder. A plugin install answers
    // with the object itself, a content install with the "project" folder inside it, so the
    // content case goes one level up.
    stdfs::path (*object)(const stdfs::path& answer);
  } cases[] = {
      {"plugin",
       [](Installed& s) {
         const CachedArchive archive = fetch(s.cache, s.provider, s.core.artifact.archive.target);
         return s.store.install(s.core, archive, build(), false);
       },
       [](Installed& s) { return s.digest; }, [](const stdfs::path& answer) { return answer; }},
      {"content",
       [](Installed& s) -> Result<stdfs::path> {
         const VerifiedContentPackage sample =
             s.provider.verified_content_package(content::ContentKind::Sample, "com.example.store", "1.0.0").value();
         const CachedArchive archive = fetch(s.cache, s.provider, sample.package.archive.target);
         // Unlike `install_content`, `publish_content` is given its archive and lease by the
         // caller. The lease is moved in, so the store holds it from then on; a lease that can't
         // be had is returned as this case's error instead of being dereferenced.
         auto lease = s.store.operation_lease(false);
         if (!lease) return std::unexpected(std::move(lease).error());
         return s.store.publish_content(sample, archive, std::move(*lease));
       },
       [](Installed& s) {
         return s.provider.verified_content_package(content::ContentKind::Sample, "com.example.store", "1.0.0")
             .value()
             .target.sha256;
       },
       [](const stdfs::path& answer) { return answer.parent_path(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The object's rename is the last flush but one: the inventory record's follows.
    std::size_t flushes = 0;
    {
      // A dry run on a store of its own, gone at the end of the block. The fetch is part of
      // `c.install`, so flushes made while caching the archive are counted here just as they will
      // occur in the real run. Building the fixture stays outside the count.
      Installed counted;
      flushes = directory_syncs_of([&] { ASSERT_TRUE(c.install(counted)); });
    }
    // `flushes` is unsigned, so without this check a count of 0 or 1 would wrap round in `flushes
    // - 2` and no flush would ever fail.
    ASSERT_GE(flushes, 2u);
    Installed s;
    testing::CapturedWarnings warnings;
    // Set only after the fixture is built, to match the count. With 10 flushes counted, the first
    // 8 succeed and the 9th and 10th fail: the one after the object's rename and the one after the
    // inventory record's.
    testing::fail_directory_syncs_after(flushes - 2);
    auto installed = c.install(s);
    testing::fail_directory_syncs_after(std::nullopt);
    ASSERT_TRUE(installed) << display(installed);
    // The warnings print resolved paths, so the expected ones are made canonical too; otherwise a
    // link in the path of the temporary folder would make the texts differ.
    const stdfs::path object = stdfs::canonical(c.object(*installed));
    const std::string digest = c.digest(s);
    EXPECT_EQ(names_in(s.store.root() / "objects"), std::vector<std::string>{object.filename()});
    EXPECT_TRUE(s.store.verify_installed_package(digest)) << display(s.store.verify_installed_package(digest));
    // The whole captured text is compared, which fixes the order, object first and record second,
    // and also rules out a third warning from an earlier flush.
    EXPECT_EQ(warnings.text(),
              "warning directory not flushed after renaming " + object.string() +
                  " into place: Input/output error; the change is made, but may not survive a system crash\n"
                  "warning directory not flushed after renaming " +
                  (stdfs::canonical(s.store.root() / "inventory") / (digest + ".json")).string() +
                  " into place: Input/output error; the change is made, but may not survive a system crash\n");
  }
}

// The paths flushed while `run` runs, in order.
std::vector<std::string> flushes_of(const std::function<void()>& run) {
  testing::Flushes flushes;
  run();
  return flushes.take();
}

// An object is whole on disk before the rename that publishes it: each metadata file
// the store writes into the stage is flushed, then the folder that holds it, while the
// stage still has its own name; the lease file is flushed with its folder as well.
TEST(PackageInstall, AnObjectIsFlushedWithItsFoldersBeforeItsRename) {
  Installed s;
  // Optional because the result is only assigned inside the lambda, while the flushes are being
  // recorded, and is examined afterwards.
  std::optional<Result<stdfs::path>> installed;
  const std::vector<std::string> seen = flushes_of([&] { installed = s.install(); });
  ASSERT_TRUE(*installed) << display(*installed);
  const stdfs::path objects = stdfs::canonical(s.store.root() / "objects");
  const std::string name = (*installed)->filename();
  std::string stage;
  for (const std::string& path : seen)
    if (path.starts_with((objects / ".qel-plugin-stage-").string())) {
      // The stage's name is not known beforehand, so it is read from the first recorded path below
      // it. For "objects/.qel-plugin-stage-x/bin" the path relative to "objects" begins with
      // ".qel-plugin-stage-x", and that first component is the stage.
      stage = stdfs::path(path).lexically_relative(objects).begin()->string();
      break;
    }
  ASSERT_FALSE(stage.empty()) << "nothing of the stage was flushed";
  // Index of the last time a path was flushed, or -1 if it never was. The reverse search makes it
  // the last: with 5 flushes and a match at index 3, `rend - found` is 4, less one gives 3.
  const auto last = [&](const stdfs::path& path) {
    const auto found = std::find(seen.rbegin(), seen.rend(), path.string());
    return found == seen.rend() ? -1 : static_cast<long>(seen.rend() - found) - 1;
  };
  const stdfs::path staged = objects / stage;
  const stdfs::path manifest = stdfs::path(s.core.artifact.plugin_manifest.path);
  // Pairs of a written file and the folder whose entry for it must reach the disk. The plugin
  // manifest may lie deeper in the stage, so its folder is its own parent and not the stage.
  const std::pair<stdfs::path, stdfs::path> written[] = {
      {staged / "qelPluginArtifact.json", staged},
      {staged / manifest, staged / manifest.parent_path()},
      {stdfs::canonical(s.store.root() / "leases") / name, stdfs::canonical(s.store.root() / "leases")},
  };
  for (const auto& [file, folder] : written) {
    SCOPED_TRACE(file.string());
    ASSERT_GE(last(file), 0) << "not flushed";
    // Comparing last positions matters: a folder flushed only before the file was written would
    // not make the file's entry durable, and that order fails here.
    EXPECT_GT(last(folder), last(file)) << folder << " not flushed after it";
  }
  // The renamed object is flushed in "objects" after all of it.
  EXPECT_GT(last(objects), last(staged));
}

TEST(PackageInstall, TheSameArtifactFromASecondTrustRootReusesTheObjectAndRecordsBothRoots) {
  Installed s;
  auto object = s.install();
  ASSERT_TRUE(object) << display(object);
  const TrustedProvider other = s.data.provider("repo-b", "root-b.json");
  const plugin::VerifiedPluginArtifact same = candidate(other, kCore);
  // The precondition of the whole test. Both repositories must offer the same manifest target,
  // hence the same digest; otherwise two objects would be right and reuse would prove nothing.
  ASSERT_EQ(same.selection().manifest, s.core.selection().manifest);
  const CachedArchive archive = fetch(s.cache, other, same.artifact.archive.target);
  auto reused = s.store.install(same, archive, build(), false);
  ASSERT_TRUE(reused) << display(reused);
  EXPECT_EQ(*reused, *object);
  std::vector<std::string> expected{s.provider.root_identity(), other.root_identity()};
  // The record keeps its repositories in a `std::set`, which iterates in ascending order, while
  // which of the two root identities sorts first is not known here.
  std::ranges::sort(expected);
  const auto repositories = s.store.inventory_record(s.digest).value()->repositories;
  EXPECT_EQ(std::vector<std::string>(repositories.begin(), repositories.end()), expected);
  // A selection verifies only for a repository its record lists.
  EXPECT_EQ(display(s.store.verify(s.core.selection(), s.core.artifact.version, build())), "(success)");
}

TEST(PackageInstall, AnAlteredObjectFailsWithoutRepairAndIsReplacedWithRepair) {
  Installed s;
  auto object = s.install();
  ASSERT_TRUE(object) << display(object);
  write_file(*object / "share" / "readme.txt", "changed bytes\n");
  // Keeps the mode the inventory lists, so that the install fails over the file's content and not
  // over its permissions.
  stdfs::permissions(*object / "share" / "readme.txt", stdfs::perms(0644));
  EXPECT_EQ(display(s.install()), "target integrity check failed: share/readme.txt");

  auto repaired = s.install(true);
  ASSERT_TRUE(repaired) << display(repaired);
  // A repair does not write into the damaged folder. It publishes a new object with the same
  // digest and another suffix, then points the inventory record at it, which the check of
  // "directory" below confirms.
  EXPECT_NE(*repaired, *object);
  EXPECT_TRUE(stdfs::exists(*object)) << "the superseded object stays for maintenance";
  EXPECT_EQ(s.store.inventory_record(s.digest).value()->directory, repaired->filename().string().substr(65));
  EXPECT_TRUE(s.store.verify(s.core.selection(), s.core.artifact.version, build()).value());
}

// Three refusals in the order of how far an install gets: the selection, the cached archive, and
// the free space. One fixture serves them all, because a refused install leaves no object behind
// for the next one to find.
TEST(PackageInstall, RefusalsBeforeAnythingIsStaged) {
  Installed s;
  const CachedArchive archive = fetch(s.cache, s.provider, s.core.artifact.archive.target);

  plugin::VerifiedPluginArtifact local = s.core;
  local.repository = "";
  EXPECT_EQ(display(s.store.install(local, archive, build(), false)),
            "invalid distribution metadata: managed store requires an exact authenticated artifact selection");
  EXPECT_EQ(names_in(s.store.root() / "inventory"), std::vector<std::string>{})
      << "no install lock was taken";

  // The same file on disk under a target that claims one byte more. The mismatch lies in the
  // metadata alone, so it is the comparison of the two targets that refuses it.
  model::Target longer = archive.target();
  longer.size += 1;
  const CachedArchive other(longer, archive.path(), *s.cache.maintenance_lock(false));
  EXPECT_EQ(display(s.store.install(s.core, other, build(), false)),
            "invalid distribution metadata: cached plugin archive does not match verified metadata");

  const std::uint64_t total = 32 + 27 + 64;  // the three files of the inventory
  // The boundary on both sides: 32 + 27 + 64 is 123, so 122 free bytes are refused and exactly 123
  // are enough. That also shows that the store's own metadata files are not added to the space
  // required.
  for (std::uint64_t free : {total - 1, total}) {
    const auto answered = testing::answer_free_bytes([free](int) -> std::optional<std::uint64_t> { return free; });
    auto result = s.store.install(s.core, archive, build(false), false);
    if (free < total) {
      EXPECT_EQ(display(result), "invalid distribution metadata: insufficient disk space for plugin installation");
      EXPECT_EQ(names_in(s.store.root() / "objects"), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(result) << display(result);
      // The build does not declare object leases: no lease file.
      EXPECT_EQ(names_in(s.store.root() / "leases"), std::vector<std::string>{});
    }
  }
}

TEST(PackageInstall, TheInstallLockOfADigestMakesAConcurrentInstallationFail) {
  Installed s;
  // Takes the same lock file an install of this digest uses and keeps it in `held` until the test
  // ends. The install does not wait for the lock but fails at once, before it has put anything
  // into "objects".
  auto held = plugin::store::lock_package_file(s.store.root() / "inventory" / (s.digest + ".lock"));
  ASSERT_TRUE(held);
  EXPECT_EQ(display(s.install()),
            "invalid distribution metadata: package installation is in use: Resource temporarily unavailable");
  EXPECT_EQ(names_in(s.store.root() / "objects"), std::vector<std::string>{});
}

// Each case damages the installed object in place, asks both verifiers about it, and then puts an
// intact copy back. The expected messages contain the object's real path, so the table can only be
// built once the plugin is installed.
TEST(PackageVerify, ObjectTreesMustMatchTheirInventoryExactly) {
  Installed s;
  const stdfs::path object = s.install().value();
  const std::string descriptor_path(kCore);
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> change;
    std::string directory_error;  // verify_directory
    // Empty means that `verify_installed_package` must report the same text as `verify_directory`;
    // it is filled in only where the two differ.
    std::string package_error;    // verify_installed_package
  };
  const std::string link_refused = "invalid distribution metadata: unexpected local plugin path type: ";
  const std::vector<Case> cases = {
      {"extra empty directory", [](const stdfs::path& o) { stdfs::create_directory(o / "share" / "empty"); },
       "invalid distribution metadata: unlisted path in installed package: share/empty", ""},
      {"extra file", [](const stdfs::path& o) { write_file(o / "bin" / "extra", "x"); },
       "invalid distribution metadata: unlisted path in installed package: bin/extra", ""},
      {"file replaced by a link",
       [](const stdfs::path& o) {
         // The link leads to the very same file, with the right bytes and mode, and is still
         // refused for its type. The "moved" file is unlisted as well, but the link is what gets
         // reported.
         stdfs::rename(o / "bin" / "libmain.so", o / "moved");
         stdfs::create_symlink(o / "moved", o / "bin" / "libmain.so");
       },
       link_refused + (object / "bin" / "libmain.so").string(), ""},
      {"directory replaced by a link",
       [](const stdfs::path& o) {
         stdfs::rename(o / "share", o / "share-real");
         stdfs::create_directory_symlink(o / "share-real", o / "share");
       },
       "invalid distribution metadata: plugin path crosses a link or non-directory: " + (object / "share").string(), ""},
      {"missing file", [](const stdfs::path& o) { stdfs::remove(o / "share" / "data" / "table.bin"); },
       "distribution I/O: No such file or directory", ""},
      {"mode changed", [](const stdfs::path& o) { stdfs::permissions(o / "bin" / "libmain.so", stdfs::perms(0644)); },
       "invalid distribution metadata: incorrect installed file permissions: bin/libmain.so", ""},
      {"descriptor one byte longer", [](const stdfs::path& o) {
         // One trailing space is enough, as the descriptor is checked by digest over its exact
         // bytes. The messages differ because `verify_directory` knows the selection and names its
         // path, whereas `verify_installed_package` is given only a digest.
         write_file(o / "qelPluginArtifact.json", read_file(o / "qelPluginArtifact.json") + " ");
       },
       "target integrity check failed: " + descriptor_path, "target integrity check failed: " + s.digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy lies outside the object, so it is not itself an unlisted path while the verifiers
    // run.
    const stdfs::path copy = s.data.dir / "copy";
    stdfs::remove_all(copy);
    stdfs::copy(object, copy, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    c.change(object);
    auto checked = s.store.verify_directory(object, s.core.selection(), s.core.artifact.version, build());
    EXPECT_EQ(display(checked), c.directory_error);
    EXPECT_EQ(display(s.store.verify_installed_package(s.digest)),
              c.package_error.empty() ? c.directory_error : c.package_error);
    stdfs::remove_all(object);
    stdfs::rename(copy, object);
    // Proves that the restored object is intact, modes included, before the next case starts;
    // otherwise a leftover of this change could be taken for the result of the next.
    ASSERT_TRUE(s.store.verify_installed_package(s.digest));
  }
}

TEST(PackageVerify, InventoriesThatOverlapTheirMetadata) {
  testing::TempDir dir;
  write_file(dir / "qelPluginArtifact.json", "{}");
  write_file(dir / "a", "a");
  const std::string hash = base::sha256_hex("a");
  using plugin::store::verify_installed_inventory;
  // An inventory entry is path, size, sha256 and mode; the second argument lists the metadata
  // paths, which are allowed on disk without being in the inventory. Here one path stands in both
  // lists, and that is refused even though the file matches its entry.
  EXPECT_EQ(display(verify_installed_inventory(
                dir.path(), {{"qelPluginArtifact.json", 2, base::sha256_hex("{}"), 0644}},
                {"qelPluginArtifact.json"})),
            "invalid distribution metadata: package inventory overlaps its metadata");
  // "a" is listed as a file, while the metadata path "a/b" needs "a" to be a folder. Both can't
  // hold.
  EXPECT_EQ(display(verify_installed_inventory(dir.path(), {{"a", 1, hash, 0644}}, {"qelPluginArtifact.json", "a/b"})),
            "invalid distribution metadata: package inventory overlaps a metadata directory");
  EXPECT_EQ(display(verify_installed_inventory(dir.path(), {{"a", 1, hash, 0644}}, {})),
            "invalid distribution metadata: unlisted path in installed package: qelPluginArtifact.json");
  // The opposite of the case before: nothing on disk is unlisted, but the metadata path "b" does
  // not exist.
  EXPECT_EQ(display(verify_installed_inventory(dir.path(), {{"a", 1, hash, 0644}}, {"qelPluginArtifact.json", "b"})),
            "invalid distribution metadata: installed package is missing inventory paths");
}

TEST(PackageVerify, ASelectionRecordedOnlyForAnotherRepositoryIsNotInstalled) {
  Data data;
  const PluginPackageStore store = data.store();
  const DownloadCache cache = data.cache();
  const TrustedProvider other = data.provider("repo-b", "root-b.json");
  const plugin::VerifiedPluginArtifact core_b = candidate(other, kCore);
  ASSERT_TRUE(store.install(core_b, fetch(cache, other, core_b.artifact.archive.target), build(), false));
  const TrustedProvider provider = data.provider();
  const plugin::VerifiedPluginArtifact core = candidate(provider, kCore);
  auto found = store.verify(core.selection(), core.artifact.version, build());
  ASSERT_TRUE(found) << display(found);
  // The object is on disk and intact, but its record lists only the other repository. That is an
  // answer of "not installed", a success holding no value, and not an error.
  EXPECT_EQ(*found, std::nullopt);
  // The lease held by maintenance makes the offline check fail at once.
  auto exclusive = store.operation_lease(true);
  // The package itself is intact, so the lease still held in `exclusive` is the only reason for
  // this failure.
  EXPECT_EQ(display(store.verify_installed_package(core.selection().manifest.sha256)),
            "distribution I/O: Resource temporarily unavailable (held by a package pin or package store maintenance)");
}

TEST(ContentInstall, ASampleIsPublishedWithItsProjectAndReusedWithoutDownload) {
  Data data;
  const PluginPackageStore store = data.store();
  const TrustedProvider provider = data.provider();
  const VerifiedContentPackage sample =
      provider.verified_content_package(content::ContentKind::Sample, "com.example.store", "1.0.0").value();
  const std::string digest = sample.target.sha256;
  auto project = store.install_content(sample, provider, data.cache());
  ASSERT_TRUE(project) << display(project);
  const stdfs::path object = project->parent_path();
  EXPECT_EQ(project->filename(), "project");
  EXPECT_EQ(names_in(object), (std::vector<std::string>{"project", "qelContentPackage.json"}));
  EXPECT_EQ(names_in(*project), (std::vector<std::string>{"Content", "qelProject"}));
  EXPECT_EQ(read_file(object / "qelContentPackage.json"), sample.bytes);
  EXPECT_TRUE(stdfs::is_regular_file(store.root() / "leases" / object.filename()));
  EXPECT_TRUE(store.verify_installed_package(digest)) << display(store.verify_installed_package(digest));

  // Already recorded for this repository: another cache stays empty.
  const DownloadCache empty = *DownloadCache::open(data.dir / "other-cache");
  auto again = store.install_content(sample, provider, empty);
  ASSERT_TRUE(again) << display(again);
  EXPECT_EQ(*again, *project);
  // Still no archive in this cache, so the second install was answered from the object and fetched
  // nothing.
  EXPECT_EQ(empty.info()->archive_count, 0u);

  // Reading the package looks inside "project" only; verifying it, at the whole object.
  const std::string unlisted = "invalid distribution metadata: unlisted path in installed package: ";
  // "project.old" begins with the same letters as "project", so it would show up a check that
  // compares path prefixes as text and not whole components.
  for (const char* beside : {"notes.txt", "project.old"}) {
    SCOPED_TRACE(beside);
    write_file(object / beside, "beside");
    EXPECT_TRUE(store.installed_content(digest)) << display(store.installed_content(digest));
    EXPECT_EQ(display(store.verify_installed_package(digest)), unlisted + beside);
    stdfs::remove(object / beside);
  }
  EXPECT_TRUE(store.verify_installed_package(digest)) << display(store.verify_installed_package(digest));
  write_file(*project / "extra", "inside");
  // The same stray file is named relative to where each check starts: "extra" when reading the
  // project, "project/extra" when verifying the object. Installing again reports the reader's
  // error too, so damaged content is not silently replaced.
  EXPECT_EQ(display(store.installed_content(digest)), unlisted + "extra");
  EXPECT_EQ(display(store.verify_installed_package(digest)), unlisted + "project/extra");
  EXPECT_EQ(display(store.install_content(sample, provider, data.cache())), unlisted + "extra");
  stdfs::remove(*project / "extra");

  // The stray file is gone by now, so the longer descriptor is the only damage. Its bytes no
  // longer give the digest the package is recorded under.
  write_file(object / "qelContentPackage.json", sample.bytes + " ");
  EXPECT_EQ(display(store.installed_content(digest)), "target integrity check failed: " + digest);
}

TEST(ContentInstall, FreeSpaceIsCheckedBeforeAnythingIsStaged) {
  Data data;
  PluginPackageStore store = data.store();
  const TrustedProvider provider = data.provider();
  const VerifiedContentPackage sample =
      provider.verified_content_package(content::ContentKind::Sample, "com.example.store", "1.0.0").value();
  const std::uint64_t total = 11 + 8;  // "qelProject" and "Content/scene.txt"
  // The store's objects folder alone has that room; the archive cache keeps its own.
  const auto room = [&](std::uint64_t bytes) {
    // The lambda outlives the call to `room`, so `bytes` is captured by value; `store` belongs to
    // the test and may be captured by reference.
    return testing::answer_free_bytes([&store, bytes](int dirfd) -> std::optional<std::uint64_t> {
      if (testing::path_of_descriptor(dirfd) != (store.root() / "objects").string()) return std::nullopt;
      return bytes;
    });
  };
  auto free = room(total - 1);
  EXPECT_EQ(display(store.install_content(sample, provider, data.cache())),
            "invalid distribution metadata: insufficient space for content package");
  EXPECT_EQ(names_in(store.root() / "objects"), std::vector<std::string>{});
  // No lease file either: the space check comes before the lease is created, so a refusal leaves
  // nothing to tidy up.
  EXPECT_EQ(names_in(store.root() / "leases"), std::vector<std::string>{});
  // From 18 bytes to 19, the exact sum of the two files, which must be enough.
  free = room(total);
  EXPECT_TRUE(store.install_content(sample, provider, data.cache()));
}

}  // namespace
}  // namespace qel::distribution
