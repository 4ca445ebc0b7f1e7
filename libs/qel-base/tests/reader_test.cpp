// The strict reader: syntax messages and their lines, strict rules (depth, repeated
// keys, numbers, trailing content) and the shape of the value tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ranges>
#include <string>
#include <vector>

#include "colliding_names.hpp"

#include "qel/base/json/value.hpp"

namespace qel::base::json {
namespace {

// Folds both outcomes into one string, so a single comparison can check either: "accepted" when
// `read` succeeds, otherwise the error's display text. That text may end in " at line L column C",
// which is why several callers cut it with `substr` to the length of the message they expect.
std::string failure(std::string_view text, Mode mode = Mode::Strict) {
  auto doc = Document::read(text, mode);
  if (doc) return "accepted";
  return doc.error().display();
}

// Wraps `inner` in n pairs of brackets, so n = 2 with "1" gives "[[1]]". n must not be negative,
// because the cast to size_t would turn it into a huge length.
std::string nested_arrays(int n, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(n), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(n), ']');
}

TEST(Reader, SyntaxFailuresHaveTheirMessageAndLine) {
  struct Case {
    // A std::string and not a char pointer, because one row holds a NUL byte that has to reach the
    // reader as input.
    std::string text;
    std::string message;
    // Rows leave this at 1 unless a newline comes before the point of failure.
    std::uint64_t line = 1;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {" \t\r\n", "EOF while parsing a value", 2},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"+1", "expected value"},
      {".5", "expected value"},
      {"Infinity", "expected value"},
      {"[,1]", "expected value"},
      {"[nul]", "expected ident"},
      {"nan", "expected ident"},
      {"tru e", "expected ident"},
      {"nul", "EOF while parsing a value"},
      {"[", "EOF while parsing a list"},
      {"[1", "EOF while parsing a list"},
      {"[1,", "EOF while parsing a value"},
      {"[1 2]", "expected `,` or `]`"},
      {"[1,]", "trailing comma"},
      {"{", "EOF while parsing an object"},
      {"{\"a\"", "EOF while parsing an object"},
      {"{\"a\":", "EOF while parsing a value"},
      {"{\"a\":1", "EOF while parsing an object"},
      {"{\"a\":1,", "EOF while parsing a value"},
      {"{\"a\" 1}", "expected `:`"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"{\"a\":1,}", "trailing comma"},
      {"{1:2}", "key must be a string"},
      {"{,}", "key must be a string"},
      {"{\"a\":1,2}", "key must be a string"},
      {"01", "invalid number"},
      {"-a", "invalid number"},
      {"1.x", "invalid number"},
      {"1ex", "invalid number"},
      {"-", "EOF while parsing a value"},
      {"1.", "EOF while parsing a value"},
      {"1e+", "EOF while parsing a value"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {std::string(400, '9'), "number out of range"},
      {"\"abc", "EOF while parsing a string"},
      {"\"\\", "EOF while parsing a string"},
      {"\"\\u12", "EOF while parsing a string"},
      {"\"\\x\"", "invalid escape"},
      {"\"\\u12G4\"", "invalid escape"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape"},
      {"\"\\uD800x\"", "unexpected end of hex escape"},
      {"\"\\uD800", "EOF while parsing a string"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2},
      {"\"\xC3\"", "invalid unicode code point"},
      {"\"\xC0\xAF\"", "invalid unicode code point"},          // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point"},  // beyond U+10FFFF
      {"{} {}", "trailing characters"},
      {"{}//", "trailing characters"},
      {std::string("{}\0", 3), "trailing characters"},
      {"1 2", "trailing characters"},
      {"{}\n\n\f", "trailing characters", 3},
      {"{\n\"a\":\n}", "expected value", 3},
  };
  for (const auto& c : cases) {
    auto doc = Document::read(c.text, Mode::Strict);
    // Stops the test before `error()` is touched on a document that was accepted. The check on
    // `position` below guards its dereference in the same way.
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    ASSERT_TRUE(doc.error().position) << c.text;
    EXPECT_EQ(doc.error().position->line, c.line) << c.text;
  }
}

TEST(Reader, ColumnsCountBytesOfTheLine) {
  EXPECT_EQ(failure(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(failure("x"), "expected value at line 1 column 1");
  EXPECT_EQ(failure("[1,\n  ]"), "trailing comma at line 2 column 3");
}

TEST(Reader, WhitespaceAroundTheDocumentIsAccepted) {
  EXPECT_EQ(failure(" \t\r\n{} \t\r\n"), "accepted");
}

TEST(Reader, NestingIsBoundedAt64LevelsBelowTheRoot) {
  // 65 arrays are the root plus 64 levels below it, the deepest shape allowed. A scalar takes a
  // level too: "1" inside 65 arrays sits 65 below the root and is refused, while inside 64 it
  // still fits.
  EXPECT_EQ(failure(nested_arrays(65)), "accepted");
  EXPECT_EQ(failure(nested_arrays(66)).substr(0, 27), "JSON nesting limit exceeded");
  EXPECT_EQ(failure(nested_arrays(65, "1")).substr(0, 27), "JSON nesting limit exceeded");
  EXPECT_EQ(failure(nested_arrays(64, "1")), "accepted");
  std::string objects;
  // Each round opens one object as the value of the last, so whatever follows the loop sits 64
  // levels below the root. An empty object fits there, but a member inside it would be at level
  // 65.
  for (int i = 0; i < 64; ++i) objects += "{\"a\":";
  EXPECT_EQ(failure(objects + "{}" + std::string(64, '}')), "accepted");
  EXPECT_EQ(failure(objects + "{\"a\":0}" + std::string(64, '}')).substr(0, 27),
            "JSON nesting limit exceeded");
}

TEST(Reader, ARepeatedKeyIsRefusedBeforeItsValueIsRead) {
  // Column 10 is the closing quote of the second "a". The "@" after it would give "expected value"
  // if the reader got that far, so this message shows the key is checked first.
  EXPECT_EQ(failure("{\"a\":1,\"a\":@"), "duplicate JSON key: a at line 1 column 10");
  EXPECT_EQ(failure("{\"a\":1,\"\\u0061\":2}").substr(0, 21), "duplicate JSON key: a");
  EXPECT_EQ(failure("{\"a\":1,\"A\":2}"), "accepted");
  EXPECT_EQ(failure("{\"a\":{\"a\":1}}"), "accepted");
  EXPECT_EQ(failure("[{\"a\":1},{\"a\":1}]"), "accepted");
  // Large objects look keys up in a set; the first repeat in document order is named.
  std::string big = "{";
  // Leaves the object open after k0 to k39 with a trailing comma, so each case can append its own
  // last members. Of the two repeats, k7 comes first in the text and k3 first in key order.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_EQ(failure(big + "\"k40\":0}"), "accepted");
  EXPECT_EQ(failure(big + "\"k7\":0,\"k3\":0}").substr(0, 22), "duplicate JSON key: k7");
}

// Keys of one string hash value are keys like any other: each is found once, and a
// repeat is named where it is met, in every mode that checks keys.
TEST(Reader, KeysOfOneHashValueAreReadAndARepeatIsNamed) {
  const std::vector<std::string> keys = qel::testing::same_hash_names(3000);
  // Checks the premise of the test: if the names did not share one hash value, the rest would pass
  // without exercising collisions.
  ASSERT_TRUE(std::ranges::all_of(keys, [&](const std::string& key) {
    return std::hash<std::string_view>{}(key) == std::hash<std::string_view>{}(keys[0]);
  }));
  std::string object = "{";
  for (const std::string& key : keys) object += "\"" + key + "\":0,";
  // Drops the trailing comma and closes the object. `object` itself stays open for the repeated
  // keys added further down.
  const std::string plain = object.substr(0, object.size() - 1) + "}";
  auto doc = Document::read(plain, Mode::Strict);
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->root().size(), keys.size());
  // Sorted order alone would not reveal a lost key, and the size alone would not reveal a
  // misplaced one, so both are checked.
  EXPECT_TRUE(std::ranges::is_sorted(std::views::iota(std::size_t{0}, keys.size()), std::less<>{},
                                     [&](std::size_t i) { return doc->root().key(i); }));
  // The second repeat comes later in the text but sorts before the first.
  const std::string& first = keys[2000];
  const std::string& second = keys[10];
  const std::string repeated = object + "\"" + first + "\":0,\"" + second + "\":0}";
  // The error points at the closing quote of the repeated key: the bytes before it, plus the name
  // and its two quotes. With `{"a":1,` (7 bytes) and a repeated "a" that is 7 + 1 + 2 = 10, as in
  // the test above.
  const std::size_t column = object.size() + first.size() + 2;
  EXPECT_EQ(failure(repeated),
            "duplicate JSON key: " + first + " at line 1 column " + std::to_string(column));
  // The signed mode words the refusal differently and adds no position, so the whole text is
  // compared.
  EXPECT_EQ(failure(repeated, Mode::Signed), "duplicate key \"" + first + "\"");
  EXPECT_EQ(failure(repeated, Mode::Stored), "accepted");
}

TEST(Reader, NumbersKeepTheirKind) {
  // Integers stay exact while they fit: from 0 to 2^64-1 as U64, and negative ones down to -2^63
  // as I64. One step beyond either end becomes Double, as does a fraction or an exponent, even
  // where the value is whole, as in 1e2.
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"0", Kind::U64},
      {"-0", Kind::U64},
      {"18446744073709551615", Kind::U64},
      {"18446744073709551616", Kind::Double},
      {"-1", Kind::I64},
      {"-9223372036854775808", Kind::I64},
      {"-9223372036854775809", Kind::Double},
      {"1.0", Kind::Double},
      {"1e2", Kind::Double},
      {"1E-2", Kind::Double},
      {"1e-400", Kind::Double},
      {"-1e-400", Kind::Double},
      {"4.9e-324", Kind::Double},
  };
  for (const auto& c : cases) {
    auto doc = Document::read(c.text, Mode::Strict);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().display();
    EXPECT_EQ(doc->root().kind(), c.kind) << c.text;
  }
  // This text and the next three were already read in the table above, whose ASSERT_TRUE ends the
  // test on failure, so they are used here without another check.
  auto max = Document::read("18446744073709551615", Mode::Strict);
  EXPECT_EQ(max->root().u64(), 18446744073709551615u);
  auto min = Document::read("-9223372036854775808", Mode::Strict);
  EXPECT_EQ(min->root().i64(), INT64_MIN);
  auto underflow = Document::read("1e-400", Mode::Strict);
  // Too small a number rounds to zero and is accepted, unlike 1e400, which is refused as out of
  // range.
  EXPECT_EQ(underflow->root().f64(), 0.0);
  auto subnormal = Document::read("4.9e-324", Mode::Strict);
  EXPECT_GT(subnormal->root().f64(), 0.0);
  auto big = Document::read("1.7976931348623157e308", Mode::Strict);
  EXPECT_TRUE(std::isfinite(big->root().f64()));
}

TEST(Reader, StringsAreDecoded) {
  // The raw literal hands the backslashes to the reader unchanged, so it is the reader that
  // decodes them. The last element is the same letter as the start of the one before, written
  // directly in UTF-8.
  auto doc = Document::read(
      R"(["plain","a\"b\\c\/d\b\f\n\r\t","\u0000x","\u00e9\ud83d\ude00","é"])", Mode::Strict);
  ASSERT_TRUE(doc) << doc.error().display();
  Value root = doc->root();
  ASSERT_EQ(root.size(), 5u);
  EXPECT_EQ(root.element(0).string(), "plain");
  EXPECT_EQ(root.element(1).string(), "a\"b\\c/d\b\f\n\r\t");
  // The explicit length is needed because a view built from the bare literal would end at the NUL.
  EXPECT_EQ(root.element(2).string(), std::string_view("\0x", 2));
  // The two surrogate escapes join into one code point, U+1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(root.element(3).string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(root.element(4).string(), "\xC3\xA9");
}

TEST(Reader, StrictObjectsKeepMembersInKeyByteOrder) {
  auto doc = Document::read(R"({"b":1,"\u00e9":2,"a":3,"B":4,"z":5})", Mode::Strict);
  ASSERT_TRUE(doc);
  Value root = doc->root();
  ASSERT_EQ(root.size(), 5u);
  // Bytes decide the order, not the alphabet: B is 0x42, a is 0x61, z is 0x7A, and the accented
  // letter starts with 0xC3. Values move with their keys, so member 0 holds the 4 given to "B".
  const char* order[] = {"B", "a", "b", "z", "\xC3\xA9"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(root.key(i), order[i]);
  EXPECT_EQ(root.member(0).u64(), 4u);
  // End offsets are absent from a strict tree; the stored mode in the next test has them.
  EXPECT_FALSE(root.end());
}

TEST(Reader, StoredValuesKeepDocumentOrderRepeatsAndPositions) {
  auto doc = Document::read("{\"b\":1,\n\"a\":2,\"b\":3}", Mode::Stored);
  ASSERT_TRUE(doc) << doc.error().display();
  Value root = doc->root();
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.key(0), "b");
  EXPECT_EQ(root.key(1), "a");
  EXPECT_EQ(root.key(2), "b");
  EXPECT_EQ(doc->position(*root.key_end(1)).line, 2u);
  EXPECT_EQ(doc->position(*root.member(1).end()).column, 5u);
  EXPECT_EQ(*root.end(), 20u);
}

TEST(Reader, StoredValuesAreBoundedOnlyAgainstStackExhaustion) {
  // Both depths accepted here are beyond the strict limit of 64. The last case must come back as
  // an error of its own wording instead of overflowing the stack.
  EXPECT_EQ(failure(nested_arrays(100, "1"), Mode::Stored), "accepted");
  EXPECT_EQ(failure(nested_arrays(129), Mode::Stored), "accepted");
  EXPECT_EQ(failure(nested_arrays(100000), Mode::Stored).substr(0, 24), "recursion limit exceeded");
}

TEST(Reader, ReleasedContainersReadAsEmpty) {
  auto doc = Document::read(R"({"a":[1,[2,{"b":3}]],"c":{}})", Mode::Strict);
  ASSERT_TRUE(doc);
  Value a = doc->root().member(0);
  // Releasing through this handle empties the array, nested containers included, but leaves the
  // parent's member count at 2.
  a.release();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(doc->root().size(), 2u);
}

}  // namespace
}  // namespace qel::base::json
