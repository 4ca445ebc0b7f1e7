// The local path checks and bounded reads, on real directories with links.
#include "qel/distribution/plugin_store/local.hpp"
#include "qel/distribution/error.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "file.hpp"
#include "qel/base/digest.hpp"
#include "support.hpp"

namespace qel::distribution::plugin::local {
namespace {

namespace fs = std::filesystem;
using testing::display;
using testing::TempDir;
using testing::write_file;

struct Tree {
  TempDir temp;
  fs::path root = fs::canonical(temp.path());
  Tree() {
    fs::create_directories(root / "real" / "sub");
    write_file(root / "real" / "sub" / "file.txt", "bytes");
    fs::create_directory_symlink(root / "real", root / "link");
    fs::create_symlink(root / "real" / "sub" / "file.txt", root / "real" / "sub" / "file-link");
  }
};

TEST(LocalPathCheck, LinksTypesAndShapes) {
  Tree t;
  const fs::path r = t.root;
  const std::string crosses = "invalid distribution metadata: plugin path crosses a link or non-directory: ";
  const std::string type = "invalid distribution metadata: unexpected local plugin path type: ";
  struct Row {
    fs::path path;
    bool directory;
    std::string display;
  };
  const std::vector<Row> rows = {
      {r / "real" / "sub" / "file.txt", false, "(success)"},
      {r / "real" / "sub", true, "(success)"},
      {r / "real" / "." / "sub" / "" / "file.txt", false, "(success)"},
      // The link is reported, not its target, and nothing beyond it is examined.
      {r / "link" / "sub" / "file.txt", false, crosses + (r / "link").string()},
      {r / "link" / "sub", true, crosses + (r / "link").string()},
      // The first link on the way is named: nothing is looked at through it, not even
      // the link it leads to.
      {r / "link" / "sub" / "file-link" / "x", false, crosses + (r / "link").string()},
      {r / "real" / "sub" / "file.txt" / "deeper", false, crosses + (r / "real" / "sub" / "file.txt").string()},
      {r / "real" / "sub" / "file.txt", true, type + (r / "real" / "sub" / "file.txt").string()},
      {r / "real" / "sub", false, type + (r / "real" / "sub").string()},
      {r / "real" / "sub" / "file-link", false, type + (r / "real" / "sub" / "file-link").string()},
      {r / "link", true, type + (r / "link").string()},
      {"relative/file.txt", false, "invalid distribution metadata: invalid local plugin path: relative/file.txt"},
      // Refused before the disk is asked: the path does not exist.
      {r / "nowhere" / ".." / "real", true,
       "invalid distribution metadata: invalid local plugin path: " + (r / "nowhere" / ".." / "real").string()},
  };
  for (const Row& row : rows) EXPECT_EQ(display(inspect_path(row.path, row.directory)), row.display) << row.path;
  // The same answers with the directories of one walk kept from path to path.
  CheckedDirectories checked;
  for (const Row& row : rows)
    EXPECT_EQ(display(inspect_path(row.path, row.directory, checked)), row.display) << row.path << " (walk)";

  auto missing = inspect_path(r / "real" / "absent.txt", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DistributionError::Kind::Io);
  EXPECT_EQ(missing.error().io_code(), std::errc::no_such_file_or_directory);
  auto missing_parent = inspect_path(r / "absent" / "file.txt", false);
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().kind(), DistributionError::Kind::Io);
}

TEST(LocalPathCheck, BoundedReads) {
  Tree t;
  const fs::path exact = t.root / "exact.json";
  const fs::path over = t.root / "over.json";
  const fs::path empty = t.root / "empty.json";
  write_file(exact, std::string(1'048'576, 'x'));
  write_file(over, std::string(1'048'577, 'x'));
  write_file(empty, "");
  EXPECT_EQ(read_plugin_project_document(exact).value().size(), 1'048'576u);
  EXPECT_EQ(display(read_plugin_project_document(over)),
            "invalid distribution metadata: metadata file exceeds limit: " + over.string());
  EXPECT_EQ(read_bounded(empty, 0).value(), "");
  EXPECT_EQ(display(read_bounded(t.root / "real" / "sub" / "file.txt", 4)),
            "invalid distribution metadata: metadata file exceeds limit: " +
                (t.root / "real" / "sub" / "file.txt").string());
  EXPECT_EQ(read_bounded(t.root / "real" / "sub" / "file.txt", 5).value(), "bytes");
  EXPECT_EQ(display(read_bounded(t.root / "link" / "sub" / "file.txt", 5)),
            "invalid distribution metadata: plugin path crosses a link or non-directory: " +
                (t.root / "link").string());
  // A FIFO is not a regular file and is refused without blocking.
  ASSERT_EQ(::mkfifo((t.root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(display(read_bounded(t.root / "fifo", 5)),
            "invalid distribution metadata: unexpected local plugin path type: " + (t.root / "fifo").string());
  auto unreadable = t.root / "unreadable.json";
  write_file(unreadable, "{}");
  fs::permissions(unreadable, fs::perms::none);
  // As a user (root reads every file).
  ::chmod(t.root.c_str(), 0755);
  const std::string denied = testing::in_child(
      [&] {
        auto read = read_bounded(unreadable, 10);
        if (read) return std::string("read");
        return read.error().kind() == DistributionError::Kind::Io ? std::string("Io") : display(read);
      },
      {.soft_descriptors = std::nullopt, .unprivileged = true});
  EXPECT_EQ(denied, "Io");
}

// After the check, a file is opened below descriptors reached from "/" without
// following links, never by reopening its checked ancestors by path: an ancestor
// swapped for a link since the check is refused, not followed.
TEST(LocalPathCheck, CheckedAncestorsAreNotReopenedThroughALink) {
  Tree t;
  const fs::path through = t.root / "link" / "sub" / "file.txt";
  const std::string crossed =
      "invalid distribution metadata: plugin path crosses a link or non-directory: " + (t.root / "link").string();
  EXPECT_EQ(display(detail::read_regular(through, 5)), crossed);
  EXPECT_EQ(display(detail::open_regular(through)), crossed);
  EXPECT_EQ(detail::read_regular(t.root / "real" / "sub" / "file.txt", 5).value(), "bytes");
  EXPECT_TRUE(detail::open_regular(t.root / "real" / "sub" / "file.txt"));
}

TEST(LocalPathCheck, TargetBytes) {
  const std::string bytes = "manifest bytes";
  const distribution::model::Target right{"plugin.json", bytes.size(), base::sha256_hex(bytes)};
  EXPECT_TRUE(verify_target_bytes(right, bytes));
  const distribution::model::Target longer{"plugin.json", bytes.size() + 1,
                                           base::sha256_hex(bytes)};
  const distribution::model::Target other{"plugin.json", bytes.size(),
                                          base::sha256_hex("other bytes, same size")};
  EXPECT_EQ(display(verify_target_bytes(longer, bytes)), "target integrity check failed: plugin.json");
  EXPECT_EQ(display(verify_target_bytes(other, bytes)), "target integrity check failed: plugin.json");
  EXPECT_EQ(verify_target_bytes(other, bytes).error().kind(), DistributionError::Kind::Integrity);
}

}  // namespace
}  // namespace qel::distribution::plugin::local
