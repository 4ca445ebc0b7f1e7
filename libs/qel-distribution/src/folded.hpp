// Internal: hashing and comparing texts up to ASCII letter case (A-Z as a-z, every
// other byte exact), so that indexes of paths need no lower-cased copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::distribution::detail {

constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct FoldedHash {
  std::size_t operator()(std::string_view text) const {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : text) h = (h ^ static_cast<unsigned char>(fold(c))) * 1099511628211ull;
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

}  // namespace qel::distribution::detail
