// The extractor on real archives: a table of good and hostile ZIP files written by
// Python's zipfile and patched byte by byte (make_archives.py), each with the exact
// failure it must give, and what must (and must not) be on disk afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include "qel/distribution/error.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/thread.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/staging/staging.hpp"
#include "seams.hpp"
#include "support.hpp"

namespace qel::distribution::staging {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = DistributionError::Kind;

class Archives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const auto made = testing::run({QEL_PYTHON, QEL_MAKE_ARCHIVES, dir_->path().string()});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path archive(const std::string& name) { return dir_->path() / (name + ".zip"); }
  static std::vector<model::FileEntry> inventory(const std::string& name) {
    auto parsed = base::decode::stored<std::vector<model::FileEntry>>(
        testing::read_file(dir_->path() / (name + ".json")));
    EXPECT_TRUE(parsed) << DistributionError(parsed.error()).debug();
    return parsed ? *parsed : std::vector<model::FileEntry>{};
  }
  static model::Target target_of(const fs::path& path) {
    const std::string bytes = testing::read_file(path);
    return {"archives/" + path.filename().string(), bytes.size(), base::sha256_hex(bytes)};
  }
  static Status extract(const std::string& name, const fs::path& destination) {
    return extract_archive(target_of(archive(name)), inventory(name), archive(name), destination);
  }

  static TempDir* dir_;
};
TempDir* Archives::dir_ = nullptr;

// Every regular file and directory below `root`, relative, with its mode; a link
// or anything else is listed with mode 0.
std::map<std::string, unsigned> listing(const fs::path& root) {
  std::map<std::string, unsigned> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    const bool plain = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
    out[fs::relative(it->path(), root).string()] = plain ? (st.st_mode & 07777) | (S_ISDIR(st.st_mode) ? 040000 : 0) : 0;
  }
  return out;
}

TEST_F(Archives, GoodArchivesWriteExactlyTheInventory) {
  for (const char* name : {"exact", "with-directories", "stored-and-deflated", "mode-777", "no-mode",
                           "data-descriptor", "zip64"}) {
    SCOPED_TRACE(name);
    TempDir out;
    const Status done = extract(name, out.path());
    ASSERT_TRUE(done) << done.error().debug();
    // Directories 0777 before the mask; files exactly their inventory mode.
    const mode_t mask = umask(0);
    umask(mask);
    const unsigned dir_mode = 040000 | (0777 & ~mask);
    const std::map<std::string, unsigned> expected{{"a.txt", 0644},          {"dir", dir_mode},
                                                   {"dir/b.bin", 0755},      {"dir/sub", dir_mode},
                                                   {"dir/sub/c.txt", 0644}};
    EXPECT_EQ(listing(out.path()), expected);
    for (const model::FileEntry& f : inventory(name))
      EXPECT_EQ(base::sha256_hex(testing::read_file(out / f.path)), f.sha256) << f.path;
  }
}

struct Hostile {
  const char* name;
  Kind kind;
  const char* message;  // the payload text; empty for a ZIP reader's own text
};

TEST_F(Archives, HostileArchivesFailWithTheirOwnText) {
  const Hostile cases[] = {
      {"unimplied-directory", Kind::Invalid, "unexpected ZIP directory: other"},
      {"directory-with-size", Kind::Invalid, "unexpected ZIP directory: dir"},
      {"directory-file-type", Kind::Invalid, "unexpected ZIP directory: dir"},
      {"directory-with-data", Kind::Invalid, "ZIP directory contains data"},
      {"case-duplicate", Kind::Invalid, "unsupported or duplicate ZIP entry: A.TXT"},
      {"case-duplicate-excess", Kind::Invalid, "duplicate, overlapping or excess ZIP entries"},
      {"excess", Kind::Invalid, "duplicate, overlapping or excess ZIP entries"},
      {"duplicate-record", Kind::Invalid, "duplicate, overlapping or excess ZIP entries"},
      {"overlapping", Kind::Invalid, "duplicate, overlapping or excess ZIP entries"},
      {"into-central-directory", Kind::Invalid, "duplicate, overlapping or excess ZIP entries"},
      {"inflates-past-size", Kind::Integrity, "a.txt"},
      {"encrypted", Kind::Invalid, "unsupported or duplicate ZIP entry: a.txt"},
      {"bzip2", Kind::Invalid, "unsupported or duplicate ZIP entry: a.txt"},
      {"symlink-mode", Kind::Invalid, "unsupported or duplicate ZIP entry: a.txt"},
      {"device-mode", Kind::Invalid, "unsupported ZIP file type: a.txt"},
      {"backslash-directory", Kind::Invalid, "directory name must end in slash"},
      {"backslash-name", Kind::Invalid, "unsafe relative path: dir\\x.txt"},
      {"traversal", Kind::Invalid, "unsafe relative path: ../evil.txt"},
      {"traversal-inner", Kind::Invalid, "unsafe relative path: dir/../../evil.txt"},
      {"absolute", Kind::Invalid, "unsafe relative path: /tmp/evil.txt"},
      {"root-slash", Kind::Invalid, "invalid path length"},
      {"unlisted", Kind::Invalid, "unlisted ZIP file: extra.txt"},
      {"missing-file", Kind::Invalid, "ZIP archive is missing inventory files"},
      {"declared-size", Kind::Integrity, "a.txt"},
      {"digest", Kind::Integrity, "dir/b.bin"},
      {"non-utf8-name", Kind::Invalid, "ZIP entry name is not UTF-8"},
      {"local-header-mismatch", Kind::Zip, ""},
      {"not-a-zip", Kind::Zip, "end of central directory not found"},
      {"trailing-bytes", Kind::Zip, "end of central directory not found"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir box;
    fs::create_directory(box / "out");
    const Status done = extract(c.name, box / "out");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind) << done.error().debug();
    if (*c.message) {
      EXPECT_EQ(done.error().message(), c.message);
    }
    // Whatever happened, nothing appeared beside the destination.
    EXPECT_EQ(std::distance(fs::directory_iterator(box.path()), fs::directory_iterator()), 1);
    for (const auto& [path, mode] : listing(box / "out")) EXPECT_NE(mode, 0u) << path;
  }
}

TEST_F(Archives, FailuresKeepWhatWasWrittenAndNoExcessByte) {
  TempDir out;
  ASSERT_FALSE(extract("missing-file", out.path()));
  // Both other inventory files were written completely before the count was checked.
  EXPECT_EQ(testing::read_file(out / "a.txt"), "hello\n");
  EXPECT_EQ(fs::file_size(out / "dir/b.bin"), 10240u);

  TempDir past;
  ASSERT_FALSE(extract("inflates-past-size", past.path()));
  if (fs::exists(past / "a.txt")) {
    EXPECT_LE(fs::file_size(past / "a.txt"), 6u);
  }
}

TEST_F(Archives, OfSeveralBadFilesTheEarliestEntryIsReported) {
  // Files are written on several threads; the failure is still the first in order.
  for (int round = 0; round < 5; ++round) {
    auto files = inventory("exact");
    files[2].sha256 = std::string(64, '0');
    files[0].sha256 = std::string(64, '0');
    TempDir out;
    const Status done = extract_archive(target_of(archive("exact")), files, archive("exact"), out.path());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "a.txt");
  }
}

TEST_F(Archives, TheArchiveFileIsReverifiedFirst) {
  const std::string name = "exact";
  const model::Target good = target_of(archive(name));
  TempDir out;
  struct Case {
    const char* what;
    model::Target target;
    Kind kind;
  } cases[] = {
      {"size", {good.path, good.size + 1, good.sha256}, Kind::Integrity},
      {"digest", {good.path, good.size, std::string(64, '0')}, Kind::Integrity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status done = extract_archive(c.target, inventory(name), archive(name), out.path());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind);
    EXPECT_EQ(done.error().message(), good.path);
  }
  EXPECT_TRUE(fs::is_empty(out.path()));

  // A link to the archive, or a directory, is not a regular file; a missing one is I/O.
  TempDir links;
  fs::create_symlink(archive(name), links / "link.zip");
  for (const fs::path& path : {links / "link.zip", links.path()}) {
    const Status done = extract_archive(good, inventory(name), path, out.path());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "archive is not a regular file");
  }
  const Status missing = extract_archive(good, inventory(name), links / "absent.zip", out.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);
}

TEST_F(Archives, NoLinkInTheDestinationIsFollowed) {
  // A directory of the inventory already present as a link to somewhere else, and a
  // file already present: both refused, nothing written through the link.
  TempDir box;
  fs::create_directories(box / "out");
  fs::create_directories(box / "elsewhere");
  fs::create_directory_symlink(box / "elsewhere", box / "out" / "dir");
  const Status linked = extract("exact", box / "out");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), Kind::Io);
  EXPECT_TRUE(fs::is_empty(box / "elsewhere"));

  TempDir again;
  fs::create_symlink(box / "elsewhere" / "target.txt", again / "a.txt");
  const Status dangling = extract("exact", again.path());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), Kind::Io);
  EXPECT_FALSE(fs::exists(box / "elsewhere" / "target.txt"));
}

// An archive of `count` directories, each holding one file, made by zipfile, with its
// inventory.
struct WideArchive {
  TempDir dir;
  fs::path zip = dir / "wide.zip";
  std::vector<model::FileEntry> files;
  model::Target target;

  explicit WideArchive(int count) {
    const std::string script =
        "import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "  for i in range(int(sys.argv[2])): z.writestr('d%04d/f' % i, 'x')\n";
    const auto made = testing::run({QEL_PYTHON, "-c", script, zip.string(), std::to_string(count)});
    EXPECT_EQ(made.status, 0) << made.err;
    char name[16];
    for (int i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "d%04d/f", i);
      files.push_back({name, 1, base::sha256_hex("x"), 0644});
    }
    const std::string bytes = testing::read_file(zip);
    target = {"archives/wide.zip", bytes.size(), base::sha256_hex(bytes)};
  }
};

// Descriptors do not grow with the archive's shape: one directory per entry, far more
// than the descriptors the process may open, all extracted and flushed.
TEST(Extraction, ManyDirectoriesNeedFewDescriptors) {
  WideArchive wide(5000);
  TempDir out;
  const std::string result = testing::in_child(
      [&] {
        const Status done = extract_archive(wide.target, wide.files, wide.zip, out.path());
        return done ? std::string("ok") : done.error().display();
      },
      {.soft_descriptors = 256});
  ASSERT_EQ(result, "ok");
  std::size_t directories = 0;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    directories += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(testing::read_file(entry.path() / "f"), "x") << entry.path();
  }
  EXPECT_EQ(directories, 5000u);
}

// A writer thread that the system refuses is the extraction's failure, whether no
// writer or some of them had started; the process goes on and a later extraction
// succeeds.
TEST(Extraction, AThreadThatCannotStartFailsTheExtraction) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one writer only on one processor";
  WideArchive wide(64);
  for (const std::size_t started : {0u, 1u}) {
    TempDir out;
    ::qel::distribution::testing::fail_thread_starts_after(started);
    const Status done = extract_archive(wide.target, wide.files, wide.zip, out.path());
    ::qel::distribution::testing::fail_thread_starts_after(std::nullopt);
    ASSERT_FALSE(done) << started;
    EXPECT_EQ(done.error().kind(), Kind::Io);
    EXPECT_EQ(done.error().io_code(), std::errc::resource_unavailable_try_again);
    EXPECT_TRUE(done.error().display().find("cannot start a thread") != std::string::npos) << done.error().display();
  }
  TempDir out;
  EXPECT_TRUE(extract_archive(wide.target, wide.files, wide.zip, out.path()));
}

}  // namespace
}  // namespace qel::distribution::staging
