// Plugin identifiers, versions, ranges and provenance as they appear in documents:
// read through the strict reader and written back by the record writers.
#include <gtest/gtest.h>
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qel/base/decode.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/documents/identifiers.hpp"
#include "qel/distribution/documents/provenance.hpp"

namespace qel::distribution {
namespace {

using plugin::PluginId;
using plugin::Version;
using plugin::VersionRange;

// A record holding each of the types, as a plugin dependency does.
struct Pin {
  // Each member has its own way of being read: an identifier and a version from strings through
  // their parsers, a range as a nested record, and the provenance by its spelling.
  PluginId plugin;
  Version version;
  VersionRange range;
  Provenance provenance = Provenance::TrustedTuf;
};

}  // namespace

}  // namespace qel::distribution

// An explicit specialization has to be declared in a namespace that encloses the template and
// before its first use. Hence the library's namespace is closed above and opened again below, and
// Pin is written with its full name.
template <>
struct qel::base::record::Fields<qel::distribution::Pin> {
  static constexpr std::string_view name = "Pin";
  // This order is the one used for writing, as the pretty text expected below shows; documents may
  // give the keys in another order.
  static constexpr auto fields =
      std::tuple{required("plugin", &qel::distribution::Pin::plugin), required("version", &qel::distribution::Pin::version),
                 required("range", &qel::distribution::Pin::range), required("provenance", &qel::distribution::Pin::provenance)};
};

namespace qel::distribution {

namespace {

// Reads under the size limit of plugin manifests. Returning the decoder's result as this library's
// Result converts its error, which is why the expected texts below begin with "distribution JSON:
// ".
template <class T>
Result<T> read(std::string_view json) {
  return base::decode::decode<T>(json, cap::plugin_manifest);
}

// The display text of a failed read, or nothing when it succeeded.
template <class T>
std::optional<std::string> read_failure(std::string_view json) {
  auto result = read<T>(json);
  if (result) return std::nullopt;
  return result.error().display();
}

// A failed parse fails the test (and gives 0.0.0) instead of crashing it.
Version v(std::string_view text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Version{};
}

TEST(VersionRangeRecord, ReadsPresentKeysAndLeavesTheOthersAbsent) {
  // A given false stays apart from an absent key: allow_prerelease is read as false, while exact
  // and max_exclusive remain empty.
  auto range = read<VersionRange>(R"({"min_inclusive":"1.0.0","allow_prerelease":false})");
  ASSERT_TRUE(range) << range.error().display();
  EXPECT_EQ(*range, (VersionRange{std::nullopt, v("1.0.0"), std::nullopt, false}));

  // The keys stand in neither table nor alphabetical order, and each value still reaches its own
  // member.
  auto all = read<VersionRange>(
      R"({"max_exclusive":"2.0.0-rc.1","exact":"1.0.0+b","allow_prerelease":true,"min_inclusive":"1.0.0"})");
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(*all, (VersionRange{v("1.0.0+b"), v("1.0.0"), v("2.0.0-rc.1"), true}));
  // Reading checks the shape only: the consistency rule is the caller's next step.
  EXPECT_EQ(all->validate().error().message(),
            "exact version cannot accompany a range or prerelease policy");

  // With no key required, an empty object is a valid range without limits.
  EXPECT_EQ(read<VersionRange>("{}"), VersionRange{});
}

TEST(VersionRangeRecord, ArrayFormTakesUpToFourElementsInTableOrder) {
  // Elements fill exact, min_inclusive, max_exclusive and allow_prerelease in turn, so a lone
  // string is the exact version. Missing elements at the end stay absent, and "[]" equals "{}".
  EXPECT_EQ(read<VersionRange>(R"(["1.0.0"])"), (VersionRange{v("1.0.0"), {}, {}, {}}));
  EXPECT_EQ(read<VersionRange>("[]"), VersionRange{});
  EXPECT_EQ(read<VersionRange>(R"(["1.0.0","1.0.0","2.0.0",true])"),
            (VersionRange{v("1.0.0"), v("1.0.0"), v("2.0.0"), true}));
}

TEST(VersionRangeRecord, ReadingFailures) {
  const std::string prefix = "distribution JSON: ";
  // Each pair holds a document and the message expected after the prefix. Null is refused rather
  // than taken as absent, both under a key and in an array, so leaving a member out is the way to
  // omit it. A fifth array element is refused too, even though the first four are valid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"exact":null})", "invalid type: unit value, expected a string"},
      {R"({"allow_prerelease":null})", "invalid type: unit value, expected a boolean"},
      {R"({"allow_prerelease":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"min_inclusive":1})", "invalid type: integer `1`, expected a string"},
      {R"({"exact":"1.0.0","bogus":1})",
       "unknown field `bogus`, expected one of `exact`, `min_inclusive`, `max_exclusive`, "
       "`allow_prerelease`"},
      {R"([null])", "invalid type: unit value, expected a string"},
      {R"(["1.0.0","1.0.0","2.0.0",true,1])", "invalid length 5, expected fewer elements in array"},
      {R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct VersionRange"},
      // A version's own rule is reported with its whole display text.
      {R"({"exact":"v1.0.0"})",
       "invalid distribution metadata: unexpected character 'v' while parsing major version "
       "number"},
      {R"({"max_exclusive":"4294967296.0.0"})",
       "invalid distribution metadata: plugin version component exceeds uint32"},
      // Members are examined in ascending key order: max_exclusive before min_inclusive.
      {R"({"min_inclusive":"01.0.0","max_exclusive":"1.0"})",
       "invalid distribution metadata: unexpected end of input while parsing minor version "
       "number"},
  };
  for (const auto& [json, message] : cases) {
    EXPECT_EQ(read_failure<VersionRange>(json), prefix + message) << json;
  }
}

TEST(VersionRangeRecord, WritesPresentMembersInTableOrder) {
  // Absent members are left out and not written as null, which the reader would refuse.
  EXPECT_EQ(base::record::compact(VersionRange{}), "{}");
  EXPECT_EQ(
      base::record::compact(VersionRange{std::nullopt, v("1.0.0"), std::nullopt, std::nullopt}),
      R"({"min_inclusive":"1.0.0"})");
  // False is a present value and is written; dropping it would read back as absent, which is a
  // different range.
  EXPECT_EQ(base::record::compact(VersionRange{std::nullopt, std::nullopt, std::nullopt, false}),
            R"({"allow_prerelease":false})");
  // This range breaks the rule that exact stands alone and is still written in full: writing, like
  // reading, does not call validate.
  EXPECT_EQ(
      base::record::compact(VersionRange{v("1.0.0-rc.1+b.007"), v("1.0.0"), v("2.0.0"), true}),
      R"({"exact":"1.0.0-rc.1+b.007","min_inclusive":"1.0.0","max_exclusive":"2.0.0",)"
      R"("allow_prerelease":true})");
  // What was read is written back unchanged.
  const std::string text = R"({"min_inclusive":"1.2.3-beta.2","max_exclusive":"2.0.0"})";
  EXPECT_EQ(base::record::compact(*read<VersionRange>(text)), text);
}

TEST(PluginRecords, IdentifiersAndVersionsAreStringsParsedByTheirRules) {
  // The keys come in a different order from the table, and the pretty text below returns to table
  // order.
  auto pin = read<Pin>(
      R"({"version":"1.2.0+build.7","range":{"min_inclusive":"1.0.0"},"plugin":"qel.tools.lint",)"
      R"("provenance":"explicit-local"})");
  ASSERT_TRUE(pin) << pin.error().display();
  EXPECT_EQ(pin->plugin.text(), "qel.tools.lint");
  EXPECT_EQ(pin->version, v("1.2.0+build.7"));
  // Shows that the range read from the document works with the version read beside it:
  // 1.2.0+build.7 lies above the minimum 1.0.0 and is not a pre-release.
  EXPECT_TRUE(pin->range.matches(pin->version));
  EXPECT_EQ(pin->provenance, Provenance::ExplicitLocal);
  // Two spaces per level, the absent members of the range left out, and no line break at the end.
  EXPECT_EQ(base::record::pretty(*pin),
            "{\n"
            "  \"plugin\": \"qel.tools.lint\",\n"
            "  \"version\": \"1.2.0+build.7\",\n"
            "  \"range\": {\n"
            "    \"min_inclusive\": \"1.0.0\"\n"
            "  },\n"
            "  \"provenance\": \"explicit-local\"\n"
            "}");

  const std::string prefix = "distribution JSON: ";
  // The row with the range "1.0.0" has two faults and reports the provenance: keys are examined in
  // ascending order, so "provenance" comes before "range". The row with the range [] has one
  // fault, since an empty array is a valid range. Errors from a value's own parser carry both
  // prefixes, the JSON one and then that of invalid metadata.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"plugin":"Qel.tools.lint","version":"1.0.0","range":{},"provenance":"trusted-tuf"})",
       "invalid distribution metadata: invalid plugin identifier: Qel.tools.lint"},
      {R"({"plugin":["qel.tools.lint"],"version":"1.0.0","range":{},"provenance":"trusted-tuf"})",
       "invalid type: sequence, expected a string"},
      {R"({"plugin":"qel.tools.lint","version":"1.0","range":{},"provenance":"trusted-tuf"})",
       "invalid distribution metadata: unexpected end of input while parsing minor version "
       "number"},
      {R"({"plugin":"qel.tools.lint","version":null,"range":{},"provenance":"trusted-tuf"})",
       "invalid type: unit value, expected a string"},
      {R"({"plugin":"qel.tools.lint","version":"1.0.0","range":[],"provenance":"tuf"})",
       "unknown variant `tuf`, expected `trusted-tuf` or `explicit-local`"},
      {R"({"plugin":"qel.tools.lint","version":"1.0.0","range":"1.0.0","provenance":"tuf"})",
       "unknown variant `tuf`, expected `trusted-tuf` or `explicit-local`"},
      {R"({"plugin":"qel.tools.lint","version":"1.0.0","range":5,"provenance":"trusted-tuf"})",
       "invalid type: integer `5`, expected struct VersionRange"},
  };
  // The document is added to the failure output, because several rows expect the same message.
  for (const auto& [json, message] : cases) {
    EXPECT_EQ(read_failure<Pin>(json), prefix + message) << json;
  }
}

TEST(ProvenanceSpelling, BothReadFormsAndTheWrittenForm) {
  // A value is read either from a plain string or from an object with the spelling as its key and
  // null as its value. Writing produces the plain string for both enumerators.
  EXPECT_EQ(read<Provenance>(R"("trusted-tuf")"), Provenance::TrustedTuf);
  EXPECT_EQ(read<Provenance>(R"({"explicit-local":null})"), Provenance::ExplicitLocal);
  EXPECT_EQ(base::record::compact(Provenance::TrustedTuf), R"("trusted-tuf")");
  EXPECT_EQ(base::record::compact(Provenance::ExplicitLocal), R"("explicit-local")");

  const std::string prefix = "distribution JSON: ";
  // Spellings match by exact case, and the message lists the accepted ones in table order.
  EXPECT_EQ(read_failure<Provenance>(R"("Trusted-TUF")"),
            prefix + "unknown variant `Trusted-TUF`, expected `trusted-tuf` or `explicit-local`");
  // In the object form the key alone carries the meaning, so a value other than null, here 1, is
  // refused.
  EXPECT_EQ(read_failure<Provenance>(R"({"explicit-local":1})"),
            prefix + "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_failure<Provenance>("1"),
            prefix + "invalid type: integer `1`, expected string or map");
}

}  // namespace
}  // namespace qel::distribution
