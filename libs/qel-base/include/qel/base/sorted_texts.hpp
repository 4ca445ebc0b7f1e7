// Texts of outside input, sorted once, for the two questions a document check asks of
// a list of names or paths: which is the first to repeat one met before it, and where
// a given text was first met. Equality is by bytes, or by bytes up to ASCII letter
// case (A-Z as a-z, every other byte exact) for `Folding::Ascii`. The answers go
// through the sorted order alone, and the sort reads each text's bytes a bounded
// number of times, so no choice of texts makes them cost more than their size: a hash
// table deciding the same would let texts of one hash value cost the square of their
// count.
//
// The texts are views; what they point into must outlive the index. At most 2^28
// texts. A built index is only read, and may be read from several threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/folded.hpp"

namespace qel::base {

enum class Folding : std::uint8_t { None, Ascii };

template <Folding Equality>
class SortedTexts {
 public:
  // `texts` in the order met; a text's position is its index there.
  explicit SortedTexts(std::vector<std::string_view> texts) : texts_(std::move(texts)) {
    order_.resize(texts_.size());
    for (std::size_t i = 0; i < texts_.size(); ++i)
      order_[i].position = static_cast<std::uint32_t>(i);
    sort();
  }

  // The text at `position`.
  std::string_view at(std::size_t position) const { return texts_[position]; }

  // The position of the first text equal to one met before it.
  std::optional<std::size_t> first_repeat() const { return first_repeat_; }

  // The position of the first text met that is equal to `wanted`.
  std::optional<std::size_t> find(std::string_view wanted) const {
    const auto at = std::lower_bound(
        order_.begin(), order_.end(), wanted,
        [&](const Item& item, std::string_view t) { return compare(text(item), t, 0) < 0; });
    if (at == order_.end() || compare(text(*at), wanted, 0) != 0) return std::nullopt;
    return at->position;
  }

 private:
  static constexpr bool folded = Equality == Folding::Ascii;

  // One text in the sort: its position, and the key of its bytes at the depth its
  // range is being sorted at.
  // Twelve bytes, so that the passes of the sort move little.
  struct Item {
    std::uint32_t high = 0;  // eight bytes as compared, the first most significant
    std::uint32_t low = 0;
    std::uint32_t position : 28 = 0;
    std::uint32_t left : 4 = 0;  // bytes from there on, 9 for more than eight
  };

  std::string_view text(const Item& item) const { return texts_[item.position]; }

  static int compare(std::string_view a, std::string_view b, std::size_t from) {
    return detail::compare_from<folded>(a, b, from);
  }

  // Ordered by word, then by bytes left, a text comes before its extensions.
  void set_key(Item& item, std::size_t depth) const {
    const std::string_view t = text(item);
    const std::size_t at = depth * 8;
    const std::size_t left = t.size() > at ? t.size() - at : 0;
    const std::uint64_t word =
        left == 0 ? 0 : detail::ordered_word<folded>(t.data() + at, std::min<std::size_t>(left, 8));
    item.high = static_cast<std::uint32_t>(word >> 32);
    item.low = static_cast<std::uint32_t>(word);
    item.left = static_cast<std::uint32_t>(std::min<std::size_t>(left, 9));
  }

  // How many of the words from `depth` on, `most` at most, `a` and `b` share with
  // more bytes after each: those a sort of their range need not look at.
  static std::size_t shared_words(std::string_view a, std::string_view b, std::size_t depth,
                                  std::size_t most) {
    std::size_t k = 0;
    for (; k < most; ++k) {
      const std::size_t at = (depth + k) * 8;
      if (a.size() < at + 9 || b.size() < at + 9) break;
      if (detail::ordered_word<folded>(a.data() + at, 8) !=
          detail::ordered_word<folded>(b.data() + at, 8))
        break;
    }
    return k;
  }

  static bool same_key(const Item& a, const Item& b) {
    return a.high == b.high && a.low == b.low && a.left == b.left;
  }

  // By text, equal texts by position: a stable sort of a range by the key of its
  // texts' next eight bytes (the texts of a range share the bytes before them), then
  // the same for each run of one key whose texts go on. Texts sharing a long start so
  // cost one look at each shared word, and the sort compares no two texts but in short
  // ranges. Every range stays in position order among equal keys. No recursion: a
  // long shared start cannot deepen the stack.
  void sort() {
    struct Range {
      std::size_t begin, end, depth;
    };
    std::vector<Item> other(order_.size());
    std::vector<Range> todo{{0, order_.size(), 0}};
    while (!todo.empty()) {
      const Range r = todo.back();
      todo.pop_back();
      Item* const first = order_.data() + r.begin;
      const std::size_t n = r.end - r.begin;
      if (n <= 32) {
        std::sort(first, first + n, [&](const Item& a, const Item& b) {
          const int order = compare(text(a), text(b), r.depth * 8);
          return order != 0 ? order < 0 : a.position < b.position;
        });
        for (std::size_t i = 1; i < n; ++i)
          if (compare(text(first[i - 1]), text(first[i]), r.depth * 8) == 0) repeated(first[i]);
        continue;
      }
      // The words every text of the range goes on with are passed over in one walk
      // through each text, rather than one pass over the range per word.
      std::size_t depth = r.depth;
      std::size_t shared = std::numeric_limits<std::size_t>::max();
      for (std::size_t i = 1; i < n && shared > 0; ++i)
        shared = shared_words(text(first[0]), text(first[i]), depth, shared);
      depth += shared;
      for (Item* item = first; item != first + n; ++item) set_key(*item, depth);
      radix_sort(first, other.data() + r.begin, n);
      for (std::size_t run = 0; run < n;) {
        std::size_t end = run + 1;
        while (end < n && same_key(first[run], first[end])) ++end;
        if (end - run > 1 && first[run].left == 9)
          todo.push_back({r.begin + run, r.begin + end, depth + 1});
        else if (end - run > 1)  // equal texts, in the order met
          repeated(first[run + 1]);
        run = end;
      }
    }
  }

  void repeated(const Item& later) {
    if (!first_repeat_ || later.position < *first_repeat_) first_repeat_ = later.position;
  }

  // Least significant digit first, eight bits at a time, so equal keys keep their
  // order; a digit that all keys share costs no pass.
  static void radix_sort(Item* items, Item* scratch, std::size_t n) {
    constexpr std::size_t digits = 9;  // the bytes left, then the word's eight
    const auto digit = [](const Item& item, std::size_t d) -> std::size_t {
      if (d == 0) return item.left;
      return ((d <= 4 ? item.low : item.high) >> (8 * ((d - 1) % 4))) & 0xFF;
    };
    std::array<std::array<std::uint32_t, 256>, digits> counts{};
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t d = 0; d < digits; ++d) ++counts[d][digit(items[i], d)];
    Item* from = items;
    Item* to = scratch;
    for (std::size_t d = 0; d < digits; ++d) {
      if (counts[d][digit(items[0], d)] == n) continue;
      std::uint32_t offset = 0;
      for (std::uint32_t& count : counts[d]) offset += std::exchange(count, offset);
      for (std::size_t i = 0; i < n; ++i) to[counts[d][digit(from[i], d)]++] = from[i];
      std::swap(from, to);
    }
    if (from != items) std::copy(from, from + n, items);
  }

  std::vector<std::string_view> texts_;
  std::vector<Item> order_;
  std::optional<std::size_t> first_repeat_;
};

}  // namespace qel::base
