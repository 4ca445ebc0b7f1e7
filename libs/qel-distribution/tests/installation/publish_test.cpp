// Publishing a release as a managed installation: the published tree and its
// markers, the staged runtime checks, and a destination that is already taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "qel/base/fs.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <filesystem>

#include "../staging/release_fixture.hpp"
#include "seams.hpp"
#include "qel/distribution/installation/publish.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::installation {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Ids = std::vector<std::string>;

// Written as lower-case hex in groups of 8, 4, 4, 4 and 12 digits, these sixteen bytes are
// kUuidText. The two constants must change together, since the tests look for the published tree
// under a directory with the textual name.
const model::Uuid kUuid{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
const std::string kUuidText = "12345678-9abc-def0-1234-56789abcdef0";
constexpr std::uint64_t kBudget = 1 << 30;

// Calls the real publish operation with the archives that the selection needs. They are passed in
// the order of made.archives, not in the plan's order.
Result<PublishedInstallation> publish(const testing::MadeRelease& made, const fs::path& parent,
                                      const Ids& selection = {"editor"}, const model::Uuid& uuid = kUuid) {
  // The cached archives of the selection's plan, as the cache would hand them over.
  std::vector<staging::ArchiveFile> planned;
  // A selection that cannot be planned leaves the list empty and the call below still goes ahead,
  // so any refusal a test sees comes from the publish operation and not from this helper.
  if (auto plan = made.verified.manifest.plan(selection))
    for (const auto& a : made.archives)
      if (std::find(plan->archives.begin(), plan->archives.end(), a.target) != plan->archives.end())
        planned.push_back(a);
  return publish_verified_with_id(made.verified, selection, planned, parent, kBudget, uuid);
}

TEST(Publish, PublishesTheStagedTreeWithItsMarkers) {
  TempDir dir;
  // White space and key order of the signed document are kept byte for byte.
  const auto made = testing::make_release(dir / "archives", {.document_tail = "\n\n  \n"});
  // The test creates neither data nor engines, so publishing has to make the missing parent
  // directories itself.
  auto published = publish(made, dir / "data" / "engines");
  ASSERT_TRUE(published) << published.error().debug();
  // canonical needs a path that exists, so this can only run after publishing. It also resolves
  // links in the temporary path, because the returned root is compared as text.
  const fs::path root = fs::canonical(dir / "data" / "engines") / kUuidText;
  EXPECT_EQ(published->root, root.string());
  EXPECT_EQ(published->binary_dir, (root / "bin").string());
  // A single name under the parent also shows that no staging directory was left beside the
  // installation.
  EXPECT_EQ(testing::names_in(root.parent_path()), Ids{kUuidText});
  EXPECT_EQ(testing::read_file(root / ".qel-launcher/release.json"), made.verified.bytes);

  const std::string marker = testing::read_file(root / "qelInstallation.json");
  // The marker on disk must be exactly the pretty form of the returned manifest, with no line end
  // added.
  EXPECT_EQ(marker, base::record::pretty(published->manifest));
  EXPECT_NE(marker.back(), '\n');
  auto parsed = validation::parse_installation(marker);
  ASSERT_TRUE(parsed) << parsed.error().debug();
  EXPECT_EQ(parsed->installation_id, kUuidText);
  // Only editor was selected. The marker records the resolved set, with runtime and tools ahead of
  // it.
  EXPECT_EQ(parsed->components, (Ids{"runtime", "tools", "editor"}));
  EXPECT_EQ(parsed->release_manifest, made.verified.target);
  // The first nine characters are the opening brace, the quoted key, the colon and the opening
  // quote. The rest depends on the temporary directory, so it is not compared.
  EXPECT_EQ(base::record::compact(*published).substr(0, 9), "{\"root\":\"");

  struct stat st {};
  ASSERT_EQ(stat((root / "bin/qelEditor").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so equality with 0755 also
  // shows that none of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::names_in(root), (Ids{".qel-launcher", "Data", "Tools", "bin", "qelInstallation.json", "version.txt"}));
}

TEST(Publish, ATakenDestinationIsNeverReplaced) {
  TempDir dir;
  const auto made = testing::make_release(dir / "archives");
  ASSERT_TRUE(publish(made, dir / "engines"));
  // Read before the second attempt, so that the comparison at the end of this half can show the
  // first marker was not rewritten.
  const std::string first_marker = testing::read_file(dir / "engines" / kUuidText / "qelInstallation.json");
  auto again = publish(made, dir / "engines");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "installation destination already exists");
  EXPECT_EQ(testing::names_in(dir / "engines"), Ids{kUuidText});
  EXPECT_EQ(testing::read_file(dir / "engines" / kUuidText / "qelInstallation.json"), first_marker);

  // A dangling link at the destination counts as taken, and is left as it was.
  TempDir other;
  fs::create_directory(other / "engines");
  // The link's target is never created. A check that follows links would report this destination
  // as free, so the refusal depends on looking at the link itself.
  fs::create_symlink(other / "nowhere", other / "engines" / kUuidText);
  auto linked = publish(made, other / "engines");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "installation destination already exists");
  EXPECT_EQ(testing::names_in(other / "engines"), Ids{kUuidText});
  EXPECT_TRUE(fs::is_symlink(other / "engines" / kUuidText));
  // Had anything been written through the link, its target would now exist.
  EXPECT_FALSE(fs::exists(other / "nowhere"));
}

// The rename is the publication: a directory flush that fails after it is a warning
// naming the published tree, and the publication answers success with the tree there.
TEST(Publish, AFailedFlushAfterTheMoveIsAWarningAndThePublicationStands) {
  TempDir dir;
  // The expected warning spells out the destination path, so the parent is resolved first.
  const fs::path parent = fs::canonical(dir.path());
  const fs::path stage = parent / ".qel-stage-x";
  const fs::path destination = parent / kUuidText;
  fs::create_directories(stage / "bin");
  testing::write_file(stage / "bin" / "qelEditor", "e");
  // The capture must be in place before the move, or the warning would be missed.
  testing::CapturedWarnings warnings;
  testing::fail_directory_syncs_after(0);
  const Status moved = publish_directory(stage, destination);
  // The failure is switched off before the first assertion: a failed ASSERT returns from the test
  // at once and would leave later tests with failing flushes.
  testing::fail_directory_syncs_after(std::nullopt);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(std::filesystem::exists(stage));
  EXPECT_EQ(testing::read_file(destination / "bin" / "qelEditor"), "e");
  // The whole captured text is compared, so a second warning would fail the test as well.
  EXPECT_EQ(warnings.text(), "warning directory not flushed after renaming " + destination.string() +
                                 " into place: Input/output error; the change is made, but may not survive a "
                                 "system crash\n");
}

TEST(Publish, RefusedBeforeAnyDirectoryIsCreated) {
  TempDir dir;
  const auto made = testing::make_release(dir / "archives");
  // Only the release's architecture is changed. The refusal below therefore needs a host that is
  // not Aarch64.
  const auto arm = testing::make_release(dir / "arm", {.release = [](model::ReleaseManifest& r) {
    r.build.architecture = model::Architecture::Aarch64;
  }});
  auto nil = publish(made, dir / "engines", {"editor"}, model::Uuid{});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "installation UUID must be nonzero");
  auto other_host = publish(arm, dir / "engines");
  ASSERT_FALSE(other_host);
  EXPECT_EQ(other_host.error().message(), "release platform or architecture does not match this host");
  // Both refused calls used this parent, so one check covers the two of them.
  EXPECT_FALSE(fs::exists(dir / "engines"));

  testing::write_file(dir / "file", "x");
  // A regular file sits where a directory is needed, so the parent cannot be created. Only the
  // kind of error is compared, not its text.
  auto file_parent = publish(made, dir / "file" / "engines");
  ASSERT_FALSE(file_parent);
  EXPECT_EQ(file_parent.error().kind(), DistributionError::Kind::Io);
}

TEST(Publish, StagedRuntimeChecks) {
  // Each row builds its own release. Blanks around the version are ignored, Unicode ones included,
  // but the text between them must match exactly. The long row holds 5 + 1,048,576 = 1,048,581
  // bytes and would match once trimmed, so it is the read limit that refuses it. The Data/Base row
  // picks its file by position in the fixture's runtime list.
  struct Case {
    const char* what;
    testing::Knobs knobs;
    Ids selection;
    const char* message;  // nothing: publishes
  } cases[] = {
      {"version with line end", {.version_txt = "5.4.0\n"}, {"editor"}, nullptr},
      {"version after blanks", {.version_txt = "  \t5.4.0"}, {"editor"}, nullptr},
      {"version in Unicode spaces", {.version_txt = "\u00a05.4.0\u3000\r\n"}, {"editor"}, nullptr},
      {"version with a v", {.version_txt = "v5.4.0\n"}, {"editor"}, "staged version.txt does not match release"},
      {"other version", {.version_txt = "5.4.1"}, {"editor"}, "staged version.txt does not match release"},
      // Read at most 1 MiB and a byte: no version is that long.
      {"version text past 1 MiB",
       {.version_txt = "5.4.0" + std::string(1024 * 1024, ' ')},
       {"editor"},
       "staged version.txt does not match release"},
      {"player only", {}, {"runtime"}, nullptr},
      {"no Data/Base",
       {.files = [](auto& files) { files["runtime"][3].path = "Data/base.pak"; }},
       {"editor"},
       "staged runtime is missing Data/Base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto made = testing::make_release(dir / "archives", c.knobs);
    auto published = publish(made, dir / "engines", c.selection);
    if (!c.message) {
      EXPECT_TRUE(published) << published.error().debug();
      continue;
    }
    // A row that publishes when it should be refused ends the whole test here, so the rows after
    // it do not run.
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message(), c.message);
    // These refusals come after staging has begun, so the parent exists but must be empty again.
    // is_empty throws on a missing path, so this checks both.
    EXPECT_TRUE(fs::is_empty(dir / "engines"));
  }

  // An Editor under a directory inside the binary directory does not qualify, and
  // with no Player nothing does.
  TempDir dir;
  // The entry point's path is relative to the binary directory: x/qelEditor here is the file
  // bin/x/qelEditor below.
  const std::map<std::string, model::EntryPoint> editor_only{{"editor", {"x/qelEditor", "editor"}}};
  // The staged build manifest and the release get the same entry points, so a difference between
  // the two cannot be the cause of the refusal.
  const auto made = testing::make_release(
      dir / "archives",
      {.staged_build = [&](model::BuildManifest& b) { b.entry_points = editor_only; },
       .release = [&](model::ReleaseManifest& r) { r.build.entry_points = editor_only; },
       .files =
           [](auto& files) {
             files["editor"][0].path = "bin/x/qelEditor";
             // Removes the runtime's second file by position, so this depends on the order of the
             // fixture's list.
             files["runtime"].erase(files["runtime"].begin() + 1);
           }});
  auto published = publish(made, dir / "engines");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(),
            "managed installation requires a supported Editor or Player entry point");
  EXPECT_TRUE(fs::is_empty(dir / "engines"));
}

}  // namespace
}  // namespace qel::distribution::installation
