// Test support: what a test reads back from the files and folders it made. Header
// only and over GoogleTest's checks (a file that is not there fails the calling test),
// so that the benchmarks, which link the test support too, need no GoogleTest.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

}  // namespace qel::distribution::testing
