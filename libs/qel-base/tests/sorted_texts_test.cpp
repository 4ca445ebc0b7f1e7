// The sorted index of texts against the plain answer of an ordered map: the
// first repeat and the lookups, exact and up to ASCII case, over texts that share
// long starts, end in zero bytes or stop at every length around the eight-byte
// steps the index reads them in.
#include "qel/base/sorted_texts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qel::base {
namespace {

// The plain answer: a map from each text's compared form to the position it was
// first met at.
template <Folding Equality>
void matches_the_map(const std::vector<std::string>& owned) {
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  const auto form = [](std::string_view text) {
    std::string out(text);
    if (Equality == Folding::Ascii)
      for (char& c : out) c = detail::fold(c);
    return out;
  };
  std::map<std::string, std::size_t> first_met;
  std::optional<std::size_t> repeat;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (!first_met.emplace(form(texts[i]), i).second && !repeat) repeat = i;
  const auto first_equal = [&](std::string_view text) -> std::optional<std::size_t> {
    const auto found = first_met.find(form(text));
    if (found == first_met.end()) return std::nullopt;
    return found->second;
  };

  const SortedTexts<Equality> index(texts);
  EXPECT_EQ(index.first_repeat(), repeat);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(index.find(texts[i]), first_equal(texts[i])) << i;
    ASSERT_EQ(index.at(i), texts[i]);
  }
  for (const std::string_view absent : {"", "zzzzzzzzzzzzzzzzz", "Q"})
    EXPECT_EQ(index.find(absent), first_equal(absent));
}

std::vector<std::string> random_texts(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  static constexpr char bytes[] = {'a', 'A', 'b', 'B', '\0', '/', 'z', '\xC3'};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Half share a start of 24 bytes: the index then reads past its first words.
    std::string text = random() % 2 ? std::string(24, 'q') : std::string();
    for (std::size_t n = random() % 20; n > 0; --n) text += bytes[random() % sizeof bytes];
    out.push_back(text);
  }
  return out;
}

TEST(SortedTexts, AgreesWithAnOrderedMap) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const auto texts = random_texts(seed * 40, seed);
    matches_the_map<Folding::None>(texts);
    matches_the_map<Folding::Ascii>(texts);
  }
  // Every length around the eight-byte steps, with and without trailing zero bytes,
  // and one text in another case at the end.
  std::vector<std::string> lengths;
  for (std::size_t n = 0; n <= 26; ++n) {
    lengths.push_back(std::string(n, 'm'));
    lengths.push_back(std::string(n, 'm') + '\0');
  }
  lengths.push_back(std::string(17, 'M'));
  matches_the_map<Folding::None>(lengths);
  matches_the_map<Folding::Ascii>(lengths);
}

// Thousands of texts with one long start, all distinct, then one again in another
// case: the index reads each shared word once per range, and still answers exactly.
TEST(SortedTexts, LongSharedStarts) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i)
    texts.push_back(std::string(300, 'q') + std::to_string(i * 7919 % 5000));
  texts.push_back(std::string(300, 'Q') + "4242");
  matches_the_map<Folding::None>(texts);
  matches_the_map<Folding::Ascii>(texts);
}

}  // namespace
}  // namespace qel::base
