/*
 * Tests the text rules behind plugin identifiers and versions, then the ordering and range
 * matching built on them. Labels make up namespaces and identifiers; versions are parsed, compared
 * in two ways (precedence, which ignores build metadata, and the full order, which does not) and
 * used as the bounds of ranges. The helpers v and range turn short texts into values for the later
 * tests. Most checks are tables of input and exact result, so a changed message or rule shows up
 * as a row that no longer matches.
 */
#include "qel/distribution/documents/identifiers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "invalid_message.hpp"

namespace qel::distribution::plugin {
namespace {

using test_support::failure;

// Parses a text that should be valid. A bad one fails the test with its message and gives a
// default Version, so the caller carries on without dereferencing an error.
Version v(std::string_view text) {
  auto version = Version::parse(text);
  EXPECT_TRUE(version) << text << ": " << (version ? "" : version.error().message());
  return version ? *version : Version{};
}

// A label starts with a letter, ends with a letter or digit and has no two hyphens together.
// Capitals, underscores, dots and non-ASCII letters are refused.
TEST(PluginLabel, LowerCaseLettersDigitsAndSingleInnerHyphens) {
  for (const char* text : {"a", "a1", "a-b", "x9-y", "abc-def-ghi"}) EXPECT_TRUE(label(text)) << text;
  for (const char* text : {"", "1a", "-a", "a-", "a--b", "A", "aB", "a_b", "a.b", "caf\xC3\xA9"}) {
    EXPECT_FALSE(label(text)) << text;
  }
  EXPECT_TRUE(label(std::string(300, 'a')));  // no length limit of its own
}

TEST(PluginNamespace, CountsPiecesAndBoundsTheLength) {
  // The second argument is the least number of pieces, not an exact count: "qel.tools.x" has three
  // and passes with 2, while "qel.tools" fails with 3.
  EXPECT_TRUE(namespace_("qel", 1));
  EXPECT_TRUE(namespace_("qel.tools", 2));
  EXPECT_FALSE(namespace_("qel.tools", 3));
  EXPECT_TRUE(namespace_("qel.tools.x", 2));
  // Empty text is refused even when no pieces are asked for.
  EXPECT_FALSE(namespace_("", 0));
  // An empty piece is refused wherever it stands: between two dots, before the first or after the
  // last.
  EXPECT_FALSE(namespace_("qel..tools", 2));
  EXPECT_FALSE(namespace_(".qel.tools", 2));
  EXPECT_FALSE(namespace_("qel.tools.", 2));
  // The whole namespace may have 128 bytes and no more, although a label alone has no such limit.
  EXPECT_FALSE(namespace_(std::string(129, 'a'), 1));
  EXPECT_TRUE(namespace_(std::string(128, 'a'), 1));
}

TEST(PluginId, ParsesDottedNamesOfThreeOrMoreLabels) {
  // 128 bytes of valid labels: 32 four-byte pieces "abc." with the last dot dropped.
  std::string longest;
  for (int i = 0; i < 32; ++i) longest += "abc.";
  // The last dot is overwritten with a letter, so the final label is "abcd" and the length stays
  // at 128.
  longest.back() = 'd';
  ASSERT_EQ(longest.size(), 128u);

  for (const std::string& text : {std::string("alpha.beta.gamma"), std::string("a.b.c.d"), longest}) {
    auto id = PluginId::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), text);
  }
  // The rows cover too few labels, a capital, an empty label inside or at the end, a double
  // hyphen, a leading space, 129 bytes and empty text. Every one gives the same message followed
  // by the input as it was, so the empty text leaves the prefix with its trailing space.
  for (const std::string& text :
       {std::string("alpha.beta"), std::string("Alpha.beta.gamma"), std::string("alpha..gamma"),
        std::string("alpha.beta.gamma."), std::string("alpha.be--ta.gamma"),
        std::string(" alpha.beta.gamma"), longest + "e", std::string("")}) {
    EXPECT_EQ(failure(PluginId::parse(text)), "invalid plugin identifier: " + text) << text;
  }
}

// message gives the bare rule, as the test above compares it; display puts the library's prefix in
// front.
TEST(PluginId, FailureInsideADocumentShowsTheFullDisplayText) {
  EXPECT_EQ(PluginId::parse("x").error().display(),
            "invalid distribution metadata: invalid plugin identifier: x");
}

TEST(PluginVersion, ValidTextsRoundTripUnchanged) {
  // Some texts look wrong and are valid: build metadata may have leading zeros ("007"), "0A" is
  // not a number and so may begin with zero, and "1.0.0--" has the pre-release "-". Twenty nines
  // exceed 64 bits, which only the three main numbers must respect.
  for (const std::string& text :
       {std::string("1.0.0"), std::string("0.0.0"), std::string("1.0.0-rc.1+build.007"),
        std::string("4294967295.4294967295.4294967295"), std::string("1.0.0-") + std::string(20, '9'),
        std::string("1.2.3-alpha-1.x-y.0+0001.Z-z"), std::string("1.0.0+001"),
        std::string("1.0.0--"), std::string("1.0.0-0A")}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
  const Version parsed = v("1.2.3-rc.1+build.7");
  EXPECT_EQ(parsed.major, 1u);
  EXPECT_EQ(parsed.minor, 2u);
  EXPECT_EQ(parsed.patch, 3u);
  // The separators are not stored: pre and build hold the text after "-" and "+", and to_string
  // has to put them back.
  EXPECT_EQ(parsed.pre, "rc.1");
  EXPECT_EQ(parsed.build, "build.7");
}

TEST(PluginVersion, GrammarMessages) {
  struct Case {
    // A std::string and not a C string, because one row contains a zero byte that would otherwise
    // end the text early.
    std::string text;
    std::string message;
  };
  // "while parsing" means that the number had no digit yet, "after" that a finished part met a
  // character that cannot follow it: "1.x.0" stops while parsing minor, "1-0.0" after major. "1.2"
  // ends while parsing minor because the second dot is still due. Numbers have two bounds:
  // 18446744073709551616 is 2^64 and fails in the grammar, while 4294967296 is 2^32, passes it and
  // then fails the uint32 check.
  const std::vector<Case> cases = {
      {"", "empty string, expected a semver version"},
      {"1", "unexpected end of input while parsing major version number"},
      {"1.", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"v1.0.0", "unexpected character 'v' while parsing major version number"},
      {"1.x.0", "unexpected character 'x' while parsing minor version number"},
      {"1..0", "unexpected character '.' while parsing minor version number"},
      {"1.0.-1", "unexpected character '-' while parsing patch version number"},
      {"1-0.0", "unexpected character '-' after major version number"},
      {"1.0.0 ", "unexpected character ' ' after patch version number"},
      {" 1.0.0", "unexpected character ' ' while parsing major version number"},
      {"1.0.0.0", "unexpected character '.' after patch version number"},
      {"1.0.0-beta_1", "unexpected character '_' after pre-release identifier"},
      {"1.0.0+b!", "unexpected character '!' after build metadata"},
      {"1.0.0+a+b", "unexpected character '+' after build metadata"},
      {"01.0.0", "invalid leading zero in major version number"},
      {"1.00.0", "invalid leading zero in minor version number"},
      {"1.0.01", "invalid leading zero in patch version number"},
      {"1.0.0-01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-rc.00", "invalid leading zero in pre-release identifier"},
      {"1.0.0-", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a.", "empty identifier segment in pre-release identifier"},
      {"1.0.0-+b", "empty identifier segment in pre-release identifier"},
      {"1.0.0+", "empty identifier segment in build metadata"},
      {"1.0.0+.a", "empty identifier segment in build metadata"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"1.0.99999999999999999999", "value of patch version number exceeds u64::MAX"},
      {"4294967296.0.0", "plugin version component exceeds uint32"},
      {"0.0.18446744073709551615", "plugin version component exceeds uint32"},
      // The grammar is read to the end before the numbers are bounded.
      {"4294967296.0.0 ", "unexpected character ' ' after patch version number"},
      // Offending characters are shown as character literals.
      {std::string("1.0.0\0", 6), "unexpected character '\\0' after patch version number"},
      {"1.0.0\t", "unexpected character '\\t' after patch version number"},
      {"1.0.0\n", "unexpected character '\\n' after patch version number"},
      {"1.0.0'", "unexpected character '\\'' after patch version number"},
      {"1.0.0\\", "unexpected character '\\\\' after patch version number"},
      {"1.0.0\x1b", "unexpected character '\\u{1b}' after patch version number"},
      {"1.0.0\x7f", "unexpected character '\\u{7f}' after patch version number"},
      {"1.0.0\"", "unexpected character '\"' after patch version number"},
      {"1.0.0-\xC3\xA9", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a\xC3\xA9", "unexpected character '\xC3\xA9' after pre-release identifier"},
      {"\xE2\x82\xAC", "unexpected character '\xE2\x82\xAC' while parsing major version number"},
      {"1.0.0\xFF", "unexpected character '\xEF\xBF\xBD' after patch version number"},
  };
  // A multi-byte character is shown whole in the message, and the byte FF, which is not valid
  // UTF-8, appears as the replacement character EF BF BD. The same accented letter gives an empty
  // segment right after "-" but an unexpected character after "-a".
  for (const auto& c : cases) EXPECT_EQ(failure(Version::parse(c.text)), c.message) << c.text;
}

TEST(PluginVersion, LengthIsBoundedBeforeTheGrammar) {
  // "1.0.0+" is 6 bytes, and 122 more make exactly 128.
  const std::string at_limit = "1.0.0+" + std::string(122, 'a');
  ASSERT_EQ(at_limit.size(), 128u);
  EXPECT_EQ(v(at_limit).to_string(), at_limit);
  EXPECT_EQ(failure(Version::parse(at_limit + "a")), "plugin version exceeds 128 bytes");
  // The grammar would refuse the first "v", so getting the length message proves that the size is
  // checked first.
  EXPECT_EQ(failure(Version::parse(std::string(129, 'v'))), "plugin version exceeds 128 bytes");
}

// Build metadata counts for equality, so two versions with equal precedence can still be unequal.
TEST(PluginVersion, EqualityComparesAllFiveParts) {
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+a"));
  EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_NE(v("1.0.0"), v("1.0.0+a"));
  EXPECT_NE(v("1.0.0-a"), v("1.0.0"));
}

TEST(PluginPrecedence, FollowsSemanticVersioningOrder) {
  // Each version has lower precedence than the next.
  const std::vector<std::string> chain = {
      "1.0.0-0",          "1.0.0-1",           "1.0.0-9",      "1.0.0-10",
      "1.0.0-99999999999999999999", "1.0.0-A", "1.0.0-alpha", "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta",        "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",       "1.0.0",             "1.0.1",        "1.1.0",
      "1.10.0",           "2.0.0",             "4294967295.0.0"};
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    // Compares each version with all later ones, 171 pairs from 19 versions, and in both
    // directions, so an ordering that holds just between neighbours is caught. The chain covers
    // numbers by value (9 before 10, beta.2 before beta.11), numbers before words, capitals before
    // small letters, a shorter list before its extension, and a pre-release before its release.
    for (std::size_t j = i + 1; j < chain.size(); ++j) {
      EXPECT_TRUE(precedence(v(chain[i]), v(chain[j])) < 0) << chain[i] << " < " << chain[j];
      EXPECT_TRUE(precedence(v(chain[j]), v(chain[i])) > 0) << chain[j] << " > " << chain[i];
    }
  }
  // Numeric identifiers wider than 64 bits still compare by value.
  EXPECT_TRUE(precedence(v("1.0.0-99999999999999999998"), v("1.0.0-99999999999999999999")) < 0);
  // The larger number has 21 digits and begins with 1, the smaller has 20 nines. Comparing them as
  // text would reverse the order.
  EXPECT_TRUE(precedence(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000")) < 0);
}

// Range bounds depend on this: a version that differs from a bound in build metadata alone stands
// exactly at that bound.
TEST(PluginPrecedence, IgnoresBuildMetadata) {
  EXPECT_TRUE(precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
  EXPECT_TRUE(precedence(v("1.0.0"), v("1.0.0+b")) == 0);
  EXPECT_TRUE(precedence(v("1.0.0-rc.1+x"), v("1.0.0-rc.1")) == 0);
}

TEST(PluginVersion, FullOrderBreaksPrecedenceTiesByBuildMetadata) {
  // Precedence decides first, so "1.0.0-rc.1+z" precedes "1.0.0". Among equals, no metadata comes
  // before any, numbers compare by value and precede words, and for the same value the one with
  // the extra zero comes later: 1, 01, 2, 10, a, a.1, b.
  const std::vector<std::string> chain = {"1.0.0-rc.1+z", "1.0.0", "1.0.0+1", "1.0.0+01",
                                          "1.0.0+2",      "1.0.0+10", "1.0.0+a", "1.0.0+a.1",
                                          "1.0.0+b",      "1.0.1+0"};
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
  }
  // The order agrees with equality when all five parts are the same.
  EXPECT_TRUE((v("1.0.0+a") <=> v("1.0.0+a")) == 0);
}

// Builds a range from texts and leaves nullopt members unset. It does not call validate, so tests
// can also make inconsistent ranges.
VersionRange range(std::optional<std::string> exact, std::optional<std::string> min,
                   std::optional<std::string> max, std::optional<bool> allow_prerelease) {
  VersionRange r;
  if (exact) r.exact = v(*exact);
  if (min) r.min_inclusive = v(*min);
  if (max) r.max_exclusive = v(*max);
  r.allow_prerelease = allow_prerelease;
  return r;
}

TEST(VersionRange, Matching) {
  constexpr auto none = std::nullopt;
  struct Case {
    VersionRange range;
    std::string version;
    bool matches;
  };
  // The two intervals differ in the pre-release permission alone, so rows with the same version
  // show what it changes.
  const VersionRange interval = range(none, "1.0.0", "2.0.0", none);
  const VersionRange interval_pre = range(none, "1.0.0", "2.0.0", true);
  // An exact version compares all parts, so "1.0.0" refuses "1.0.0+build", and it admits a
  // pre-release without permission. Bounds go by precedence: minimum 1.0.0 takes "1.0.0+build" and
  // maximum 2.0.0 refuses "2.0.0+b". With permission, "2.0.0-rc.1" falls below the maximum 2.0.0
  // and matches. A pre-release as the minimum does not give permission: 1.0.0-beta is refused by
  // its own range.
  const std::vector<Case> cases = {
      {range("1.0.0", none, none, none), "1.0.0", true},
      {range("1.0.0", none, none, none), "1.0.0+build", false},
      {range("1.0.0-rc.1", none, none, none), "1.0.0-rc.1", true},
      {range("1.0.0+b", none, none, none), "1.0.0+b", true},
      {range(none, "1.0.0", none, none), "1.0.0+build", true},
      {interval, "1.5.0", true},
      {interval, "1.0.0", true},
      {interval, "2.0.0", false},
      {interval, "2.0.0+b", false},
      {interval, "0.9.9", false},
      {interval, "1.5.0-beta", false},
      {range(none, "1.0.0", "2.0.0", false), "1.5.0-beta", false},
      {interval_pre, "1.5.0-beta", true},
      {interval_pre, "2.0.0-rc.1", true},
      {interval_pre, "1.0.0-rc.1", false},
      {interval_pre, "1.5.0", true},
      {range(none, "1.0.0-beta", none, none), "1.0.0-beta", false},
      {range(none, "1.0.0-beta", none, none), "1.0.0", true},
      {range(none, none, "2.0.0", none), "0.0.0", true},
      {range(none, none, "2.0.0", none), "2.0.0", false},
      {range(none, none, none, none), "7.3.1", true},
      {range(none, none, none, none), "7.3.1-dev", false},
      {range(none, none, none, true), "7.3.1", true},
      {range(none, none, none, true), "7.3.1-dev", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.range.matches(v(c.version)), c.matches) << c.range.debug() << " / " << c.version;
  }
}

TEST(VersionRange, Validation) {
  constexpr auto none = std::nullopt;
  const std::string exact_alone = "exact version cannot accompany a range or prerelease policy";
  const std::string empty = "empty version range";
  struct Case {
    VersionRange range;
    // Holds nullopt when the range is valid.
    std::optional<std::string> message;
  };
  // An exact version must stand alone; even a false permission beside it is refused. A range with
  // both bounds is empty unless the minimum has lower precedence than the maximum, so 2.0.0+a to
  // 2.0.0+b is empty. From 2.0.0-rc.1 to 2.0.0 is valid, though without permission it matches
  // nothing: validate looks at the bounds alone.
  const std::vector<Case> cases = {
      {range(none, none, none, none), none},
      {range(none, none, none, true), none},
      {range("1.0.0", none, none, none), none},
      {range(none, "1.0.0", none, none), none},
      {range(none, none, "1.0.0", false), none},
      {range(none, "1.0.0", "2.0.0", none), none},
      {range(none, "2.0.0-rc.1", "2.0.0", none), none},
      {range("1.0.0", none, none, false), exact_alone},
      {range("1.0.0", none, none, true), exact_alone},
      {range("1.0.0", "1.0.0", none, none), exact_alone},
      {range("1.0.0", none, "2.0.0", none), exact_alone},
      // With exact and bad bounds, the exact rule is reported.
      {range("1.0.0", "3.0.0", "2.0.0", none), exact_alone},
      {range(none, "2.0.0", "2.0.0", none), empty},
      {range(none, "2.0.0+a", "2.0.0+b", none), empty},
      {range(none, "3.0.0", "2.0.0", true), empty},
      {range(none, "2.0.0", "2.0.0-rc.1", none), empty},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.range.validate()), c.message) << c.range.debug();
}

TEST(VersionRange, EqualityKeepsAbsentApartFromFalse) {
  constexpr auto none = std::nullopt;
  EXPECT_EQ(range(none, "1.0.0", none, none), range(none, "1.0.0", none, none));
  // Absent and false refuse the same pre-releases in the matching table, but they are different
  // values, so a record can be written back as it was read.
  EXPECT_NE(range(none, "1.0.0", none, none), range(none, "1.0.0", none, false));
  EXPECT_NE(range(none, "1.0.0", none, true), range(none, "1.0.0", none, false));
  EXPECT_NE(range(none, "1.0.0+a", none, none), range(none, "1.0.0+b", none, none));
  // The same version as exact and as minimum makes different ranges.
  EXPECT_NE(range("1.0.0", none, none, none), range(none, "1.0.0", none, none));
}

TEST(PluginDebugForm, VersionsAndRanges) {
  constexpr auto none = std::nullopt;
  // An empty pre-release or build part is left out of the version, while an absent member of the
  // range is printed as None.
  EXPECT_EQ(range(none, "2.0.0", none, none).debug(),
            "VersionRange { exact: None, min_inclusive: Some(Version(Version { major: 2, minor: 0, "
            "patch: 0 })), max_exclusive: None, allow_prerelease: None }");
  EXPECT_EQ(range(none, none, "3.1.4-rc.1", false).debug(),
            "VersionRange { exact: None, min_inclusive: None, max_exclusive: Some(Version(Version "
            "{ major: 3, minor: 1, patch: 4, pre: Prerelease(\"rc.1\") })), allow_prerelease: "
            "Some(false) }");
  EXPECT_EQ(range("1.0.0+b.7", none, none, none).debug(),
            "VersionRange { exact: Some(Version(Version { major: 1, minor: 0, patch: 0, build: "
            "BuildMetadata(\"b.7\") })), min_inclusive: None, max_exclusive: None, "
            "allow_prerelease: None }");
  EXPECT_EQ(range(none, none, none, true).debug(),
            "VersionRange { exact: None, min_inclusive: None, max_exclusive: None, "
            "allow_prerelease: Some(true) }");
  // With both parts present, pre comes before build.
  EXPECT_EQ(v("1.2.3-a.1+x").debug(),
            "Version(Version { major: 1, minor: 2, patch: 3, pre: Prerelease(\"a.1\"), build: "
            "BuildMetadata(\"x\") })");
}

}  // namespace
}  // namespace qel::distribution::plugin
