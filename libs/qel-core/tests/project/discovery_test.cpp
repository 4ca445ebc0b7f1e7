/*
 * Runs discover() on real directory trees built in a temporary folder and compares the manifests
 * found and the diagnostics reported. Each tree is made of small generated manifests whose UUIDs
 * differ by number, since projects sharing a UUID are merged into one entry. Problems below the
 * chosen folder are expected as diagnostics next to the projects that were found, while a chosen
 * folder that does not exist fails the whole call. Expected paths are built from the canonical
 * root, because the results are reported that way.
 */
#include "qel/core/project/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manifest_fixture.hpp"
#include "support.hpp"

namespace qel::core::project {
namespace {

namespace fs = std::filesystem;
using distribution::testing::numbered;
using distribution::testing::TempDir;
using distribution::testing::write_file;
using testing::manifest_text;

// A UUID that differs per number.
std::string uuid_for(int n) {
  // The fixed part has 24 characters and the padded hexadecimal number 12, which with the
  // terminating zero fills the 37 bytes exactly. For n = 10 the text ends in 00000000000b.
  char buffer[37];
  std::snprintf(buffer, sizeof buffer, "0f8fad5b-d9cb-469f-a165-%012x", n + 1);
  return buffer;
}

// Projects that should be listed separately need different values of n; the same n makes a
// deliberate duplicate.
void make_project(const fs::path& folder, int n, std::string_view name = "Demo") {
  fs::create_directories(folder);
  write_file(folder / "qelProject", manifest_text("", uuid_for(n), name));
}

std::vector<std::string> found_paths(const ProjectDiscovery& d) {
  std::vector<std::string> out;
  for (const auto& m : d.projects) out.push_back(m.manifest_path);
  return out;
}

struct DiscoveryTest : ::testing::Test {
  TempDir dir;
  // Canonical because the temporary directory may be reached through a link, and expected paths
  // are compared as plain text.
  fs::path root() const { return fs::canonical(dir.path()); }
};

TEST_F(DiscoveryTest, DepthSkipNamesAndNestedProjects) {
  const fs::path r = root();
  // Depth counts folders below the root: a is 1 and e is 5, while f under x is 6 and falls just
  // past the limit.
  make_project(r / "a" / "b" / "c" / "d" / "e", 1);       // depth 5: found
  make_project(r / "a" / "b" / "c" / "d" / "x" / "f", 2);  // depth 6: not found
  make_project(r / "node_modules" / "p", 3);
  make_project(r / ".git" / "p", 4);
  make_project(r / "Output" / "p", 5);
  make_project(r / "Workspace" / "p", 6);
  make_project(r / "AssetCache" / "p", 7);
  make_project(r / "output" / "p", 8);  // lower case: entered
  make_project(r / "outer", 9);
  make_project(r / "outer" / "inner", 10);  // inside a project: never found
  write_file(r / "plain-file", "x");

  // The path is passed as the fixture gives it, not canonicalized, yet the results must start with
  // the canonical root.
  const auto d = discover(dir.path());
  ASSERT_TRUE(d.has_value()) << d.error().display();
  // The expected order is by path, not by creation: "outer" comes before "output" because 'e'
  // sorts before 'p'.
  EXPECT_EQ(found_paths(*d), (std::vector<std::string>{
                                 (r / "a/b/c/d/e/qelProject").native(),
                                 (r / "outer/qelProject").native(),
                                 (r / "output/p/qelProject").native(),
                             }));
  EXPECT_TRUE(d->diagnostics.empty());
}

// The rule that a project's inside is not searched also holds for the starting folder itself.
TEST_F(DiscoveryTest, ChosenProjectFolderIsNotEntered) {
  const fs::path r = root();
  make_project(r, 1);
  make_project(r / "inside", 2);
  const auto d = discover(r);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(found_paths(*d), (std::vector<std::string>{(r / "qelProject").native()}));
}

TEST_F(DiscoveryTest, DuplicatesDiagnosticsAndLinks) {
  const fs::path r = root();
  make_project(r / "one", 1, "First");
  make_project(r / "two", 1, "Copy");  // same UUID: one entry
  make_project(r / "zz", 2);
  fs::create_directories(r / "broken");
  // Both calls return equal text, so the position found in one is valid in the other. The 36
  // characters of the UUID are replaced by "nope", leaving the rest of the manifest valid.
  write_file(r / "broken" / "qelProject",
             manifest_text().replace(manifest_text().find(testing::uuid), 36, "nope"));
  // A link to a folder holding a project is not followed; neither is a manifest
  // link in a folder that is itself a link.
  fs::create_directories(r / "elsewhere" / "linked");
  // The link's target must lie outside the tree, or the walk would find it directly. Its name
  // includes that of the temporary folder to keep it apart from other runs.
  make_project(dir.path().parent_path() / ("outside-" + r.filename().native()), 5);
  fs::create_directory_symlink(dir.path().parent_path() / ("outside-" + r.filename().native()),
                               r / "link");
  const auto d = discover(r);
  // The target is outside the temporary folder, so it is removed by hand, and before the
  // assertions, which may leave the test early.
  fs::remove_all(dir.path().parent_path() / ("outside-" + r.filename().native()));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->projects.size(), 2u);
  // Either copy may be the one kept; only the merging is fixed.
  EXPECT_TRUE(d->projects[0].name == "First" || d->projects[0].name == "Copy");
  EXPECT_EQ(d->projects[1].manifest_path, (r / "zz" / "qelProject").native());
  EXPECT_EQ(d->diagnostics, (std::vector<std::string>{(r / "broken").native() + ": Invalid project UUID"}));
}

// As an unprivileged user in a child process: root lists every folder.
TEST_F(DiscoveryTest, UnreadableFolderIsADiagnostic) {
  const fs::path r = root();
  ::chmod(r.c_str(), 0755);
  make_project(r / "ok", 1);
  // The inner project is created while "closed" can still be entered. It must not appear in the
  // result.
  fs::create_directories(r / "closed" / "p");
  make_project(r / "closed" / "p", 2);
  ::chmod((r / "closed").c_str(), 0);
  // The child hands back a single string, so projects and diagnostics are flattened into labelled
  // lines. Comparing that whole string later also rules out extra entries.
  const std::string result = distribution::testing::in_child(
      [&]() -> std::string {
        const auto d = discover(r);
        if (!d) return d.error().display();
        std::string out;
        for (const std::string& path : found_paths(*d)) out += "project " + path + "\n";
        for (const std::string& text : d->diagnostics) out += "diagnostic " + text + "\n";
        return out;
      },
      {.soft_descriptors = std::nullopt, .unprivileged = true});
  ::chmod((r / "closed").c_str(), 0755);
  EXPECT_EQ(result, "project " + (r / "ok/qelProject").native() + "\ndiagnostic " + (r / "closed").native() +
                        ": Permission denied\n");
}

TEST_F(DiscoveryTest, FolderLimitEndsTheWalk) {
  const fs::path r = root();
  // 2100 folders below the root: the walk stops at 2048 visited folders.
  for (int i = 0; i < 2100; ++i) fs::create_directory(r / numbered("f", i));
  make_project(r / "f0" / "p", 1);
  const auto d = discover(r);
  ASSERT_TRUE(d.has_value());
  ASSERT_FALSE(d->diagnostics.empty());
  // The limit is reported once and as the last diagnostic, however many folders were left
  // unvisited.
  EXPECT_EQ(d->diagnostics.back(), "Discovery stopped at directory limit (2048)");
  EXPECT_EQ(d->diagnostics.size(), 1u);
}

TEST_F(DiscoveryTest, SmallTreeEndsWithoutTheLimitDiagnostic) {
  const fs::path r = root();
  for (int i = 0; i < 2047; ++i) fs::create_directory(r / numbered("f", i));
  // 1 root + 2047 children: exactly 2048 visited folders and nothing left pending.
  const auto d = discover(r);
  ASSERT_TRUE(d.has_value());
  // Reaching the limit is no diagnostic by itself; it takes a folder still waiting when the count
  // is used up.
  EXPECT_TRUE(d->diagnostics.empty());
}

TEST_F(DiscoveryTest, MissingFolderFails) {
  const auto d = discover(dir / "missing");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), ProjectError::Kind::Io);
  EXPECT_EQ(d.error().io_code(), std::errc::no_such_file_or_directory);
}

TEST_F(DiscoveryTest, JsonForm) {
  ProjectDiscovery d;
  d.diagnostics = {"x: y"};
  // Empty lists are written as [] and not omitted, with the projects before the diagnostics.
  EXPECT_EQ(base::record::compact(d), R"({"projects":[],"diagnostics":["x: y"]})");
}

}  // namespace
}  // namespace qel::core::project
