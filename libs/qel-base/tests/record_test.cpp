// Record building and writing through one description with every kind of field.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel/base/decode.hpp"
#include "qel/distribution/error.hpp"

namespace qel::base {

using distribution::DistributionError;
using distribution::invalid;

namespace sample {

// The spelling table below lists no enumerators, so it pairs with this enum by position: Red is
// entry 0, DarkBlue entry 1 and Apple entry 2. Insert or reorder a colour here and the table has
// to change in step.
enum class Color : std::uint8_t { Red, DarkBlue, Apple };

// A string read by its own rule; it has no default constructor on purpose.
class Rule {
 public:
  // Accepts text that begins with "ok", so "ok" and "ok-1" both pass. A refusal quotes the whole
  // text: "bad" gives "bad rule bad". The reader hands that failure on inside a JSON error, which
  // the rule tests below look for.
  static std::expected<Rule, DistributionError> parse(std::string_view text) {
    if (!text.starts_with("ok")) return std::unexpected(invalid("bad rule " + std::string(text)));
    return Rule(std::string(text));
  }
  std::string to_string() const { return text_; }
  bool operator==(const Rule&) const = default;

 private:
  // Private, so text from outside becomes a Rule through parse and its check; copies and moves
  // then carry text that was already checked.
  explicit Rule(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct Inner {
  std::string name;
  std::uint64_t size = 0;
};

// The member types cover one kind of field each: a ranged integer, an enum, a nested record, a
// list, a sorted set, a sorted map, a value with its own parser and plain optionals. The field
// table further down decides which may be absent.
struct Sample {
  std::uint32_t count = 0;
  Color color = Color::Red;
  Inner inner;
  std::vector<Inner> items;
  // A set sorts and drops repeats, so a document's ["y","x"] is written back as ["x","y"], and
  // ["x","y","x"] reads as the same two tags.
  std::set<std::string> tags;
  std::map<std::string, std::uint64_t> sizes;
  std::vector<std::string> notes;
  // With no default constructor here, Sample has none either. A reader therefore cannot start from
  // an empty Sample and fill it in; it needs a parsed Rule by the time it builds the record.
  Rule rule;
  std::vector<std::string> extras;
  // Three states matter: absent, false and true. A missing key leaves this empty, while an
  // explicit null is refused as the wrong kind.
  std::optional<bool> flag;
  std::optional<std::string> label;
};

// A record whose absent value is spelled out as null.
struct Noted {
  std::string text;
  std::optional<std::string> by;
};

}  // namespace sample

template <>
struct record::Spellings<sample::Color> {
  // Entry 2 is "apple-clang" although the enumerator is Apple, so the written text comes from this
  // table and not from the C++ name. The "unknown variant" message lists the spellings in this
  // order.
  static constexpr std::array<std::string_view, 3> values{"red", "dark-blue", "apple-clang"};
};

template <>
struct record::Fields<sample::Inner> {
  static constexpr std::string_view name = "Inner";
  // The order also fixes the array form, where ["n",0] means name "n" and size 0.
  static constexpr auto fields =
      std::tuple{required("name", &sample::Inner::name), required("size", &sample::Inner::size)};
};

template <>
struct record::Fields<sample::Sample> {
  using S = sample::Sample;
  static constexpr std::string_view name = "Sample";
  // This order is used in four places: the order keys are written in, the order missing fields are
  // reported in, the positions of the array form, and the list of names in an "unknown field"
  // message. Moving a row changes the expected text of several tests.
  static constexpr auto fields = std::tuple{required("count", &S::count),
                                            required("color", &S::color),
                                            required("inner", &S::inner),
                                            required("items", &S::items),
                                            required("tags", &S::tags),
                                            required("sizes", &S::sizes),
                                            defaulted("notes", &S::notes),
                                            required("rule", &S::rule),
                                            defaulted("extras", &S::extras, Emit::OmitIfEmpty),
                                            optional("flag", &S::flag),
                                            optional("label", &S::label)};
};

template <>
struct record::Fields<sample::Noted> {
  static constexpr std::string_view name = "Noted";
  // Unlike an optional field, a nullable one accepts null when read and is written as null when
  // empty, so the key "by" stays visible in the output.
  static constexpr auto fields =
      std::tuple{required("text", &sample::Noted::text), nullable("by", &sample::Noted::by)};
};

namespace {

// Documents are read for the distribution library, whose error shows the foundation's
// failures to the user.
namespace shown {
// The cap is a byte count for the whole document. Returning through distribution::Result gives
// failures that library's kinds and its display prefix, which the tests compare literally.
template <class T>
distribution::Result<T> decode(std::string_view bytes, std::uint64_t cap) {
  return base::decode::decode<T>(bytes, cap);
}
// Takes no cap. Compared with decode above, its failures while building a record carry a line and
// column, and a key repeated inside a map is an error.
template <class T>
distribution::Result<T> stored(std::string_view text) {
  return base::decode::stored<T>(text);
}
}  // namespace shown

using sample::Sample;

// The pieces join into one line without spaces, a form the helper below relies on to find a key
// directly followed by its colon. Tags and sizes stand out of sorted order, so writing the record
// back shows the sorting.
constexpr std::string_view kFull =
    R"({"count":3,"color":"dark-blue","inner":{"name":"n","size":1},)"
    R"("items":[{"name":"a","size":2}],"tags":["y","x"],"sizes":{"b":2,"a":1},)"
    R"("notes":["note"],"rule":"ok-1","extras":["e"],"flag":false,"label":"L"})";

// A document with one member replaced or added.
std::string with(std::string_view key, std::string_view value) {
  std::string doc(kFull);
  // The search text includes both quotes and the colon, so "size" does not match inside "sizes".
  // The first match wins: "name" would find the one inside inner, not the one in items.
  std::string k = "\"";
  k.append(key).append("\":");
  const auto at = doc.find(k);
  // A key that is not there goes in at the end: the closing brace is cut off, the member is added
  // after a comma, and the brace is put back. with("zeta", "1") ends in "label":"L","zeta":1}.
  if (at == std::string::npos)
    return doc.substr(0, doc.size() - 1) + "," + k + std::string(value) + "}";
  std::size_t end = at + k.size();
  int depth = 0;
  // Walks to the end of the old value. For items, the depth rises to 2 inside [{, so the comma
  // between name and size is passed over; after }] it is back at 0 and the next comma stops the
  // loop. Quotes are not tracked, so string values in kFull must hold no commas or brackets.
  for (; end < doc.size(); ++end) {
    const char c = doc[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing object. This is how the scan ends
      // for label, the last member, which has no comma after it.
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return doc.substr(0, at + k.size()) + std::string(value) + doc.substr(end);
}

// Gives the complete display text, prefix and position included, where json_message gives the bare
// message. The cap of 1 << 20 bytes is far above any document used here, so size plays no part.
std::string error_of(std::string_view text) {
  auto r = shown::decode<Sample>(text, 1 << 20);
  if (r) return "accepted";
  return r.error().display();
}

// Besides returning the message, this checks on each refusal that the kind is Json and that no
// position is attached. The checks are EXPECT and not ASSERT because an ASSERT cannot be used in a
// function that returns a value.
std::string json_message(std::string_view text) {
  auto r = shown::decode<Sample>(text, 1 << 20);
  if (r) return "accepted";
  EXPECT_EQ(r.error().kind(), DistributionError::Kind::Json);
  EXPECT_FALSE(r.error().json_error()->position) << "record building carries no position";
  return r.error().message();
}

TEST(Record, ReadsEveryKindOfFieldAndWritesItBackInTableOrder) {
  // The cap equals the document's length, so this also passes through the largest size that is
  // still accepted.
  auto r = shown::decode<Sample>(kFull, kFull.size());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->color, sample::Color::DarkBlue);
  EXPECT_EQ(r->rule.to_string(), "ok-1");
  // Comparing an optional with false holds only when a value is present, so an absent flag would
  // fail here instead of passing as false.
  EXPECT_EQ(r->flag, false);
  EXPECT_EQ(record::compact(*r),
            R"({"count":3,"color":"dark-blue","inner":{"name":"n","size":1},)"
            R"("items":[{"name":"a","size":2}],"tags":["x","y"],"sizes":{"a":1,"b":2},)"
            R"("notes":["note"],"rule":"ok-1","extras":["e"],"flag":false,"label":"L"})");
  EXPECT_EQ(record::pretty(*r), R"({
  "count": 3,
  "color": "dark-blue",
  "inner": {
    "name": "n",
    "size": 1
  },
  "items": [
    {
      "name": "a",
      "size": 2
    }
  ],
  "tags": [
    "x",
    "y"
  ],
  "sizes": {
    "a": 1,
    "b": 2
  },
  "notes": [
    "note"
  ],
  "rule": "ok-1",
  "extras": [
    "e"
  ],
  "flag": false,
  "label": "L"
})");
}

TEST(Record, AbsentFieldsFollowTheirPresenceAndWritePolicy) {
  // Uses the shortest accepted forms: the colour as a map with one key and a null value, and inner
  // as an array. Of the four fields left out, notes comes back as [], while extras, flag and label
  // leave no trace in the output.
  const std::string minimal =
      R"({"count":0,"color":{"red":null},"inner":["n",0],"items":[],"tags":[],"sizes":{},"rule":"ok"})";
  auto r = shown::decode<Sample>(minimal, 1 << 20);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->flag);
  EXPECT_FALSE(r->label);
  EXPECT_EQ(record::compact(*r),
            R"({"count":0,"color":"red","inner":{"name":"n","size":0},"items":[],"tags":[],)"
            R"("sizes":{},"notes":[],"rule":"ok"})");
  EXPECT_EQ(record::pretty(*r), R"({
  "count": 0,
  "color": "red",
  "inner": {
    "name": "n",
    "size": 0
  },
  "items": [],
  "tags": [],
  "sizes": {},
  "notes": [],
  "rule": "ok"
})");
}

TEST(Record, KeyOrderInTheDocumentDoesNotMatter) {
  auto a = shown::decode<Sample>(kFull, 1 << 20);
  auto b = shown::decode<Sample>(
      R"({"label":"L","flag":false,"extras":["e"],"rule":"ok-1","notes":["note"],)"
      R"("sizes":{"a":1,"b":2},"tags":["x","y","x"],"items":[{"size":2,"name":"a"}],)"
      R"("inner":{"size":1,"name":"n"},"color":"dark-blue","count":3})",
      1 << 20);
  ASSERT_TRUE(a && b);
  // Sample has no equality operator, so the written text stands in for it. The second document
  // repeats the tag "x", which the set folds away before writing.
  EXPECT_EQ(record::compact(*a), record::compact(*b));
}

TEST(Record, FaultsAreReportedInKeyByteOrderThenMissingFieldsInTableOrder) {
  // with appends "zeta" at the end, and replace(1, 0, ...) inserts "alpha" just behind the opening
  // brace. Both keys are unknown, and the one that sorts first is named.
  EXPECT_EQ(json_message(with("zeta", "1").replace(1, 0, R"("alpha":1,)")),
            "unknown field `alpha`, expected one of `count`, `color`, `inner`, `items`, `tags`, "
            "`sizes`, `notes`, `rule`, `extras`, `flag`, `label`");
  // "color" sorts before "count": its type error wins over the unknown key "cz".
  EXPECT_EQ(json_message(with("color", "1").replace(1, 0, R"("cz":1,)")),
            "invalid type: integer `1`, expected string or map");
  // "ca" sorts before "count", so here the unknown key wins over the wrong type of count, the
  // reverse of the case above.
  EXPECT_EQ(json_message(with("count", "\"x\"").replace(1, 0, R"("ca":1,)")),
            "unknown field `ca`, expected one of `count`, `color`, `inner`, `items`, `tags`, "
            "`sizes`, `notes`, `rule`, `extras`, `flag`, `label`");
  EXPECT_EQ(json_message("{}"), "missing field `count`");
  EXPECT_EQ(json_message(R"({"tags":[],"rule":"ok","count":1})"), "missing field `color`");
  // An unknown key is reported before any missing field: a document with nothing but "zz" fails
  // with the same message as a full one with "zz" added.
  EXPECT_EQ(json_message(R"({"zz":1})"), json_message(with("zz", "1")));
}

TEST(Record, WrongKindsNameTheFoundValueAndTheExpectation) {
  // Value is raw JSON put in place of the key's value in kFull. In the messages, "invalid type"
  // means another kind of value and "invalid value" the right kind out of range: 1.0 is the first
  // for a u32, -1 the second. An integer of 2^64 no longer fits 64 bits and is reported as a
  // floating point number.
  struct Case {
    std::string_view key;
    std::string_view value;
    std::string_view message;
  } cases[] = {
      {"count", "null", "invalid type: unit value, expected u32"},
      {"count", "true", "invalid type: boolean `true`, expected u32"},
      {"count", "1.0", "invalid type: floating point `1.0`, expected u32"},
      {"count", "-1", "invalid value: integer `-1`, expected u32"},
      {"count", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"count", "[]", "invalid type: sequence, expected u32"},
      {"count", "{}", "invalid type: map, expected u32"},
      {"count", R"("a\"b\\c\n\t\u0000\u001f")",
       R"(invalid type: string "a\"b\\c\n\t\0\u{1f}", expected u32)"},
      {"inner", R"("x")", R"(invalid type: string "x", expected struct Inner)"},
      {"inner", "[\"n\"]", "invalid length 1, expected struct Inner with 2 elements"},
      {"inner", "[\"n\",1,2]", "invalid length 3, expected fewer elements in array"},
      {"inner", R"({"name":"n","size":1,"x":0})", "unknown field `x`, expected `name` or `size`"},
      {"items", "{}", "invalid type: map, expected a sequence"},
      {"items", R"([{"name":"a","size":1},{"name":"b","size":"big"}])",
       R"(invalid type: string "big", expected u64)"},
      {"items", R"([{"name":"a","size":18446744073709551616}])",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"items", R"([{"name":"a","size":1e-400}])",
       "invalid type: floating point `0.0`, expected u64"},
      {"items", R"([{"name":"a","size":-5}])", "invalid value: integer `-5`, expected u64"},
      {"tags", R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {"sizes", "[]", "invalid type: sequence, expected a map"},
      {"sizes", R"({"a":true})", "invalid type: boolean `true`, expected u64"},
      {"color", R"("blue")",
       "unknown variant `blue`, expected one of `red`, `dark-blue`, `apple-clang`"},
      {"color", "{}", "invalid value: map, expected map with a single key"},
      {"color", R"({"red":null,"apple-clang":null})",
       "invalid value: map, expected map with a single key"},
      {"color", R"({"red":1})", "invalid type: integer `1`, expected unit"},
      {"color", R"({"blue":1})",
       "unknown variant `blue`, expected one of `red`, `dark-blue`, `apple-clang`"},
      {"color", "[]", "invalid type: sequence, expected string or map"},
      {"rule", "7", "invalid type: integer `7`, expected a string"},
      {"rule", R"("bad")", "invalid distribution metadata: bad rule bad"},
      {"flag", "null", "invalid type: unit value, expected a boolean"},
      {"flag", "0", "invalid type: integer `0`, expected a boolean"},
      {"label", "null", "invalid type: unit value, expected a string"},
      {"notes", "null", "invalid type: unit value, expected a sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_message(with(c.key, c.value)), c.message) << c.key << c.value;
}

TEST(Record, ARuleFailureShowsBothPrefixes) {
  // The rule's own error supplies "invalid distribution metadata: ", and wrapping it as a JSON
  // failure puts "distribution JSON: " in front.
  EXPECT_EQ(error_of(with("rule", R"("nope")")),
            "distribution JSON: invalid distribution metadata: bad rule nope");
}

TEST(Record, FloatingPointValuesAreShownInFullWithADecimalPoint) {
  // The numbers are given to count, an integer field, so each is refused and the message has to
  // print it. Exponents are written out, a whole number gets ".0", and negative zero keeps its
  // sign.
  struct Case {
    const char* number;
    const char* shown;
  } cases[] = {
      {"0.1", "0.1"},   {"1.5e-7", "0.00000015"}, {"1e21", "1000000000000000000000.0"},
      {"-2.5", "-2.5"}, {"123.456", "123.456"},   {"-0.0", "-0.0"},

  };
  for (const auto& c : cases)
    EXPECT_EQ(json_message(with("count", c.number)),
              std::string("invalid type: floating point `") + c.shown + "`, expected u32")
        << c.number;
  // The smallest positive double has the shortest digits "5", which stand at the 324th decimal
  // place, hence 323 zeros before it.
  EXPECT_EQ(json_message(with("count", "5e-324")),
            "invalid type: floating point `0." + std::string(323, '0') + "5`, expected u32");
}

TEST(Record, TheArrayFormTakesFieldValuesInTableOrder) {
  // Holds the first six values, count through sizes. What follows is notes, rule, extras, flag and
  // label. With head alone, notes takes its default and rule, at index 7 counted from zero, is the
  // first that cannot be left out, which is why the message says length 7 for six elements.
  const std::string head = R"(3,"apple-clang",["n",1],[],["t"],{})";
  auto r = shown::decode<Sample>("[" + head + R"(,["a"],"ok",[],true,"L"])", 1 << 20);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(record::compact(*r),
            R"({"count":3,"color":"apple-clang","inner":{"name":"n","size":1},"items":[],)"
            R"("tags":["t"],"sizes":{},"notes":["a"],"rule":"ok","flag":true,"label":"L"})");
  // Trailing defaulted and optional fields may be left out.
  EXPECT_EQ(json_message("[" + head + R"(,[],"ok"])"), "accepted");
  // A defaulted field before a required one: the count names the missing field.
  EXPECT_EQ(json_message("[" + head + "]"),
            "invalid length 7, expected struct Sample with 11 elements");
  EXPECT_EQ(json_message("[3]"), "invalid length 1, expected struct Sample with 11 elements");
  EXPECT_EQ(json_message("[]"), "invalid length 0, expected struct Sample with 11 elements");
  // One element more than the table has fields. The excess gets another wording than a shortage
  // does.
  EXPECT_EQ(json_message("[" + head + R"(,[],"ok",[],true,"L",0])"),
            "invalid length 12, expected fewer elements in array");
  // Elements are read before the length is judged; null is no way to skip one.
  EXPECT_EQ(json_message("[" + head + R"(,[],"ok",[],null])"),
            "invalid type: unit value, expected a boolean");
  EXPECT_EQ(json_message("[\"3\"]"), R"(invalid type: string "3", expected u32)");
}

TEST(Record, ANullableFieldIsWrittenAsNullWhenAbsentAndReadBackFromNullOrNothing) {
  EXPECT_EQ(record::compact(sample::Noted{"t", std::nullopt}), R"({"text":"t","by":null})");
  EXPECT_EQ(record::compact(sample::Noted{"t", "me"}), R"({"text":"t","by":"me"})");
  struct Case {
    std::string_view document;
    std::optional<std::string> by;  // what is read; "error" below when refused
    // Empty marks a row that must be accepted; by is then the value expected from it.
    std::string_view error;
  } cases[] = {
      {R"({"text":"t","by":null})", std::nullopt, ""},
      {R"({"text":"t"})", std::nullopt, ""},
      {R"({"text":"t","by":"me"})", "me", ""},
      {R"(["t",null])", std::nullopt, ""},
      {R"({"text":"t","by":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto r = shown::decode<sample::Noted>(c.document, 1 << 20);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.document << ": " << r.error().display();
      EXPECT_EQ(r->by, c.by) << c.document;
      // Null and a missing key both read as empty, so both are written back as "by":null. Text is
      // "t" in all accepted rows, which lets the expected record be built from by alone.
      EXPECT_EQ(record::compact(*r), record::compact(sample::Noted{"t", c.by})) << c.document;
    } else {
      ASSERT_FALSE(r) << c.document;
      EXPECT_EQ(r.error().message(), c.error) << c.document;
    }
  }
}

TEST(Record, OtherRootValuesAreTheWrongKind) {
  EXPECT_EQ(json_message("7"), "invalid type: integer `7`, expected struct Sample");
  // The outermost array is taken as the array form of Sample, so its first element, another array,
  // meets count and fails as a u32. The nesting of 65 levels itself is not refused.
  EXPECT_EQ(json_message(std::string(65, '[') + std::string(65, ']')),
            "invalid type: sequence, expected u32");
}

TEST(Decode, TheCapIsTestedBeforeAnythingIsParsed) {
  EXPECT_TRUE(shown::decode<Sample>(kFull, kFull.size()));
  // One byte below the length is enough to refuse. The kind is Invalid and not Json, since the
  // fault lies in the size and not in the text.
  auto over = shown::decode<Sample>(kFull, kFull.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), DistributionError::Kind::Invalid);
  EXPECT_EQ(over.error().display(), "invalid distribution metadata: metadata size limit exceeded");
  // The text is 15 bytes and not JSON. Getting the size message shows that the limit was applied
  // before the parser could object.
  EXPECT_EQ(shown::decode<Sample>("not json at all", 3).error().message(),
            "metadata size limit exceeded");
}

TEST(Decode, ReaderFailuresCarryTheirPosition) {
  auto r = shown::decode<Sample>("{\"count\":1,\n\"count\":2}", 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DistributionError::Kind::Json);
  EXPECT_EQ(r.error().display(), "distribution JSON: duplicate JSON key: count at line 2 column 7");
  // Trailing content is refused before the record is built.
  EXPECT_EQ(error_of("{} x"), "distribution JSON: trailing characters at line 1 column 4");
}

TEST(Decode, StoredMapsRefuseARepeatedKey) {
  using Sizes = std::map<std::string, std::uint64_t>;
  // The column points at the closing quote of the repeated key: in {"a":1,"a":2} the second "a"
  // fills columns 8 to 10. The third row repeats a key with an equal value after another key, and
  // is refused all the same.
  struct Case {
    std::string text;
    std::string display;  // empty: accepted
  } cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", "distribution JSON: duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"b":2,"a":1})", "distribution JSON: duplicate field `a` at line 1 column 16"},
      // Keys are compared as they are: a case difference is another key.
      {R"({"a":1,"A":2})", ""},
  };
  for (const auto& c : cases) {
    auto r = shown::stored<Sizes>(c.text);
    if (c.display.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
  // Inside a record too: the map field of a stored record.
  std::string full(kFull);
  const auto at = full.find("\"sizes\":{");
  ASSERT_NE(at, std::string::npos);
  // The 9 is the length of "sizes":{ with its quotes, so the new members go directly behind the
  // brace. Their trailing comma is valid because kFull's map already has members.
  full.insert(at + 9, "\"dup\":1,\"dup\":2,");
  auto record = shown::stored<Sample>(full);
  ASSERT_FALSE(record.has_value());
  EXPECT_NE(record.error().display().find("duplicate field `dup`"), std::string::npos)
      << record.error().display();
}

TEST(Writer, StringsAreEscapedTheConventionalWay) {
  json::Writer w(json::Style::Compact);
  constexpr char raw[] = "q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \xC3\xA9";
  w.string(std::string(raw, sizeof raw));  // with its final NUL
  // The slash, byte 0x7F and the two-byte UTF-8 character pass through as they are. Control
  // characters without a short escape take four lower-case hex digits.
  EXPECT_EQ(w.text(), R"("q\" b\\ /\b\f\n\r\t\u0001\u001f)"
                      "\x7f \xC3\xA9"
                      R"(\u0000")");
}

// The compact form keeps a path's bytes for stored copies; the Unicode form for the
// page refuses with the first string that is not UTF-8, in a key as in a value.
TEST(Writer, TheUnicodeFormRefusesTheFirstStringThatIsNotUtf8) {
  const sample::Inner plain{"caf\xC3\xA9", 1};
  EXPECT_EQ(record::compact_unicode(plain), record::compact(plain));
  const std::vector<sample::Inner> odd{{"a", 1}, {"caf\xE9", 2}, {"\xFF", 3}};
  EXPECT_EQ(record::compact(odd), "[{\"name\":\"a\",\"size\":1},{\"name\":\"caf\xE9\",\"size\":2},"
                                  "{\"name\":\"\xFF\",\"size\":3}]");
  // The error holds the offending string itself. Two of the three names are not UTF-8, and the
  // earlier one is given.
  EXPECT_EQ(record::compact_unicode(odd), std::unexpected(std::string("caf\xE9")));

  json::Writer w(json::Style::Compact);
  w.begin_object();
  // Key and value are both invalid, and the key is written first, so it is the one reported. The
  // writer still takes the calls after it and keeps its first finding.
  w.key("\xC0");
  w.string("\xFE");
  w.end_object();
  EXPECT_EQ(w.first_non_utf8(), std::optional<std::string>("\xC0"));
}

TEST(Writer, PrettyFormNestsEmptyContainersInline) {
  // Commas, line breaks and indentation come from the writer; the caller supplies balanced begin
  // and end calls and a key before each value in an object. An empty container closes on the same
  // line, while one with content puts each element on its own line.
  json::Writer w(json::Style::Pretty);
  w.begin_array();
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.key("k");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  w.boolean(true);
  w.null();
  w.end_array();
  w.key("e");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.end_array();
  EXPECT_EQ(w.text(),
            "[\n  [],\n  {\n    \"k\": [\n      1,\n      -2,\n      true,\n      null\n"
            "    ],\n    \"e\": {}\n  }\n]");
}

}  // namespace
}  // namespace qel::base
