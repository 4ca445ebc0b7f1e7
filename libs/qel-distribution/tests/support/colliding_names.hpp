// Names that the standard library's string hash maps to one value, for the tests and
// benchmarks that check that a crafted document costs no more than a plain one: 16
// bytes each, printable ASCII without a quote, backslash, brace, comma, slash or
// space, so that each is a JSON key and a manifest field name as it stands.
//
// The hash is the 64-bit one libstdc++ takes for strings (eight-byte words, each mixed
// and multiplied in); each step of it can be undone, so a first word picked freely
// and a second word computed backwards from one chosen state give a name of that
// state. The callers check the claim with `std::hash` itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qel::testing {

namespace colliding {

constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // right to 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

constexpr std::uint64_t shift_mix(std::uint64_t v) {
  return v ^ (v >> 47);
}  // its own inverse

inline bool allowed(char c) {
  return c > ' ' && c < 0x7f && c != '"' && c != '\\' && c != '{' && c != '}' && c != ',' &&
         c != '/';
}

}  // namespace colliding

// `count` distinct names of 16 bytes with one value of `std::hash<std::string_view>`.
inline std::vector<std::string> same_hash_names(std::size_t count) {
  using namespace colliding;
  constexpr std::uint64_t inv = inverse(kMul);
  constexpr std::uint64_t start = kSeed ^ (16 * kMul);
  constexpr std::uint64_t target = 0x0123456789abcdefull;  // the state after both words
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::string> out;
  out.reserve(count);
  for (std::uint64_t n = 0; out.size() < count; ++n) {
    char first[8];
    for (std::uint64_t i = 0; i < 8; ++i) first[i] = digits[(n >> (6 * i)) & 63];
    std::uint64_t w1;
    std::memcpy(&w1, first, 8);
    const std::uint64_t h1 = (start ^ (shift_mix(w1 * kMul) * kMul)) * kMul;
    const std::uint64_t mixed = (target * inv) ^ h1;  // the second word after its mixing
    const std::uint64_t w2 = shift_mix(mixed * inv) * inv;
    char second[8];
    std::memcpy(second, &w2, 8);
    bool usable = true;
    for (std::size_t i = 0; i < 8 && usable; ++i) usable = allowed(second[i]);
    if (usable) out.push_back(std::string(first, 8) + std::string(second, 8));
  }
  return out;
}

}  // namespace qel::testing
