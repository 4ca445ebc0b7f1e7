// Internal: hashing and comparing texts up to ASCII letter case (A-Z as a-z, every
// other byte exact), so that indexes of paths need no lower-cased copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace qel::base::detail {

constexpr char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Eight bytes at once: each byte A-Z gets its 0x20 bit, every other byte is kept.
inline std::uint64_t fold_word(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  const std::uint64_t low7 = w & ~high;
  const std::uint64_t at_least_a = low7 + ones * (0x80 - 'A');  // no carry between bytes
  const std::uint64_t above_z = low7 + ones * (0x80 - 'Z' - 1);
  const std::uint64_t upper = at_least_a & ~above_z & ~w & high;
  return w | (upper >> 2);
}

struct FoldedHash {
  std::size_t operator()(std::string_view text) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
    auto mix = [&h](std::uint64_t w) {
      h ^= fold_word(w) * 0x9E3779B97F4A7C15ull;
      h = ((h << 27) | (h >> 37)) * 0xFF51AFD7ED558CCDull;
    };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      mix(w);
    }
    if (i < text.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, text.data() + i, text.size() - i);
      mix(w);
    }
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (fold(a[i]) != fold(b[i])) return false;
    return true;
  }
};

// Texts up to ASCII case, each in the spelling first entered (views into the caller's
// texts, which must outlive the set).
using FoldedSet = std::unordered_set<std::string_view, FoldedHash, FoldedEqual>;

// Enters each directory of `path` (every prefix that ends before a "/") into
// `directories`; false when one is there already in another spelling. `last` is the
// directory of the previous path, as written: prefixes it shares were entered then
// and are not looked up again, so inventories sorted by path cost one pass. Updated
// to this path's directory.
inline bool enter_directories(std::string_view path, FoldedSet& directories,
                              std::string_view& last) {
  std::size_t end = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    end = slash;
    const std::string_view directory = path.substr(0, slash);
    const bool seen = slash <= last.size() && (slash == last.size() || last[slash] == '/') &&
                      last.substr(0, slash) == directory;
    if (seen) continue;
    const auto [at, added] = directories.insert(directory);
    if (!added && *at != directory) return false;
  }
  last = path.substr(0, end);
  return true;
}

}  // namespace qel::base::detail
