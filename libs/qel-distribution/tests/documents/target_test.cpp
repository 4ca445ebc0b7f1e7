// Target, FileEntry and Archive as parts of documents, and the reader of stored targets.
#include <gtest/gtest.h>
#include "qel/base/record.hpp"

#include <string>
#include <vector>

#include "qel/base/decode.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "stored_targets.hpp"

namespace qel::distribution::model {
namespace {

using testing::stored_target;
using testing::stored_targets;

// Sixty-four lower-case hex characters, the shape of a SHA-256 in hex. Upper-casing a single
// character of it is enough to make the tests' unequal digests.
const std::string kDigest(64, 'a');

// The size is spliced in as raw, unquoted text, so callers can pass tokens such as 1.0 or -1 that
// an integer argument could not carry. The path is not escaped, so it must hold no quote or
// backslash. Keys stand in written order without spaces, which lets the result double as the
// expected compact output.
std::string target_json(std::string_view path = "a/b.zip", std::string_view size = "5") {
  return R"({"path":")" + std::string(path) + R"(","size":)" + std::string(size) +
         R"(,"sha256":")" + kDigest + R"("})";
}

// Folds success and failure into one string, so a single comparison covers either outcome. The
// text comes from message(), which carries no line or column, unlike display() in the StoredTarget
// tests.
template <class R>
std::string message(std::string_view text) {
  auto r = base::decode::decode<R>(text, 1 << 20);
  return r ? "accepted" : r.error().message();
}

TEST(Target, BuildsFromEitherFormAndWritesKeysInTableOrder) {
  // The object form is given with its keys reversed, so matching by name is what makes it equal to
  // the array form, which is matched by position.
  auto object = base::decode::decode<Target>(
      R"({"sha256":")" + kDigest + R"(","size":5,"path":"a/b.zip"})", 1 << 20);
  auto array = base::decode::decode<Target>(R"(["a/b.zip",5,")" + kDigest + R"("])", 1 << 20);
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(base::record::compact(*object), target_json());
  EXPECT_EQ(base::record::pretty(*object),
            "{\n  \"path\": \"a/b.zip\",\n  \"size\": 5,\n  \"sha256\": \"" + kDigest + "\"\n}");
  auto back = base::decode::decode<Target>(base::record::pretty(*object), 1 << 20);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *object);
}

TEST(Target, RecordBuildingChecksShapeOnly) {
  // Inserting at index 1 puts the extra member right after the opening brace. Its own trailing
  // comma keeps the text valid JSON, so the unknown key is the only fault.
  EXPECT_EQ(message<Target>(target_json().insert(1, R"("mode":420,)")),
            "unknown field `mode`, expected one of `path`, `size`, `sha256`");
  EXPECT_EQ(message<Target>(R"({"path":"a","size":1})"), "missing field `sha256`");
  EXPECT_EQ(message<Target>(R"(["a",1])"),
            "invalid length 2, expected struct Target with 3 elements");
  // 1.0 is refused by its type although its value is whole, while -1 below has the right type and
  // is refused for its value.
  EXPECT_EQ(message<Target>(target_json("a", "1.0")),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(message<Target>(target_json("a", "-1")), "invalid value: integer `-1`, expected u64");
  // The path, size and digest rules belong to the documents that carry a target.
  EXPECT_EQ(message<Target>(target_json("../x")), "accepted");
  // This is 2^53, one more than the largest size the round-trip test below uses, and it still fits
  // a u64.
  EXPECT_EQ(message<Target>(target_json("a", "9007199254740992")), "accepted");
}

TEST(Target, EqualityIsExact) {
  const Target lower{"a/b.zip", 5, kDigest};
  Target upper = lower;
  // Both spellings stand for the same hex number, but the texts are compared byte by byte, so they
  // differ.
  upper.sha256[0] = 'A';
  Target other_case = lower;
  other_case.path = "A/b.zip";
  EXPECT_NE(lower, upper);
  EXPECT_NE(lower, other_case);
  // The outer parentheses are needed: the macro would otherwise split the braced list at its
  // commas.
  EXPECT_EQ(lower, (Target{"a/b.zip", 5, kDigest}));
  EXPECT_EQ(std::vector<Target>({lower, upper}), std::vector<Target>({lower, upper}));
  // Lists compare by position and length: the same two targets in another order differ, and so
  // does one target against the same target twice.
  EXPECT_NE(std::vector<Target>({lower, upper}), std::vector<Target>({upper, lower}));
  EXPECT_NE(std::vector<Target>({lower}), std::vector<Target>({lower, lower}));
}

TEST(FileEntry, ModeIsAnyU32WhileBuilding) {
  // Ends with a comma inside an open array, so each use must add the mode and the closing bracket.
  const std::string head = R"(["f",1,")" + kDigest + "\",";
  EXPECT_EQ(message<FileEntry>(head + "436]"), "accepted");
  // 4294967296 is 2^32, one above the largest u32.
  EXPECT_EQ(message<FileEntry>(head + "4294967296]"),
            "invalid value: integer `4294967296`, expected u32");
  // Written out in full because head ends in a comma, and closing the array straight after it
  // would be malformed JSON rather than a short array.
  EXPECT_EQ(message<FileEntry>(R"(["f",1,")" + kDigest + "\"]"),
            "invalid length 3, expected struct FileEntry with 4 elements");
  auto entry = base::decode::decode<FileEntry>(head + "493]", 1 << 20);
  ASSERT_TRUE(entry);
  EXPECT_EQ(base::record::compact(*entry),
            R"({"path":"f","size":1,"sha256":")" + kDigest + R"(","mode":493})");
}

TEST(Archive, HoldsItsFormatAndTarget) {
  // The format is read from its object form, a variant name with null, and from behind the target.
  // It is written back as the plain string and in first place.
  auto archive = base::decode::decode<Archive>(
      R"({"target":)" + target_json() + R"(,"format":{"zip":null}})", 1 << 20);
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_EQ(base::record::compact(*archive), R"({"format":"zip","target":)" + target_json() + "}");
  EXPECT_EQ(message<Archive>(R"({"format":"tar","target":)" + target_json() + "}"),
            "unknown variant `tar`, expected `zip`");
  EXPECT_EQ(message<Archive>(R"(["zip"])"),
            "invalid length 1, expected struct Archive with 2 elements");
  // The first element is accepted as a format, so the error comes from the second, where a string
  // stands in place of a target.
  EXPECT_EQ(message<Archive>(R"(["zip","t"])"),
            R"(invalid type: string "t", expected struct Target)");
}

TEST(StoredTarget, ReadsWhatTheWriterWrote) {
  // The size is 2^53 - 1, and it must come back exactly, not rounded as a floating point number
  // might be.
  const Target target{"Engine/Binaries/x.zip", 9007199254740991u, kDigest};
  auto back = stored_target(base::record::compact(target));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, target);
  const std::vector<Target> list{target, {"b", 0, kDigest}};
  auto list_back = stored_targets(base::record::compact(list));
  ASSERT_TRUE(list_back);
  EXPECT_EQ(*list_back, list);
  // Array forms and whitespace after the value are accepted.
  auto mixed = stored_targets("[[\"b\",0,\"" + kDigest + "\"]," + base::record::compact(target) +
                              "] \t\r\n");
  ASSERT_TRUE(mixed) << mixed.error().display();
  // The array-form element comes first in the text, so the expected order is the reverse of the
  // list above.
  EXPECT_EQ(*mixed, (std::vector<Target>{list[1], target}));
}

TEST(StoredTarget, FailuresCarryThePositionWhereTheyArose) {
  struct Case {
    std::string text;
    std::string display;
  } cases[] = {
      {R"({"path":"a","path":"b","size":1,"sha256":"x"})",
       "distribution JSON: duplicate field `path` at line 1 column 18"},
      {"{\"path\":\"a\",\n\"size\":\"1\",\"sha256\":\"x\"}",
       "distribution JSON: invalid type: string \"1\", expected u64 at line 2 column 10"},
      // Members are examined in document order here.
      {R"({"zz":1,"aa":2})",
       "distribution JSON: unknown field `zz`, expected one of `path`, `size`, `sha256` at line 1 "
       "column 5"},
      {R"({"path":"a","size":1})", "distribution JSON: missing field `sha256` at line 1 column 21"},
      {R"(["a",1])",
       "distribution JSON: invalid length 2, expected struct Target with 3 elements at line 1 "
       "column 7"},
      {target_json() + " x", "distribution JSON: trailing characters at line 1 column " +
                                 std::to_string(target_json().size() + 2)},
      {"", "distribution JSON: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = stored_target(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(StoredTarget, NoCapAndNoStrictDepthButABoundedRecursion) {
  // 2 << 20 is 2,097,152 bytes, twice the limit the other tests pass to decode.
  const std::string long_path(2 << 20, 'p');  // beyond every document cap
  auto big = stored_target(target_json(long_path));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->path.size(), long_path.size());
  // Deeper than the strict reader allows: refused by record building, not by depth.
  auto deep = stored_targets(std::string(100, '[') + std::string(100, ']'));
  // The first bracket opens the list and the second a target in array form, so the third stands
  // where the path string belongs. That mismatch is what gets reported, although the brackets go
  // 100 deep.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid type: sequence, expected a string");
  // A damaged value cannot exhaust the stack.
  auto damaged = stored_targets(std::string(1'000'000, '['));
  ASSERT_FALSE(damaged);
  // The third bracket is misplaced here too, yet the depth is what gets reported.
  EXPECT_EQ(damaged.error().message(), "recursion limit exceeded");
  ASSERT_TRUE(damaged.error().json_error()->position);
}

}  // namespace
}  // namespace qel::distribution::model
