// Internal: walking a text piece by piece, as the identifier, path and version rules do.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel::base::detail {

// Calls `visit` with each `separator`-separated piece of `text` in order (n
// separators give n + 1 pieces, empty ones included) until it returns false;
// returns whether every piece was visited.
template <class Visit>
bool each_piece(std::string_view text, char separator, Visit visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (!visit(text.substr(start, end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace qel::base::detail
