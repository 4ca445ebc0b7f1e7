// Canonical JSON and the trusted set, without I/O.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tuf/crypto.hpp"
#include "tuf/trusted_set.hpp"
#include "tuf/json.hpp"
#include "tuf/parse.hpp"
#include "tuf_fixtures.hpp"
#include "qel/base/utf8.hpp"

namespace qel::distribution::tuf {
namespace {

using testing::read_file;
using testing::scenario;

TEST(TufJson, CanonicalForm) {
  struct Case {
    const char* json;
    const char* canonical;
  } cases[] = {
      {R"({ "b": 1, "a": [true, null, -2], "A": {} })", R"({"A":{},"a":[true,null,-2],"b":1})"},
      {R"({"s": "q\"b\\ \u00fc \n \/"})", "{\"s\":\"q\\\"b\\\\ \xc3\xbc \n /\"}"},
      {R"({"é": 1, "z": 2, "Z": 3})", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto text = json::canonical(v->root());
    ASSERT_TRUE(text) << c.json;
    EXPECT_EQ(*text, c.canonical);
  }
  // Parsing accepts a fraction; it is the canonical writer that refuses it, so callers have to
  // check both results.
  auto fractional = json::parse(R"({"x": 1.5})");
  ASSERT_TRUE(fractional);
  EXPECT_FALSE(json::canonical(fractional->root()));
}

TEST(TufJson, RefusesDuplicateKeysAndTrailingContent) {
  // The repeated key is tried at the top level, in a nested object, and in an array element with
  // another key between the two, so comparing only neighbouring keys would not be enough. The last
  // entry is a string holding a byte that is not valid UTF-8.
  for (const char* bad : {R"({"a":1,"a":2})", R"({"x":{"k":1,"k":1}})", R"([{"a":1,"b":2,"a":3}])",
                          R"({"a":1} x)", "", "\"\xff\""}) {
    EXPECT_FALSE(json::parse(bad)) << bad;
  }
  // Keys are unique per object, not per document, so siblings may share a name.
  EXPECT_TRUE(json::parse(R"([{"a":1},{"a":1}])"));
}

// Outside bytes reach the parser before any signature is checked: nesting is bounded
// (the canonical writer recurses) and error texts stay valid UTF-8.
TEST(TufJson, BoundsNestingAndKeepsErrorTextsUtf8) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deepest_text = nested(128);
  auto deepest = json::parse(deepest_text);
  ASSERT_TRUE(deepest);
  EXPECT_TRUE(json::canonical(deepest->root()));
  // 129 is the first depth past the limit. 500000 shows that the refusal comes from the bound,
  // before nesting that deep is followed to its end.
  for (std::size_t depth : {129u, 500000u}) {
    auto deep = json::parse(nested(depth));
    ASSERT_FALSE(deep) << depth;
    EXPECT_EQ(deep.error(), "nested deeper than 128 levels");
  }
  // Three outer levels (object, array, object) surround the 200 arrays, and all of them are closed
  // properly, so depth is the only thing wrong with this text.
  auto mixed = json::parse(R"({"a":[{"b":)" + nested(200) + "}]}");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), "nested deeper than 128 levels");

  auto bad = json::parse("\"\xff\xfe\"");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::valid_utf8(bad.error())) << bad.error();
  // Columns count bytes from 1: the quote is column 1 and the two bad bytes are 2 and 3.
  EXPECT_EQ(bad.error(), "invalid unicode code point at line 1 column 3");
}

// A refusal says what is wrong and where, in the words of the document reader, and
// never in the parsing library's (its exception names, the bytes it last read).
TEST(TufJson, RefusalsGiveTheLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"this is not json", "expected ident at line 1 column 2"},
      {"{\n  \"signed\": {}\n  \"signatures\": []\n}", "expected `,` or `}` at line 3 column 3"},
      {"{\"version\": 1e400}", "number out of range at line 1 column 17"},
      {"[1, 2,]", "trailing comma at line 1 column 7"},
      {"{\"a\": 1} x", "trailing characters at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto refused = json::parse(c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error(), c.error) << c.text;
  }
}

// Metadata has always been read with a leading byte-order mark; positions still count
// it, as they count every byte of the line.
TEST(TufJson, ReadsPastALeadingByteOrderMark) {
  auto marked = json::parse("\xEF\xBB\xBF{\"a\": [1]}");
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(json::canonical(marked->root()), "{\"a\":[1]}");
  auto refused = json::parse("\xEF\xBB\xBF{\"a\" 1}");
  ASSERT_FALSE(refused);
  // The mark takes columns 1 to 3, so the brace is column 4 and the "1" found in place of the
  // colon is column 9.
  EXPECT_EQ(refused.error(), "expected `:` at line 1 column 9");
  // Only one mark is skipped; the second is ordinary content and is refused at its first byte,
  // column 4.
  auto second = json::parse("\xEF\xBB\xBF\xEF\xBB\xBF{}");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "expected value at line 1 column 4");
}

// The canonical bytes are exactly what the independent signer signed, unknown fields
// with quotes, backslashes, control characters and non-ASCII text included, and the
// signatures verify over them with the root's keys.
TEST(TufJson, CanonicalBytesAreWhatTheSignerSigned) {
  const std::filesystem::path dir = scenario("consistent-ed25519");
  const std::filesystem::path meta = dir / "repo-1" / "metadata";
  const std::string root_bytes = read_file(dir / "root.json");
  // The root is parsed ahead of the loop because its key table serves the signatures of all four
  // roles.
  auto root_envelope = parse_envelope(root_bytes, "root.json", "root");
  ASSERT_TRUE(root_envelope) << root_envelope.error().display();
  auto root = parse_root(root_envelope->signed_value, "root.json");
  ASSERT_TRUE(root) << root.error().display();
  struct Case {
    const char* role;
    std::filesystem::path file;
  } cases[] = {{"root", dir / "root.json"},
               {"timestamp", meta / "timestamp.json"},
               {"snapshot", meta / "1.snapshot.json"},
               {"targets", meta / "1.targets.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string bytes = read_file(c.file);
    auto envelope = parse_envelope(bytes, c.file.filename().string(), c.role);
    ASSERT_TRUE(envelope) << envelope.error().display();
    const std::string signed_bytes = read_file(dir / "signed-bytes" / (std::string(c.role) + ".json"));
    EXPECT_TRUE(envelope->canonical == signed_bytes) << envelope->canonical << "\n" << signed_bytes;
    // Without this check an envelope with no signatures would pass, since the loop below would
    // have nothing to verify.
    ASSERT_FALSE(envelope->signatures.empty());
    for (const auto& [keyid, signature] : envelope->signatures) {
      const auto& key = root->keys.at(keyid).key;
      ASSERT_NE(key, nullptr);
      EXPECT_TRUE(key->verify(envelope->canonical, signature)) << keyid;
    }
  }
  EXPECT_NE(read_file(dir / "signed-bytes" / "root.json").find(std::string("nul\0, del\x7f")), std::string::npos)
      << "control characters reach the signed bytes unescaped";
}

// The metadata of one repository, read from its files.
struct Files {
  std::string root, timestamp, snapshot, targets;
};

// Reads the first version of each role; the timestamp is the one file without a version prefix.
Files files(const char* name) {
  auto meta = scenario(name) / "repo-1" / "metadata";
  return {read_file(meta / "1.root.json"), read_file(meta / "timestamp.json"),
          read_file(meta / "1.snapshot.json"), read_file(meta / "1.targets.json")};
}

// The acceptance checks use the real clock and the timestamp is valid for one day, so the fixtures
// have to be freshly signed.
Time now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

TEST(TrustedSet, AcceptsMetadataInOrderAtTheReferenceTime) {
  Files f = files("consistent-ed25519");
  auto set = TrustedSet::create(f.root, now());
  ASSERT_TRUE(set) << set.error().display();
  // A snapshot is refused until a timestamp has been accepted, and the refusal leaves the set
  // usable for the steps that follow.
  EXPECT_FALSE(set->update_snapshot(f.snapshot, "1.snapshot.json", false));
  auto outcome = set->update_timestamp(f.timestamp, "timestamp.json");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, TrustedSet::Outcome::Accepted);
  // Offering the same timestamp again is a success with its own outcome, not an error.
  EXPECT_EQ(*set->update_timestamp(f.timestamp, "timestamp.json"), TrustedSet::Outcome::Unchanged);
  // Targets likewise have to wait for the snapshot.
  EXPECT_FALSE(set->update_targets(f.targets, "1.targets.json"));
  ASSERT_TRUE(set->update_snapshot(f.snapshot, "1.snapshot.json", false));
  ASSERT_TRUE(set->update_targets(f.targets, "1.targets.json"));
  EXPECT_EQ(set->targets()->targets.size(), 5u);
  EXPECT_FALSE(set->update_root(f.root, "2.root.json"));

  // Two days on, the timestamp (valid for one day) is expired; the roles it checks
  // come after it and are judged at the same fixed time.
  auto later = TrustedSet::create(f.root, now() + std::chrono::days(2));
  ASSERT_TRUE(later);
  auto expired = later->update_timestamp(f.timestamp, "timestamp.json");
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().display().find("expired"), std::string::npos);
  EXPECT_NE(later->timestamp(), nullptr) << "kept as the reference for rollback checks";
  // A non-null timestamp() therefore does not mean that the timestamp was accepted: the expired
  // one is held, yet the snapshot is still refused.
  EXPECT_FALSE(later->update_snapshot(f.snapshot, "1.snapshot.json", false));
}

TEST(TrustedSet, SignaturesCoverUnknownFields) {
  Files f = files("consistent-ed25519");
  // The field must already be there, because operator[] on a mutable nlohmann value would quietly
  // create it and the edit below would test an added field instead of a changed one.
  ASSERT_NE(f.root.find("x_qel_note"), std::string::npos);
  // Reformatting does not matter; changing an unknown field does.
  auto reformatted = nlohmann::json::parse(f.root);
  // The signature is checked over the canonical form, so new indentation leaves it valid.
  EXPECT_TRUE(TrustedSet::create(reformatted.dump(2), now()));
  reformatted["signed"]["x_qel_note"]["list"][0] = 4;
  std::string changed = reformatted.dump();
  auto refused = TrustedSet::create(changed, now());
  ASSERT_FALSE(refused);
  // The altered document still parses; it fails because its signatures no longer count towards the
  // threshold.
  EXPECT_NE(refused.error().display().find("root signature threshold not met"), std::string::npos);
}

TEST(TrustedSet, RefusesMetadataOfAnotherRoleOrWithTwoSignaturesOfOneKey) {
  Files f = files("consistent-ed25519");
  auto set = TrustedSet::create(f.root, now());
  ASSERT_TRUE(set);
  // The role is judged by the type stated inside the metadata, so passing a snapshot under the
  // timestamp's file name does not help it.
  auto wrong = set->update_timestamp(f.snapshot, "timestamp.json");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "timestamp.json: expected timestamp metadata, found \"snapshot\"");
  auto doc = nlohmann::json::parse(f.timestamp);
  // Copies a valid signature, which could otherwise be counted twice towards a threshold. The
  // whole document is refused, rather than the copy being ignored.
  doc["signatures"].push_back(doc["signatures"][0]);
  auto twice = set->update_timestamp(doc.dump(), "timestamp.json");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().display().find("two signatures carry key id"), std::string::npos);
}

}  // namespace
}  // namespace qel::distribution::tuf
