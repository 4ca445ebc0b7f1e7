// Fake engine builds made at test time: directories holding shell scripts named like
// the tool executables, and source roots with "version.txt" and "Data".
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "qel/core/engine/build.hpp"
#include "support.hpp"

namespace qel::core::engine::test {

namespace fs = std::filesystem;
using distribution::testing::display;
using distribution::testing::TempDir;
using distribution::testing::write_file;

// The script every fake tool runs: it prints its working directory and its
// arguments one per line, writes a line to standard error, then does what the
// environment of the test asks through a file beside it (nothing by default).
inline constexpr std::string_view kToolScript =
    "#!/bin/sh\n"
    "echo \"cwd=$(pwd)\"\n"
    "for a in \"$@\"; do echo \"arg=$a\"; done\n"
    "echo \"to-stderr\" >&2\n"
    "here=$(dirname \"$0\")\n"
    "if [ -f \"$here/behaviour\" ]; then . \"$here/behaviour\"; fi\n";

inline void write_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
  write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

// A binary directory `dir` (created) holding the given tools as executable scripts.
inline fs::path make_build(const fs::path& dir, std::initializer_list<Tool> tools) {
  fs::create_directories(dir);
  for (Tool tool : tools) write_mode(dir / executable_name(tool), kToolScript, 0755);
  return dir;
}

// An SDK root `dir` (created) with "version.txt" holding `version` and "Data".
inline fs::path make_sdk_root(const fs::path& dir, std::string_view version) {
  fs::create_directories(dir / "Data");
  write_file(dir / "version.txt", version);
  return dir;
}

}  // namespace qel::core::engine::test
