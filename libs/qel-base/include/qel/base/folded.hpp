// Internal: ordering and comparing texts up to ASCII letter case (A-Z as a-z, every
// other byte exact), so that indexes of paths need no lower-cased copies.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>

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

// Up to eight bytes from `bytes` as one number whose order is the bytes' order (folded
// when `Folded`): the first byte most significant, missing bytes zero.
template <bool Folded>
std::uint64_t ordered_word(const char* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::uint64_t w = 0;
  std::memcpy(&w, bytes, size);
  if constexpr (Folded) w = fold_word(w);
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}

// The byte order of `a` and `b` (folded when `Folded`), their first `from` bytes known
// to be equal: negative, zero or positive. Eight bytes at a time.
template <bool Folded>
int compare_from(std::string_view a, std::string_view b, std::size_t from) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = from; i < common; i += 8) {
    const std::size_t n = std::min<std::size_t>(common - i, 8);
    const std::uint64_t x = ordered_word<Folded>(a.data() + i, n);
    const std::uint64_t y = ordered_word<Folded>(b.data() + i, n);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Texts ordered by their folded bytes; equal under it exactly when `FoldedEqual` holds.
struct FoldedLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return compare_from<true>(a, b, 0) < 0;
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
// texts, which must outlive the set). Ordered, so that no choice of texts makes a
// lookup cost more than a walk down the tree.
using FoldedSet = std::set<std::string_view, FoldedLess>;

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
