// The independent digest checks: Python's hashlib computes the digest a test compares
// with the system's. A machine without python3 skips those checks rather than failing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qel::core::testing {

inline bool have_python3() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }
inline constexpr std::string_view kNoPython = "python3 is not installed; the independent digest check needs it";

// The standard output of the shell command line `command`, without trailing newlines;
// the command must succeed.
inline std::string command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[128];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) {
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace qel::core::testing
