// The package store's layout, leases and inventory records on real directories.
#include "qel/distribution/plugin_store/store.hpp"
#include "qel/distribution/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "qel/base/fs.hpp"
#include "store_fixture.hpp"

namespace qel::distribution {
namespace {

namespace stdfs = std::filesystem;
using plugin::store::InstalledObject;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// The one shape of digest these tests get accepted: 64 lower-case hex digits. It names three
// things in a store: the record inventory/DIGEST.json, the install lock inventory/DIGEST.lock and,
// joined to an identity such as kUuid by a hyphen, the directory objects/DIGEST-UUID.
const std::string kDigest(64, 'a');
// Lower case with hyphens is the accepted spelling; the same value in upper case, in braces or
// without hyphens is refused in the tests below.
const std::string kUuid = "0b7c5c3e-4f2a-4d0b-9c1e-2f3a4b5c6d7e";

using testing::store::display;

TEST(PackageStoreLayout, OpenCreatesTheFoldersThroughALinkedRootButRefusesALinkedFolder) {
  TempDir dir;
  // Neither "data" nor "package-store" exists yet, so opening has to create the missing parents
  // too.
  auto store = PluginPackageStore::open(dir / "data" / "package-store");
  ASSERT_TRUE(store) << display(store);
  for (const char* folder : {"objects", "inventory", "leases", "trash", "pins"})
    EXPECT_TRUE(stdfs::is_directory(dir / "data" / "package-store" / folder)) << folder;
  EXPECT_FALSE(stdfs::exists(dir / "data" / "package-store" / "maintenance.lock"));

  // A link to the root itself is resolved once: root() gives the canonical path, so paths built
  // from it no longer pass through the link.
  stdfs::create_directory_symlink(dir / "data" / "package-store", dir / "link");
  auto through_link = PluginPackageStore::open(dir / "link");
  ASSERT_TRUE(through_link) << display(through_link);
  EXPECT_EQ(through_link->root(), stdfs::canonical(dir / "data" / "package-store"));

  // Only an empty directory can be removed this way; "pins" is one right after opening. The link
  // put in its place leads to a real directory, so a check that followed links would wrongly
  // accept it.
  stdfs::remove(dir / "data" / "package-store" / "pins");
  stdfs::create_directory(dir / "elsewhere");
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "data" / "package-store" / "pins");
  auto refused = PluginPackageStore::open(dir / "data" / "package-store");
  EXPECT_EQ(display(refused), "invalid distribution metadata: unexpected local plugin path type: " +
                                  (stdfs::canonical(dir / "data" / "package-store") / "pins").string());
}

TEST(PackageStoreLayout, OperationLeasesAreSharedOrExclusiveAndNeverWait) {
  TempDir dir;
  const PluginPackageStore store = *PluginPackageStore::open(dir.path());
  // Each refusal names what holds the lease in the mode that refuses it.
  const std::string busy = "distribution I/O: Resource temporarily unavailable (held by another package store operation)";
  // The text follows the mode asked for, not the holder's: a shared request can only be blocked by
  // an exclusive lease, an exclusive request by either kind.
  const std::string busy_shared =
      "distribution I/O: Resource temporarily unavailable (held by a package pin or package store maintenance)";
  {
    // All leases here belong to one process and still conflict, so the lock has to tell holders
    // apart within a process, which a classic POSIX record lock would not do.
    auto first = store.operation_lease(false);
    auto second = store.operation_lease(false);
    ASSERT_TRUE(first && second) << display(first) << display(second);
    EXPECT_EQ(display(store.operation_lease(true)), busy);
  }
  {
    auto exclusive = store.operation_lease(true);
    ASSERT_TRUE(exclusive) << display(exclusive);
    EXPECT_EQ(display(store.operation_lease(false)), busy_shared);
    EXPECT_EQ(display(store.operation_lease(true)), busy);
  }
  // Both leases of the block above ended with their scope; this succeeds only if destroying a
  // lease gives up its lock.
  EXPECT_TRUE(store.operation_lease(true));
}

TEST(PackageStoreLayout, AMaintenanceLockThatIsALinkOrADirectoryRefusesEveryLease) {
  TempDir dir;
  const PluginPackageStore store = *PluginPackageStore::open(dir / "s");
  write_file(dir / "target", "");
  // The target is an existing regular file, so following the link would give a usable lock on a
  // file outside the store.
  stdfs::create_symlink(dir / "target", store.root() / "maintenance.lock");
  const std::string refusal =
      "invalid distribution metadata: unexpected local plugin path type: " + (store.root() / "maintenance.lock").string();
  EXPECT_EQ(display(store.operation_lease(false)), refusal);
  EXPECT_EQ(display(store.operation_lease(true)), refusal);
  stdfs::remove(store.root() / "maintenance.lock");
  // A directory can be opened for reading, so a successful open alone proves nothing; the same
  // type error is expected as for the link.
  stdfs::create_directory(store.root() / "maintenance.lock");
  EXPECT_EQ(display(store.operation_lease(false)), refusal);
}

TEST(PackageStoreLayout, InstallLockIsExclusiveAndABusyOneIsInUse) {
  TempDir dir;
  const PluginPackageStore store = *PluginPackageStore::open(dir.path());
  const stdfs::path path = store.root() / "inventory" / (kDigest + ".lock");
  // `held` must live until the second attempt below, as its lock lasts only as long as it does.
  // That attempt has to return an error at once; waiting would hang the test, since the holder is
  // this same thread.
  auto held = plugin::store::lock_package_file(path);
  ASSERT_TRUE(held) << display(held);
  EXPECT_EQ(display(plugin::store::lock_package_file(path)),
            "invalid distribution metadata: package installation is in use: Resource temporarily unavailable");
}

TEST(PackageStoreRecords, DigestsOtherThan64LowerCaseHexDigitsAreRefusedWithoutTouchingTheDisk) {
  TempDir dir;
  const PluginPackageStore store = *PluginPackageStore::open(dir.path());
  // The inventory is gone: a digest check that reached the disk would fail otherwise.
  stdfs::remove_all(store.root() / "inventory");
  // One digit short, one too many, upper case, the right length with a letter that is no hex digit
  // (63 + 1 = 64 characters), and empty. The fourth gets past a check of the length alone.
  for (const std::string& digest : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                    std::string(63, 'a') + "g", std::string()}) {
    EXPECT_EQ(display(store.inventory_record(digest)), "invalid distribution metadata: invalid package digest")
        << digest;
    EXPECT_EQ(display(store.has_installed_receipt(digest)), "invalid distribution metadata: invalid package digest");
  }
}

TEST(PackageStoreRecords, ARecordIsWrittenCompactInOrderAndCountsOnlyWhileItsObjectExists) {
  TempDir dir;
  const PluginPackageStore store = *PluginPackageStore::open(dir.path());
  // Handed over as c, b and expected as b, c: the repositories are held in a std::set, so the
  // written order does not depend on the caller's.
  const std::string b(64, 'b'), c(64, 'c');
  ASSERT_TRUE(store.write_inventory_record(kDigest, InstalledObject{kUuid, {c, b}}));
  // The second write must replace the first record without an error, and the listing below must
  // then show one file, with no temporary file left beside it.
  ASSERT_TRUE(store.write_inventory_record(kDigest, InstalledObject{kUuid, {c, b}}));
  EXPECT_EQ(read_file(store.root() / "inventory" / (kDigest + ".json")),
            "{\"directory\":\"" + kUuid + "\",\"repositories\":[\"" + b + "\",\"" + c + "\"]}");
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(store.root() / "inventory")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kDigest + ".json"});

  // No object directory yet: not installed.
  EXPECT_EQ(store.inventory_record(kDigest).value(), std::nullopt);
  EXPECT_EQ(store.has_installed_receipt(kDigest).value(), false);
  // An object that cannot be looked at may be there: that is no answer either way.
  const stdfs::path object = store.root() / "objects" / (kDigest + "-" + kUuid);
  // A link to itself makes every lookup that follows it fail with ELOOP. Reporting this as "not
  // installed" would hide an object that may exist, so the error is passed on with the object's
  // path.
  stdfs::create_symlink(object, object);
  EXPECT_EQ(display(store.inventory_record(kDigest)),
            "distribution I/O: Too many levels of symbolic links: " + object.string());
  stdfs::remove(object);
  stdfs::create_directory(object);
  auto record = store.inventory_record(kDigest);
  // Two layers are checked: the outer result says whether the lookup worked, the inner optional
  // whether there is an installed object.
  ASSERT_TRUE(record && *record) << display(record);
  EXPECT_EQ((*record)->repositories, (std::set<std::string>{b, c}));
  EXPECT_EQ(store.has_installed_receipt(kDigest).value(), true);

  // The object still exists, but a record that lists no repository is no receipt. A digest without
  // a record, as in the last line, gives false and not an error.
  ASSERT_TRUE(store.write_inventory_record(kDigest, InstalledObject{kUuid, {}}));
  EXPECT_EQ(store.has_installed_receipt(kDigest).value(), false);
  EXPECT_EQ(store.has_installed_receipt(std::string(64, 'd')).value(), false);
}

TEST(PackageStoreRecords, MalformedRecordsAreRefused) {
  TempDir dir;
  const PluginPackageStore store = *PluginPackageStore::open(dir.path());
  const stdfs::path path = store.root() / "inventory" / (kDigest + ".json");
  // Starts with a comma so that it can follow the "directory" field; each case then differs from a
  // valid record in one respect.
  const std::string repos = ",\"repositories\":[]";
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The first five expect only a fragment of the parser's message. The blank one is 65,537 bytes,
  // one more than 64 KiB, and must fail for its size, not its syntax.
  const std::vector<Case> cases = {
      {"{\"directory\":\"" + kUuid + "\"" + repos + ",\"extra\":1}", "unknown field"},
      {"{\"directory\":\"" + kUuid + "\"}", "missing field"},
      {"{\"directory\":\"" + kUuid + "\",\"directory\":\"" + kUuid + "\"" + repos + "}", "duplicate"},
      {"{\"directory\":\"" + kUuid + "\",\"repositories\":[1]}", "invalid type"},
      {"[]", "invalid"},
      {"{\"directory\":\"0B7C5C3E-4F2A-4D0B-9C1E-2F3A4B5C6D7E\"" + repos + "}",
       "invalid distribution metadata: invalid package store object identity"},
      {"{\"directory\":\"{" + kUuid + "}\"" + repos + "}",
       "invalid distribution metadata: invalid package store object identity"},
      {std::string(65'537, ' '), "invalid distribution metadata: metadata file exceeds limit: " + path.string()},
  };
  // No object directory exists here, so a record that parsed would give an empty answer. An error
  // therefore shows that the bytes are judged before the object is looked up.
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    const std::string text = display(store.inventory_record(kDigest));
    EXPECT_NE(text.find(c.error), std::string::npos) << c.bytes.substr(0, 80) << " -> " << text;
  }
  stdfs::remove(path);
  // The target would be malformed too, but with another message; the type error shows that the
  // record is not read through the link.
  write_file(dir / "record", "{}");
  stdfs::create_symlink(dir / "record", path);
  EXPECT_EQ(display(store.inventory_record(kDigest)),
            "invalid distribution metadata: unexpected local plugin path type: " + path.string());
}

TEST(PackageStoreRecords, ObjectIdentities) {
  using plugin::store::maintenance::object_identity;
  const std::string name = kDigest + "-" + kUuid;
  const auto identity = object_identity(name);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->first, kDigest);
  EXPECT_EQ(identity->second, kUuid);
  // The fourth name has 5 + 59 = 64 characters before its last part, one of them a hyphen, so
  // neither counting characters nor splitting at the first hyphen is enough. The last one is a
  // staging name, which must not pass for an object.
  for (const std::string& refused :
       {kDigest + "-0B7C5C3E-4F2A-4D0B-9C1E-2F3A4B5C6D7E", kDigest + "-{" + kUuid + "}",
        std::string(63, 'a') + "-" + kUuid, "aaaa-" + kDigest.substr(5) + "-" + kUuid, kDigest + "-" + kUuid + "x",
        kDigest + "-0b7c5c3e4f2a4d0b9c1e2f3a4b5c6d7e", std::string(64, 'A') + "-" + kUuid, kDigest, std::string(".qel-plugin-stage-abc123")})
    EXPECT_FALSE(object_identity(refused)) << refused;
}

TEST(PackageStoreFiles, WriteNewNeverReplacesAnythingAndRemoveTreeNeverLeavesItsTree) {
  TempDir dir;
  ASSERT_TRUE(plugin::store::write_new(dir / "new", "bytes", 0666));
  EXPECT_EQ(read_file(dir / "new"), "bytes");
  EXPECT_EQ(display(plugin::store::write_new(dir / "new", "other", 0666)), "distribution I/O: File exists");
  // A dangling link still occupies its name. An open that followed it would create "absent", which
  // the check below rules out.
  stdfs::create_symlink(dir / "absent", dir / "dangling");
  EXPECT_EQ(display(plugin::store::write_new(dir / "dangling", "x", 0666)), "distribution I/O: File exists");
  EXPECT_FALSE(stdfs::exists(dir / "absent"));

  // A tree holding links to a directory and a file outside it: the links go, their
  // targets stay.
  stdfs::create_directories(dir / "outside" / "keep");
  write_file(dir / "outside" / "keep" / "file", "kept");
  stdfs::create_directories(dir / "tree" / "a" / "b");
  write_file(dir / "tree" / "a" / "b" / "f", "x");
  // One link lies deeper in the tree and one at its top, so removal has to treat links alike at
  // both levels.
  stdfs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "dir-link");
  stdfs::create_symlink(dir / "outside" / "keep" / "file", dir / "tree" / "file-link");
  // The tree is named relative to this open handle, which has to outlive both removals.
  auto parent = base::fs::open_directory(dir.path());
  ASSERT_TRUE(parent);
  ASSERT_TRUE(base::fs::remove_tree_at(parent->get(), "tree"));
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "outside" / "keep" / "file"), "kept");
  // Removing a tree that is already gone is an error, not a quiet success. The Status conversion
  // turns the base library's error into one that display can print.
  EXPECT_EQ(display(Status(base::fs::remove_tree_at(parent->get(), "tree"))),
            "distribution I/O: No such file or directory");
}

}  // namespace
}  // namespace qel::distribution
