// Command-line arguments of the benchmarks: a count that is not a plain decimal number
// within its bounds, an unknown mode or one argument too many ends the program with
// its usage line on standard error and status 2, before anything is built or timed.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace bench {

[[noreturn]] inline void usage(const char* line) {
  std::fprintf(stderr, "usage: %s\n", line);
  std::exit(2);
}

// `text` as a decimal count in [low, high]; anything else (a sign, blanks, trailing
// characters, an overflow) ends the program with `usage_line`.
inline std::uint64_t count_argument(std::string_view text, std::uint64_t low, std::uint64_t high,
                                    const char* usage_line) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [rest, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || rest != end || value < low || value > high)
    usage(usage_line);
  return value;
}

}  // namespace bench
