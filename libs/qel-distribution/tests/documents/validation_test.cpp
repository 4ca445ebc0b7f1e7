/*
 * Checks the small rules that documents are validated with: identifiers, relative paths, hex
 * digests, descriptive text, targets, unique lists, engine versions and size sums. Most tests pass
 * a rule's result through failure(), which yields the message of a refusal and nothing for an
 * accepted value, so one comparison settles both outcomes. Larger sets of inputs sit in tables of
 * value and expected message. Where a value breaks several rules at once, the tests fix which
 * fault is reported, so reordering the checks inside a rule shows up here. The tests share no
 * state and can run in any order.
 */
#include "qel/distribution/documents/validation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "invalid_message.hpp"
#include "qel/distribution/documents/model/target.hpp"

namespace qel::distribution::validation {
namespace {

using test_support::failure;

// Used by the identifier, path and version tables. The target test declares its own Case, which
// hides this one there.
struct Case {
  std::string value;
  std::optional<std::string> message;  // nothing: the value passes
};

TEST(ValidationIdentifier, AcceptsLowerCaseNamesOfOneTo128Bytes) {
  const std::string longest(128, 'a');
  // The first character must be a lower-case letter or a digit; dot, hyphen and underscore are
  // accepted only after it. The limit is inclusive: 128 bytes pass and 129 do not, and the message
  // then repeats the whole value.
  const std::vector<Case> cases = {
      {"a", std::nullopt},
      {"0", std::nullopt},
      {"editor", std::nullopt},
      {"qel.editor-tools_2", std::nullopt},
      {"9a.-_", std::nullopt},
      {longest, std::nullopt},
      {longest + "a", "invalid identifier: " + longest + "a"},
      {"", "invalid identifier: "},
      {".a", "invalid identifier: .a"},
      {"-a", "invalid identifier: -a"},
      {"_a", "invalid identifier: _a"},
      {"Editor", "invalid identifier: Editor"},
      {"editoR", "invalid identifier: editoR"},
      {"a b", "invalid identifier: a b"},
      {"a/b", "invalid identifier: a/b"},
      {"caf\xC3\xA9", "invalid identifier: caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(identifier(c.value)), c.message) << c.value;
}

TEST(ValidationRelativePath, LengthIsJudgedBeforeAnySegment) {
  std::string longest;
  while (longest.size() < 1024) longest += "abcdefg/";
  // The loop adds 8 bytes at a time and 1024 is 128 times 8, so the text already has this length
  // and the call changes nothing. It would matter if the piece had another length.
  longest.resize(1024);
  // The text ends in a slash at this point, which would leave an empty last segment and fail for
  // that reason instead of testing the length.
  longest.back() = 'x';
  EXPECT_EQ(failure(relative_path(longest)), std::nullopt);
  EXPECT_EQ(failure(relative_path(longest + "x")), "invalid path length");
  EXPECT_EQ(failure(relative_path("")), "invalid path length");
  // Unsafe segments do not matter once the length is wrong.
  EXPECT_EQ(failure(relative_path(std::string(1025, '/'))), "invalid path length");
}

TEST(ValidationRelativePath, RefusesUnsafeSegmentsNamingTheWholePath) {
  // Device names are matched without regard to case, in each segment, on the part before the first
  // dot and without trailing spaces: "con .txt" and "com9.tar.gz" are refused. A longer name such
  // as "COM10" or "console" passes, as does " con" with its leading space. The last row gives its
  // length, 8, because a plain literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"bin/editor", std::nullopt},
      {".gitignore", std::nullopt},
      {"..a", std::nullopt},
      {"a b+c-d_e.f", std::nullopt},
      {"CON1", std::nullopt},
      {"console", std::nullopt},
      {"nul_1", std::nullopt},
      {" con", std::nullopt},
      {"dir/COM10", std::nullopt},
      {"Assets/Mixed.Case", std::nullopt},
      {"/a", "unsafe relative path: /a"},
      {"a/", "unsafe relative path: a/"},
      {"a//b", "unsafe relative path: a//b"},
      {".", "unsafe relative path: ."},
      {"a/./b", "unsafe relative path: a/./b"},
      {"a/../b", "unsafe relative path: a/../b"},
      {"name.", "unsafe relative path: name."},
      {"dir /x", "unsafe relative path: dir /x"},
      {"con", "unsafe relative path: con"},
      {"docs/Con.txt", "unsafe relative path: docs/Con.txt"},
      {"con .txt", "unsafe relative path: con .txt"},
      {"LPT0", "unsafe relative path: LPT0"},
      {"com9.tar.gz", "unsafe relative path: com9.tar.gz"},
      {"aux", "unsafe relative path: aux"},
      {"Prn.x", "unsafe relative path: Prn.x"},
      {"a\\b", "unsafe relative path: a\\b"},
      {"c:x", "unsafe relative path: c:x"},
      {"caf\xC3\xA9", "unsafe relative path: caf\xC3\xA9"},
      {"tab\there", "unsafe relative path: tab\there"},
      {std::string("nul\0byte", 8), "unsafe relative path: " + std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(relative_path(c.value)), c.message) << c.value;
}

TEST(ValidationHex, IsExactlyTheGivenNumberOfLowerCaseDigits) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(hex(digest, 64));
  EXPECT_TRUE(hex("0123456789abcdef", 16));
  // Zero digits are exactly what an empty text has.
  EXPECT_TRUE(hex("", 0));
  EXPECT_FALSE(hex(digest.substr(1), 64));
  EXPECT_FALSE(hex(digest + "a", 64));
  // Appending the digest from its index 1 adds 63 digits, so the length is right and the capital
  // letter is the only fault.
  EXPECT_FALSE(hex(std::string("A").append(digest, 1), 64));
  EXPECT_FALSE(hex("g", 1));
}

TEST(ValidationText, CountsCharactersNotBytes) {
  EXPECT_EQ(failure(text("a", 1)), std::nullopt);
  // Three characters of two, three and four bytes.
  EXPECT_EQ(failure(text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3)), std::nullopt);
  // The same nine bytes as above: three characters are too many for a limit of two.
  EXPECT_EQ(failure(text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 2)),
            "invalid descriptive string length");
  EXPECT_EQ(failure(text("abc", 2)), "invalid descriptive string length");
  // Empty text is refused however large the limit is, so the shortest valid text has one
  // character.
  EXPECT_EQ(failure(text("", 10)), "invalid descriptive string length");
  // Newline, NUL and other control characters are accepted and count as one each: four letters and
  // three controls make 7.
  EXPECT_EQ(failure(text(std::string("line\n\0\x01", 7), 7)), std::nullopt);
}

TEST(ValidationTarget, PathFirstThenOneMessageForSizeAndDigest) {
  const std::string digest(64, 'e');
  const std::string zip = "archives/editor.zip";
  struct Case {
    model::Target target;
    std::optional<std::string> message;
  };
  // The size limit is inclusive and zero is a valid size. Size and digest share one message, so
  // each bad row but the path ones breaks just one of the two.
  const std::vector<Case> cases = {
      {{zip, kMaxSize, digest}, std::nullopt},
      {{zip, 0, digest}, std::nullopt},
      {{zip, kMaxSize + 1, digest}, "invalid target size or SHA-256"},
      {{zip, 1, std::string("E").append(digest, 1)}, "invalid target size or SHA-256"},
      {{zip, 1, digest.substr(1)}, "invalid target size or SHA-256"},
      {{zip, 1, digest + "e"}, "invalid target size or SHA-256"},
      // The path is judged first, even when size and digest are bad too.
      {{"../editor.zip", kMaxSize + 1, ""}, "unsafe relative path: ../editor.zip"},
      {{"", 1, digest}, "invalid path length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(target(c.target)), c.message) << c.target.path << " " << c.target.size;
  }
}

TEST(ValidationUnique, ReturnsTheSortedSetOrTheFirstFault) {
  const std::vector<std::string> items = {"zeta", "a", "A", "m"};
  // Four items against a limit of four: the limit itself is allowed.
  auto set = unique(items, 4);
  ASSERT_TRUE(set);
  // The order is by byte value, so the capital "A" comes before "a", and the two are not
  // duplicates.
  EXPECT_EQ(std::vector<std::string_view>(set->begin(), set->end()),
            (std::vector<std::string_view>{"A", "a", "m", "zeta"}));
  // The set borrows the caller's texts.
  EXPECT_EQ(set->begin()->data(), items[2].data());

  EXPECT_EQ(failure(unique(items, 3)), "too many items");
  // Three items fit the limit of 3 used next, so only the repeated "a" can fail there.
  const std::vector<std::string> repeated = {"a", "b", "a"};
  EXPECT_EQ(failure(unique(repeated, 3)), "duplicate list item");
  // Too many is reported even when there are duplicates too.
  EXPECT_EQ(failure(unique(repeated, 2)), "too many items");
  EXPECT_EQ(failure(unique({}, 0)), std::nullopt);
}

TEST(ValidationVersion, ParsesThreeUnsignedParts) {
  EXPECT_EQ(version("0.0.0"), (EngineVersion{0, 0, 0}));
  // 4294967295 is 2^32 - 1, the largest part allowed.
  EXPECT_EQ(version("4294967295.1.2"), (EngineVersion{4294967295u, 1, 2}));
  EXPECT_EQ(version("10.20.30"), (EngineVersion{10, 20, 30}));
  // Parts compare as numbers, so 9 is below 10. Compared as text, "1.10.0" would come first.
  EXPECT_LT(*version("1.9.5"), *version("1.10.0"));
}

TEST(ValidationVersion, ReportsTheFirstFaultInOrder) {
  // The whole text is judged first, by length and number of parts. Then the parts are taken from
  // left to right, and within a part its spelling is judged before its size.
  const std::vector<Case> cases = {
      {"1.2", "version must have three uint32 components"},
      {"1.2.3.4", "version must have three uint32 components"},
      {"", "version must have three uint32 components"},
      // Too long is judged before any part: this one would otherwise be fine.
      {"1.2." + std::string(29, '3'), "version must have three uint32 components"},
      {"1..3", "invalid version component"},
      {"1.2.", "invalid version component"},
      {"01.2.3", "invalid version component"},
      {"+1.2.3", "invalid version component"},
      {"-1.2.3", "invalid version component"},
      {"1.2.3 ", "invalid version component"},
      {" 1.2.3", "invalid version component"},
      {"1.2.x", "invalid version component"},
      {"4294967296.0.0", "version component exceeds uint32"},
      {"0.0.99999999999999999999999999", "version component exceeds uint32"},
      // Parts are judged in order: the leading zero comes before the second part's size.
      {"01.99999999999.3", "invalid version component"},
      {"1.99999999999.03", "version component exceeds uint32"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(version(c.value)), c.message) << c.value;
  // 4 characters and 28 digits make 32, which is still within the length limit, so the third part
  // is reached and found too large. One more digit gives the row above that fails on the shape.
  EXPECT_EQ(failure(version("1.2." + std::string(28, '3'))), "version component exceeds uint32");
}

TEST(ValidationAddSize, RefusesTotalsAboveTwoToThe53MinusOne) {
  // The limit is inclusive, and either operand may reach it alone.
  EXPECT_EQ(add_size(0, kMaxSize), kMaxSize);
  EXPECT_EQ(add_size(kMaxSize, 0), kMaxSize);
  EXPECT_EQ(add_size(40, 2), 42u);
  EXPECT_EQ(failure(add_size(kMaxSize, 1)), "aggregate package size overflow");
  EXPECT_EQ(failure(add_size(0, kMaxSize + 1)), "aggregate package size overflow");
  // A sum that would wrap 64 bits is refused, not folded back into range.
  EXPECT_EQ(failure(add_size(2, UINT64_MAX)), "aggregate package size overflow");
  // In 64 bits this sum wraps to 1, which would look like a small valid total if only the result
  // were compared with the limit.
  EXPECT_EQ(failure(add_size(UINT64_MAX, 2)), "aggregate package size overflow");
}

TEST(ValidationRequire, FailsWithTheCallersMessage) {
  EXPECT_EQ(failure(require(true, "never")), std::nullopt);
  EXPECT_EQ(failure(require(false, "unsupported installation schema")),
            "unsupported installation schema");
}

TEST(ValidationAsciiLower, FoldsOnlyAsciiLetters) {
  // The last two bytes are the UTF-8 form of a capital accented letter. They stay as they are, so
  // names differing only in such letters remain different after folding.
  EXPECT_EQ(ascii_lower("Bin/EDITOR-1_\xC3\x89"), "bin/editor-1_\xC3\x89");
}

}  // namespace
}  // namespace qel::distribution::validation
