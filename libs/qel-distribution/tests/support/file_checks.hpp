// Test support: what a test reads back from the files and folders it made. Header
// only and over GoogleTest's checks (a file that is not there fails the calling test),
// so that the benchmarks, which link the test support too, need no GoogleTest.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace qel::distribution::testing {

// The permission bits of `path` itself: of a link, its own, not those it points at.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names directly inside `dir`, in byte order: a test compares them whole to tell
// that nothing else, a temporary file say, was left there.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every path below `root`, relative to it, with the content of each regular file and
// "(directory)" for a directory, entering mounts as any reader of the tree does: a test
// compares the whole before and after a step that must leave the tree as it was.
inline std::map<std::string, std::string> contents_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string& content = tree[entry.path().lexically_relative(root).string()];
    if (entry.symlink_status().type() == std::filesystem::file_type::directory) {
      content = "(directory)";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return tree;
}

}  // namespace qel::distribution::testing
