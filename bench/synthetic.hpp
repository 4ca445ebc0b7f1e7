// Helpers for the benchmarks' synthetic documents.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// 64 lower-case hexadecimal digits that vary with `seed`: a digest-shaped text.
inline std::string digest(std::uint64_t seed) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (char& c : out) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    c = hex[seed >> 60];
  }
  return out;
}

}  // namespace bench
