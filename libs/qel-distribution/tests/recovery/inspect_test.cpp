// Inspecting published trees: a fresh one is clean; each kind of deviation is one
// issue; faults of the tree's identity fail the whole inspection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include "qel/base/digest.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

#include <filesystem>
#include <tuple>

#include "../staging/release_fixture.hpp"
#include "qel/distribution/installation/publish.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "seams.hpp"

namespace qel::distribution::recovery {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Ids = std::vector<std::string>;

// The same value as kUuidText, byte for byte: the publishing and inspecting calls take the binary
// form, while the marker and the directory names use the text. Change both together.
const model::Uuid kUuid{0xaa, 0xbb, 0xcc, 0xdd, 0, 1, 0x40, 2, 0x80, 3, 4, 5, 6, 7, 8, 9};
const std::string kUuidText = "aabbccdd-0001-4002-8003-040506070809";
// Publishing "editor" alone installs these three components, and an inspection must be given the
// complete set. Their order is free, as the call of verify_published with the reversed list shows.
const Ids kComponents{"editor", "runtime", "tools"};

// Gives each test a freshly published tree to damage. The tests change the files below root_ and
// then inspect through inspect() when the inspection itself may fail, or through issues() when it
// must succeed and only its report matters.
class Inspect : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again themselves. They remove "engines" first, because
  // each call publishes under the same id.
  void SetUp() override {
    made_ = testing::make_release(dir_ / "archives");
    auto published = installation::publish_verified_with_id(made_.verified, Ids{"editor"}, made_.archives,
                                                            dir_ / "engines", 1 << 30, kUuid);
    ASSERT_TRUE(published) << published.error().debug();
    root_ = published->root;
  }
  Result<Inspection> inspect(const Ids& components = kComponents) {
    return inspect_published(dir_ / "engines", kUuid, made_.verified.target, components);
  }
  // A damaged tree still makes a successful inspection, so only a failed one is an error here. It
  // then returns an empty report, which lets the caller go on to its own checks. The message after
  // the check is built only on failure, so error() is not touched on success.
  Inspection issues() {
    auto i = inspect();
    EXPECT_TRUE(i) << i.error().debug();
    return i ? std::move(*i) : Inspection{};
  }

  // Holds the archives, the "engines" directory and whatever a test moves aside. Things put beside
  // "engines" are outside the inspected tree and cause no issues of their own.
  TempDir dir_;
  testing::MadeRelease made_;
  fs::path root_;
};

TEST_F(Inspect, AFreshTreeIsClean) {
  auto inspection = issues();
  EXPECT_EQ(inspection.report.checked_files, 6u);
  EXPECT_EQ(base::record::compact(inspection.report),
            "{\"checked_files\":6,\"issue_count\":0,\"issues\":[]}");
  EXPECT_EQ(inspection.installation.root, root_.string());
  EXPECT_EQ(inspection.installation.binary_dir, (root_ / "bin").string());
  // Unlike an inspection, this returns the installation only if there are no issues; here it also
  // gets the components in another order.
  auto verified = verify_published(dir_ / "engines", kUuid, made_.verified.target, Ids{"tools", "runtime", "editor"});
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_EQ(verified->manifest.installation_id, kUuidText);
}

// Each file is told before it is checked, a large one again as its hashing passes
// each 16 MiB, and the end once; the counts only grow and end at the inventory's.
TEST(InspectProgress, TellsEachFileAndTheHashingOfALargeOne) {
  TempDir dir;
  // Adds a 40 MiB file to "runtime", which is installed along with "editor", so that hashing one
  // file passes the 16 MiB step more than once.
  const auto made = testing::make_release(dir / "archives", {.files = [](auto& files) {
    files["runtime"].push_back({"Data/Base/large.pak", std::string(40 << 20, 'z')});
  }});
  auto published = installation::publish_verified_with_id(made.verified, Ids{"editor"}, made.archives,
                                                          dir / "engines", 1 << 30, kUuid);
  ASSERT_TRUE(published) << published.error().debug();
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> told;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  auto inspected = inspect_tree(dir / "engines", kUuid, kUuidText, made.verified.target, kComponents,
                                     [&](const Checking& at) {
                                       // The path is copied into a string, so the list does not
                                       // depend on how long the reported one stays valid.
                                       told.emplace_back(std::string(at.path), at.files, at.bytes);
                                       total_files = at.total_files;
                                       total_bytes = at.total_bytes;
                                     });
  ASSERT_TRUE(inspected) << inspected.error().debug();
  EXPECT_EQ(total_files, inspected->report.checked_files);
  std::vector<std::uint64_t> within;
  for (std::size_t i = 0; i < told.size(); ++i) {
    const auto& [path, files, bytes] = told[i];
    if (i > 0) {
      EXPECT_GE(files, std::get<1>(told[i - 1]));
      EXPECT_GE(bytes, std::get<2>(told[i - 1]));
    }
    // Keeps only repeated reports of the large file: its first one follows another path and is
    // left out. That leaves the two made during hashing, at 16 and 32 MiB; 40 MiB is not a full
    // step.
    if (path == "Data/Base/large.pak" && i > 0 && std::get<0>(told[i - 1]) == path) within.push_back(bytes);
  }
  // 40 MiB: told at its start, then after 16 and 32 MiB hashed.
  ASSERT_EQ(within.size(), 2u);
  EXPECT_EQ(within[1] - within[0], std::uint64_t{16} << 20);
  // The closing report has an empty path and both counts at their totals.
  EXPECT_EQ(told.back(), std::make_tuple(std::string(), total_files, total_bytes));
}

TEST_F(Inspect, EachDeviationIsOneIssue) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    // The complete list, not a sample: a change that caused a second issue would fail the
    // comparison.
    std::vector<IntegrityIssue> expected;
  } cases[] = {
      {"mode 0775",
       [](const fs::path& r) { fs::permissions(r / "bin/qelPlayer", static_cast<fs::perms>(0775)); },
       {{"bin/qelPlayer", "invalid distribution metadata: incorrect installed file permissions: bin/qelPlayer"}}},
      {"content",
       [](const fs::path& r) { testing::write_file(r / "Tools/pack.py", "print('evil')\n"); },
       {{"Tools/pack.py", "target integrity check failed: Tools/pack.py"}}},
      {"size",
       [](const fs::path& r) { testing::write_file(r / "version.txt", "5.4.0"); },
       {{"version.txt", "target integrity check failed: version.txt"}}},
      {"extra file at the root",
       [](const fs::path& r) { testing::write_file(r / "notes.txt", "x"); },
       {{"notes.txt", "unexpected installed file or link"}}},
      {"extra directory, not descended into",
       [](const fs::path& r) {
         // Only "cache" is expected in the report. The file two levels down would be a second
         // issue if the walk went on into a directory it does not know.
         fs::create_directories(r / "cache" / "deep");
         testing::write_file(r / "cache" / "deep" / "x", "x");
       },
       {{"cache", "unexpected directory"}}},
      {"symlink in place of a file",
       [](const fs::path& r) {
         // The path resolves to pack.copy in the tree's root. It is deleted again after linking,
         // since it would count as an extra file. The link is left dangling, yet the expected
         // error is about the path and not a missing file, so the link is noticed before anything
         // is opened through it.
         fs::rename(r / "Tools/pack.py", r / "Tools/../pack.copy");
         fs::create_symlink(r / "pack.copy", r / "Tools/pack.py");
         fs::remove(r / "pack.copy");
       },
       {{"Tools/pack.py", "invalid distribution metadata: invalid recovery path: Tools/pack.py"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a fresh publication.
    fs::remove_all(dir_ / "engines");
    SetUp();
    c.change(root_);
    auto inspection = issues();
    EXPECT_EQ(inspection.report.issues, c.expected);
    EXPECT_EQ(inspection.report.issue_count, c.expected.size());
    // The count covers the files of the inventory, damaged ones included; extra files and
    // directories do not raise it.
    EXPECT_EQ(inspection.report.checked_files, 6u);
  }
}

TEST_F(Inspect, AMissingFileAndADirectoryReplacedByALink) {
  fs::remove(root_ / "bin/qelEditor");
  auto inspection = issues();
  ASSERT_EQ(inspection.report.issue_count, 1u);
  EXPECT_EQ(inspection.report.issues[0].path, "bin/qelEditor");
  // The prefix is exactly 18 characters long; the system's own text after it is left unchecked.
  EXPECT_EQ(inspection.report.issues[0].detail.substr(0, 18), "distribution I/O: ");

  // "Tools" a link to a real copy: its file is under a link, and the link itself
  // is not a directory of the tree.
  fs::create_directory(dir_ / "elsewhere");
  // Without the recursive option this copies just the files directly in "Tools", which is enough
  // for pack.py.
  fs::copy(root_ / "Tools", dir_ / "elsewhere");
  fs::remove_all(root_ / "Tools");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "Tools");
  inspection = issues();
  // The missing editor from the first half is still there, so one old and two new issues. Those of
  // the inventory's files come first, "Tools/pack.py" before "bin/qelEditor" because upper case
  // sorts lower in ASCII, and the walk's finding about the link comes last.
  EXPECT_EQ(inspection.report.issue_count, 3u);
  EXPECT_EQ(inspection.report.issues.at(1).path, "bin/qelEditor");
  EXPECT_EQ(inspection.report.issues.at(0),
            (IntegrityIssue{"Tools/pack.py", "invalid distribution metadata: invalid recovery path: Tools/pack.py"}));
  EXPECT_EQ(inspection.report.issues.at(2), (IntegrityIssue{"Tools", "unexpected installed file or link"}));
}

// "Tools" passes the walk's check and is then swapped for a link to a directory
// outside the tree before the walk reads it: the walk opens it from the root it
// holds, never through the link, so it fails there instead of reading elsewhere.
TEST_F(Inspect, ADirectorySwappedForALinkIsNotFollowed) {
  fs::create_directory(dir_ / "elsewhere");
  testing::write_file(dir_ / "elsewhere" / "planted", "x");
  bool swapped = false;
  ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("recovery.directory_checked").set([&](std::string_view relative) {
    // Acts on one directory and only once; a second run would try to move the link that the first
    // one made.
    if (relative != "Tools" || swapped) return;
    fs::rename(root_ / "Tools", dir_ / "moved");
    fs::create_directory_symlink(dir_ / "elsewhere", root_ / "Tools");
    swapped = true;
  });
  // The hook is cleared right after this call, before an assertion can leave the test, because it
  // refers to local variables of the test.
  auto inspection = inspect();
  ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("recovery.directory_checked").set({});
  // Proves that the hook ran, so that the failure checked next can be put down to the swap.
  EXPECT_TRUE(swapped);
  ASSERT_FALSE(inspection) << base::record::compact(inspection->report);
  EXPECT_EQ(inspection.error().kind(), DistributionError::Kind::Io);
  EXPECT_NE(inspection.error().message().find((root_ / "Tools").string()), std::string::npos)
      << inspection.error().message();
}

// A directory on the way to a file is swapped, after the file's path was checked and
// before the file is opened, for a link to a copy of it outside the tree, identical
// file for file: the file is not hashed through the link, so the swap is an issue of
// the file's own (and a link in place of a directory one of the walk's).
TEST_F(Inspect, AFileIsNotHashedThroughALinkSwappedInAfterItsCheck) {
  // The issue expected for a file whose path leads through a link, or is one itself.
  const auto refused = [](std::string file) {
    return IntegrityIssue{file, "invalid distribution metadata: invalid recovery path: " + file};
  };
  const std::string linked = "unexpected installed file or link";
  struct Case {
    std::string file;
    std::string swapped;  // a directory on the way to `file`, or `file` itself
    std::vector<IntegrityIssue> expected;
  } cases[] = {
      {"Data/Base/base.pak", "Data", {refused("Data/Base/base.pak"), {"Data", linked}}},
      {"Data/Base/base.pak", "Data/Base", {refused("Data/Base/base.pak"), {"Data/Base", linked}}},
      {"Tools/pack.py", "Tools/pack.py", {refused("Tools/pack.py")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped);
    fs::remove_all(dir_ / "engines");
    fs::remove_all(dir_ / "elsewhere");
    SetUp();
    bool swapped = false;
    ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("recovery.file_checked").set([&](std::string_view relative) {
      if (relative != c.file || swapped) return;
      fs::create_directory(dir_ / "elsewhere");
      // The copy is made before the original is moved away. As its contents are identical, hashing
      // through the link would find nothing wrong; only a check of the path itself can produce the
      // expected issue.
      fs::copy(root_ / c.swapped, dir_ / "elsewhere" / "copy", fs::copy_options::recursive);
      fs::rename(root_ / c.swapped, dir_ / "elsewhere" / "moved");
      fs::create_symlink(dir_ / "elsewhere" / "copy", root_ / c.swapped);
      swapped = true;
    });
    auto inspection = issues();
    ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("recovery.file_checked").set({});
    EXPECT_TRUE(swapped);
    // The third case has one issue only: the link stands at the name of an inventory file, so the
    // walk does not report it a second time.
    EXPECT_EQ(inspection.report.issues, c.expected);
  }
}

// The same swap on the way to the release copy: the tree's identity is not
// established through a link, so the whole inspection fails.
TEST_F(Inspect, TheReleaseCopyIsNotReadThroughALinkSwappedInAfterItsCheck) {
  ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("recovery.file_checked").set([&](std::string_view relative) {
    // The link itself serves as the "already swapped" mark: once .qel-launcher is one, later calls
    // do nothing.
    if (relative != ".qel-launcher/release.json" || fs::is_symlink(root_ / ".qel-launcher")) return;
    fs::copy(root_ / ".qel-launcher", dir_ / "copy", fs::copy_options::recursive);
    fs::rename(root_ / ".qel-launcher", dir_ / "moved");
    fs::create_directory_symlink(dir_ / "copy", root_ / ".qel-launcher");
  });
  auto inspection = inspect();
  ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("recovery.file_checked").set({});
  // Confirms that the swap took place; without it the failure below would have another cause.
  ASSERT_TRUE(fs::is_symlink(root_ / ".qel-launcher"));
  ASSERT_FALSE(inspection) << base::record::compact(inspection->report);
  EXPECT_EQ(inspection.error().display(),
            "invalid distribution metadata: invalid recovery path: .qel-launcher/release.json");
}

TEST_F(Inspect, TwoHundredIssuesKeptAllCounted) {
  for (int i = 0; i < 250; ++i) testing::write_file(root_ / ("extra-" + std::to_string(i)), "x");
  auto inspection = issues();
  // The list stops at 200 entries while the count runs on, so the count, not the list's length,
  // tells how damaged a tree is.
  EXPECT_EQ(inspection.report.issue_count, 250u);
  EXPECT_EQ(inspection.report.issues.size(), 200u);
  // Copied first, because the inspection is moved into require_clean on the next line. The error
  // made there names the first kept issue and the full count of 250.
  const IntegrityIssue first = inspection.report.issues.front();
  auto clean = require_clean(std::move(inspection));
  ASSERT_FALSE(clean);
  EXPECT_EQ(clean.error().message(), first.path + ": unexpected installed file or link (250 integrity issues)");
}

TEST_F(Inspect, IdentityFaultsFailTheWholeInspection) {
  // Reduces an inspection to "ok" or its error message. "ok" means only that the inspection ran to
  // its end, not that the tree has no issues.
  auto message_of = [&](const Ids& components = kComponents) {
    auto i = inspect(components);
    return i ? std::string("ok") : i.error().message();
  };
  // Lacks "tools", so the set differs from the one recorded at publication.
  EXPECT_EQ(message_of(Ids{"runtime", "editor"}), "installation marker does not match journal intent");
  auto nil = inspect_published(dir_ / "engines", model::Uuid{}, made_.verified.target, kComponents);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "invalid installation identity");

  const std::string marker = testing::read_file(root_ / "qelInstallation.json");
  std::string other = marker;
  // Changes just the last digit, 9 to 0: still a well-formed id of the same length, but of another
  // installation.
  other.replace(other.find(kUuidText), kUuidText.size(), "aabbccdd-0001-4002-8003-040506070800");
  testing::write_file(root_ / "qelInstallation.json", other);
  EXPECT_EQ(message_of(), "installation marker does not match journal intent");

  // A marker over its limit is refused before it is parsed.
  testing::write_file(root_ / "qelInstallation.json", marker + std::string(1'048'577 - marker.size(), ' '));
  EXPECT_EQ(message_of(), "recovery metadata exceeds limit");
  // Exactly 1,048,576 bytes is still accepted, so the limit is inclusive. The padding does no harm
  // because the marker is parsed, not compared byte for byte, and JSON allows trailing blanks.
  testing::write_file(root_ / "qelInstallation.json", marker + std::string(1'048'576 - marker.size(), ' '));
  EXPECT_EQ(message_of(), "ok");

  const fs::path copy = root_ / ".qel-launcher/release.json";
  // The release copy, unlike the marker, must match the verified document byte for byte: one added
  // space is an integrity error, named after the target's path.
  testing::write_file(copy, made_.verified.bytes + " ");
  auto changed = inspect();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), DistributionError::Kind::Integrity);
  EXPECT_EQ(changed.error().message(), "releases/qel-5.4.0.json");
  {
    // Emptied and then extended to 67,108,865 bytes, one more than 64 MiB, without writing them
    // out. The expected message is about the size, so the limit is applied before the contents are
    // compared.
    const int fd = open(copy.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 67'108'865), 0);
    close(fd);
  }
  EXPECT_EQ(message_of(), "recovery metadata exceeds limit");
  fs::remove(copy);
  fs::create_symlink(dir_ / "archives" / "elsewhere.json", copy);
  // The target holds the correct bytes, so only the link itself can be the reason for the refusal.
  testing::write_file(dir_ / "archives" / "elsewhere.json", made_.verified.bytes);
  EXPECT_EQ(message_of(), "invalid recovery path: .qel-launcher/release.json");
  fs::remove(copy);
  testing::write_file(copy, made_.verified.bytes);
  // The tree is whole again at this point, so the next failure comes from the added name alone.
  EXPECT_EQ(message_of(), "ok");

  // A name that is not UTF-8 anywhere in the tree ends the inspection.
  testing::write_file(root_ / "bin" / "\xff", "x");
  // With a readable name this would be one more unexpected file in the report. The byte 0xFF never
  // occurs in UTF-8, and a path that cannot be written as text stops the inspection instead.
  EXPECT_EQ(message_of(), "non-Unicode recovery path");
}

TEST_F(Inspect, QuarantinedTreesOnlyUnderTheirRemovedName) {
  // The tree still has its published name, so there is nothing at the quarantine name and the
  // lookup fails with an I/O error. After the rename the roles are reversed: the quarantine check
  // succeeds and the published one fails, so neither accepts a tree under the other's name.
  auto quarantined = verify_quarantined(dir_ / "engines", kUuid, made_.verified.target, kComponents);
  ASSERT_FALSE(quarantined);
  EXPECT_EQ(quarantined.error().kind(), DistributionError::Kind::Io);

  fs::rename(root_, dir_ / "engines" / (".qel-removed-" + kUuidText));
  quarantined = verify_quarantined(dir_ / "engines", kUuid, made_.verified.target, kComponents);
  ASSERT_TRUE(quarantined) << quarantined.error().debug();
  EXPECT_EQ(quarantined->root, (fs::canonical(dir_ / "engines") / (".qel-removed-" + kUuidText)).string());
  auto published = verify_published(dir_ / "engines", kUuid, made_.verified.target, kComponents);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind(), DistributionError::Kind::Io);
}

TEST(VerifyFile, SizeThenModeThenContent) {
  TempDir dir;
  testing::write_file(dir / "f", "hello");
  // Set explicitly, because the mode of a new file otherwise depends on the process's umask.
  fs::permissions(dir / "f", static_cast<fs::perms>(0644));
  // Path, size, digest and mode. "p/f" differs from the real file name on purpose: messages must
  // use the entry's path, not the one that was opened.
  const model::FileEntry good{"p/f", 5, base::sha256_hex("hello"), 0644};
  EXPECT_TRUE(verify_file(dir / "f", good));
  struct Case {
    model::FileEntry entry;
    DistributionError::Kind kind;
    const char* message;
  } cases[] = {
      {{"p/f", 4, std::string(64, '0'), 0755}, DistributionError::Kind::Integrity, "p/f"},
      {{"p/f", 5, std::string(64, '0'), 0755}, DistributionError::Kind::Invalid, "incorrect installed file permissions: p/f"},
      {{"p/f", 5, std::string(64, '0'), 0644}, DistributionError::Kind::Integrity, "p/f"},
  };
  for (const Case& c : cases) {
    const Status s = verify_file(dir / "f", c.entry);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().message(), c.message);
  }
  // The link leads to the very file that passed above with the same entry, so the I/O error shows
  // that the last part of the path is not followed.
  fs::create_symlink(dir / "f", dir / "link");
  const Status linked = verify_file(dir / "link", good);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), DistributionError::Kind::Io);
}

}  // namespace
}  // namespace qel::distribution::recovery
