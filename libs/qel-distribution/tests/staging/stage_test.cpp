// Staging a whole release from its cached archives: the budget, the cached archive
// set, the staged build manifest, and that a failing staging leaves no staging
// directory behind.
#include <gtest/gtest.h>
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <tuple>

#include "release_fixture.hpp"
#include "qel/distribution/staging/staging.hpp"

namespace qel::distribution::staging {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Ids = std::vector<std::string>;

// The fixture's "editor" depends on "tools", and its plan also takes in "runtime", so this one id
// needs all three archives.
const Ids kEditor{"editor"};

// The plan is used without a check, so `selection` must name components the release has. The
// result is also the smallest budget that staging accepts: the first refusal case below is this
// number less one.
std::uint64_t installed_bytes(const testing::MadeRelease& made, const Ids& selection) {
  return made.verified.manifest.plan(selection)->installed_bytes;
}

// Only "editor" is asked for and the archives come in reverse, yet the plan must still read
// runtime, tools, editor. Archives are therefore matched by their target, not by their position in
// the vector.
TEST(StageRelease, StagesEveryPlannedComponentIntoAHiddenDirectory) {
  TempDir dir;
  const auto made = testing::make_release(dir / "archives" );
  fs::create_directory(dir / "engines");
  auto reversed = made.archives;
  std::reverse(reversed.begin(), reversed.end());
  auto staged = stage_release(made.verified.manifest, kEditor, reversed, dir / "engines",
                              installed_bytes(made, kEditor));
  ASSERT_TRUE(staged) << staged.error().debug();
  EXPECT_EQ(staged->plan().components, (Ids{"runtime", "tools", "editor"}));
  // A copy of the path, because the staged release is moved from and destroyed before the last
  // checks use it.
  const fs::path staging_dir = staged->directory();
  EXPECT_EQ(staging_dir.parent_path(), fs::canonical(dir / "engines"));
  const std::string name = staging_dir.filename().string();
  // The 11 characters of ".qel-stage-" and six random ones make 17. This is an ASSERT because the
  // lines after it cut the name at position 11.
  ASSERT_EQ(name.size(), 17u);
  EXPECT_EQ(name.substr(0, 11), ".qel-stage-");
  EXPECT_TRUE(std::all_of(name.begin() + 11, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(testing::read_file(staging_dir / "bin/qelEditor"), std::string(2000, 'e'));
  EXPECT_TRUE(fs::exists(staging_dir / "Tools/pack.py"));

  // Dropping the staged release removes the directory.
  { auto gone = std::move(*staged); }
  EXPECT_FALSE(fs::exists(staging_dir));
  // The parent itself stays, and nothing else was put beside the staging directory.
  EXPECT_TRUE(fs::is_empty(dir / "engines"));
}

TEST(StageRelease, RefusalsLeaveNoStagingDirectory) {
  TempDir dir;
  const auto made = testing::make_release(dir / "archives");
  // Its archives carry a build manifest with another revision than the release document. The
  // targets are computed from the archives as written, so size and hash agree and only the
  // comparison of the two manifests can fail. The revision keeps its 40 characters, so the
  // installed size, and with it `need`, is the same for both releases.
  const auto other_build = testing::make_release(
      dir / "other", {.staged_build = [](model::BuildManifest& b) { b.revision = std::string(40, 'c'); }});
  fs::create_directory(dir / "engines");
  const std::uint64_t need = installed_bytes(made, kEditor);
  auto with = [&](std::vector<ArchiveFile> archives) { return archives; };
  auto extra = made.archives;
  // No file x.zip is ever written, so the expected message can only come from comparing the set,
  // not from opening the archive.
  extra.push_back({{"archives/extra.zip", 1, std::string(64, 'a')}, dir / "x.zip"});
  auto twice = made.archives;
  // This makes four archives for three planned ones, as the extra archive does, but the repeated
  // target has to be named as the reason.
  twice.push_back(made.archives.front());
  auto changed = made.archives;
  // Entry 1 is the tools archive. Its path stays right and its file is untouched; only the stated
  // size is off by one from the plan.
  changed[1].target.size += 1;
  auto missing = made.archives;
  // The editor archive is swapped for an unplanned one, so the count stays at three and only the
  // identities can tell the difference.
  missing.pop_back();
  missing.push_back({{"archives/other.zip", 1, std::string(64, 'a')}, dir / "x.zip"});
  auto corrupt = made.archives;
  // The target is still the planned runtime archive but the file behind it is the other release's,
  // so the plan check passes and the content check must fail. That error has the kind Integrity
  // and the target's path as its whole message.
  corrupt[0].path = other_build.archives[0].path;

  struct Case {
    const char* what;
    const testing::MadeRelease* release;
    std::vector<ArchiveFile> archives;
    std::uint64_t budget;
    DistributionError::Kind kind;
    const char* message;
  } cases[] = {
      {"one byte short", &made, made.archives, need - 1, DistributionError::Kind::Invalid,
       "installation exceeds configured staging budget"},
      {"extra archive", &made, extra, need, DistributionError::Kind::Invalid,
       "cached archive set does not match installation plan"},
      {"archive twice", &made, twice, need, DistributionError::Kind::Invalid, "duplicate cached archive target"},
      {"changed target", &made, changed, need, DistributionError::Kind::Invalid,
       "cached archive identity does not match installation plan"},
      {"other archive", &made, missing, need, DistributionError::Kind::Invalid,
       "cached archive identity does not match installation plan"},
      {"file not the archive", &made, corrupt, need, DistributionError::Kind::Integrity, "archives/runtime.zip"},
      {"staged build differs", &other_build, with(other_build.archives), need, DistributionError::Kind::Invalid,
       "staged build manifest does not match release"},
  };
  // The cases share one parent directory, and it is checked after each of them, so anything left
  // behind is reported under the case that left it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto staged = stage_release(c.release->verified.manifest, kEditor, c.archives, dir / "engines", c.budget);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), c.kind) << staged.error().debug();
    EXPECT_EQ(staged.error().message(), c.message);
    EXPECT_TRUE(fs::is_empty(dir / "engines"));
  }

  // The plan's own failure comes first; a parent that is a file is refused.
  auto unknown = stage_release(made.verified.manifest, Ids{"nothing"}, made.archives, dir / "engines", need);
  // Archives, parent and budget are all valid here, which leaves the selection as the only reason
  // to refuse.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown component: nothing");
  testing::write_file(dir / "file", "x");
  auto file_parent = stage_release(made.verified.manifest, kEditor, made.archives, dir / "file", need);
  ASSERT_FALSE(file_parent);
  EXPECT_EQ(file_parent.error().message(), "invalid staging parent or insufficient disk space");
  // The parent is never created by staging: a missing one is an Io error, unlike the Invalid
  // refusals in the table.
  auto no_parent = stage_release(made.verified.manifest, kEditor, made.archives, dir / "absent", need);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind(), DistributionError::Kind::Io);
}

TEST(StageRelease, MoreThanTheFreeSpaceIsRefused) {
  // A release larger than any file system here: the budget lets it through, the
  // free-space check does not.
  TempDir dir;
  // The knob runs after the file sizes are filled in and before the archives are written, so the
  // archives stay small and real while the release claims 2^52 bytes for Data/Base/base.pak. The
  // budget of 2^53 is about twice that.
  const auto made = testing::make_release(dir / "archives", {.release = [](model::ReleaseManifest& r) {
    r.components[0].files[3].size = std::uint64_t{1} << 52;
  }});
  fs::create_directory(dir / "engines");
  auto staged = stage_release(made.verified.manifest, kEditor, made.archives, dir / "engines",
                              std::uint64_t{1} << 53);
  ASSERT_FALSE(staged);
  // The same message covers a bad parent, but this parent is a plain empty directory, so the free
  // space is what was refused.
  EXPECT_EQ(staged.error().message(), "invalid staging parent or insufficient disk space");
  EXPECT_TRUE(fs::is_empty(dir / "engines"));
}

TEST(StageRelease, TellsHowFarItIsByTheMiBAndEndsAtItsTotal) {
  // Several MiB that deflate cannot shrink, in files enough for several writer
  // threads: the archive's hash and the writes both take long enough to be told.
  TempDir dir;
  const auto made = testing::make_release(dir / "archives", {.files = [](auto& files) {
    // A fixed seed gives the same bytes on every run. Six files of 768 KiB are 4.5 MiB, counted
    // once as download and once as installed, which puts the total just above 9 MiB.
    std::mt19937_64 random(84);
    for (int i = 0; i < 6; ++i) {
      std::string bytes(768 * 1024, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      files["runtime"].push_back({"Data/Base/part" + std::to_string(i) + ".pak", std::move(bytes)});
    }
  }});
  fs::create_directory(dir / "engines");
  const auto plan = made.verified.manifest.plan(kEditor);
  ASSERT_TRUE(plan);
  // Progress runs over both halves of the work as one number: archive bytes first read and
  // checked, and file bytes written.
  const std::uint64_t total = plan->download_bytes + plan->installed_bytes;
  ASSERT_GT(total, std::uint64_t{9} << 20);
  std::set<std::string> archives;
  for (const ArchiveFile& a : made.archives) archives.insert(a.target.path);

  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> told;
  // This overload takes the finished plan in place of the ids. The callback appends to a plain
  // vector without a lock, so the test relies on reports not overlapping, and it copies the target
  // because a string_view owns nothing.
  auto staged = stage_release(made.verified.manifest, *plan, made.archives, dir / "engines", plan->installed_bytes,
                              [&](std::string_view target, std::uint64_t done, std::uint64_t of) {
                                told.emplace_back(std::string(target), done, of);
                              });
  ASSERT_TRUE(staged) << staged.error().debug();
  ASSERT_GE(told.size(), 4u);
  // One report for each full MiB and one for the end: a total just above 9 MiB allows ten.
  EXPECT_LE(told.size(), total / (1 << 20) + 1);
  for (std::size_t i = 0; i < told.size(); ++i) {
    const auto& [target, done, of] = told[i];
    EXPECT_TRUE(archives.contains(target)) << target;
    EXPECT_EQ(of, total);
    // A MiB between reports, but for the last, which tells the end whatever is left.
    if (i + 2 < told.size()) {
      EXPECT_GE(std::get<1>(told[i + 1]), done + (1 << 20)) << i;
    } else if (i + 1 < told.size()) {
      // The last step may be short but never zero, so the end is not told twice.
      EXPECT_GT(std::get<1>(told[i + 1]), done) << i;
    }
  }
  // The final report names the editor archive, the last component in the plan's order.
  EXPECT_EQ(told.back(), std::make_tuple(std::string("archives/editor.zip"), total, total));
}

}  // namespace
}  // namespace qel::distribution::staging
