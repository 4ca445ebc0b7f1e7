// Build manifests and catalogs: the limits, equalities and orders that the golden
// cases do not show.
#include <gtest/gtest.h>
#include "qel/base/record.hpp"
#include "qel/distribution/documents/caps.hpp"

#include <string>

#include "qel/base/decode.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/catalog.hpp"
#include "build_fixture.hpp"

namespace qel::distribution::model {
namespace {

// A manifest that passes validation as it stands. Tests copy it and change one part, so a failure
// can be traced to that part. Its single entry point counts towards the limit tested below.
BuildManifest valid_build() {
  BuildManifest b = testing::build_manifest("qel-5.4.0");
  b.revision = std::string(40, 'a');
  b.compiler = {CompilerId::Gcc, "12.2"};
  b.abi = {"linux-x86_64", 23, StandardLibrary::Libstdcxx, "glibc"};
  b.features = {"editor"};
  b.entry_points = {{"editor", {"bin/qelEditor", "editor"}}};
  return b;
}

// Folds the outcome into one string so that tests can compare it directly: "ok" for success, else
// the message without the display prefix.
std::string failure(const BuildManifest& b) {
  auto r = validation::validate_build(b);
  return r ? "ok" : r.error().message();
}

std::string numbered(std::string_view prefix, int i) {
  return std::string(prefix) + std::to_string(i);
}

TEST(BuildManifest, ListLimitsAreInclusive) {
  BuildManifest b = valid_build();
  b.features.clear();
  // Fills f0 to f127, which is 128 features and still accepted; "f128" is the 129th and is
  // refused.
  for (int i = 0; i < 128; ++i) b.features.push_back(numbered("f", i));
  EXPECT_EQ(failure(b), "ok");
  b.features.push_back("f128");
  EXPECT_EQ(failure(b), "too many items");

  b = valid_build();
  // The loop adds 127 entries to the "editor" entry of valid_build, giving exactly 128. "e127"
  // then makes 129.
  for (int i = 0; i < 127; ++i)
    b.entry_points[numbered("e", i)] = {numbered("bin/e", i), "runtime"};
  EXPECT_EQ(failure(b), "ok");
  b.entry_points["e127"] = {"bin/e127", "runtime"};
  EXPECT_EQ(failure(b), "too many entry points");
  b.features = {"Bad"};  // the features are checked first
  EXPECT_EQ(failure(b), "invalid identifier: Bad");
}

TEST(BuildManifest, TextsCountCharactersNotBytes) {
  BuildManifest b = valid_build();
  std::string text;
  // Each added letter takes two bytes in UTF-8, so the text has 128 characters in 256 bytes. A
  // byte count would refuse it.
  for (int i = 0; i < 128; ++i) text += "\xC3\xA9";
  b.compiler.version = text;
  EXPECT_EQ(failure(b), "ok");
  // One more letter makes 129 characters. The compiler version keeps its accepted 128, so the
  // failure comes from the runtime text.
  b.abi.runtime = text + "\xC3\xA9";
  EXPECT_EQ(failure(b), "invalid descriptive string length");
}

TEST(BuildManifest, EqualityComparesEveryFieldExactly) {
  const BuildManifest a = valid_build();
  BuildManifest b = a;
  EXPECT_EQ(a, b);
  // The same two features in opposite order make unequal manifests: lists compare by position.
  b.features = {"editor", "vulkan"};
  BuildManifest c = a;
  c.features = {"vulkan", "editor"};
  EXPECT_NE(b, c);
  b = a;
  b.dirty = true;
  EXPECT_NE(a, b);
  b = a;
  // Differs from "glibc" in case alone, so the comparison must not fold case.
  b.abi.runtime = "GLIBC";
  EXPECT_NE(a.abi, b.abi);
  EXPECT_NE(a, b);
  // Entry points are a map: the document's key order does not matter.
  const std::string revision(40, 'a');
  // Stops right after the "entry_points" key, so each document below supplies the map and the
  // closing brace. The compiler and abi are given as arrays, whose values are read by position.
  const std::string head =
      R"({"schema_version":1,"kind":"build","product":"qel-engine","build_id":"b",)"
      R"("version":"1.0.0","revision":")" +
      revision +
      R"(","dirty":false,"platform":"linux","architecture":"x86_64",)"
      R"("configuration":"dev","compiler":["gcc","12"],"abi":["a",23,"libc++","r"],)"
      R"("features":[],"entry_points":)";
  auto x = validation::parse_build(
      head + R"({"p":{"path":"p","component":"c"},"e":{"path":"e","component":"c"}}})");
  auto y = validation::parse_build(
      head + R"({"e":{"path":"e","component":"c"},"p":{"path":"p","component":"c"}}})");
  // The message shows the error of the document that failed: y's if x was read, otherwise x's.
  ASSERT_TRUE(x && y) << (x ? y.error().display() : x.error().display());
  EXPECT_EQ(*x, *y);
}

TEST(BuildManifest, TheCapIsOneMebibyte) {
  std::string doc = base::record::compact(valid_build());
  // Trailing spaces are allowed after a JSON value, so padding reaches the exact limit without
  // changing the content. One more space then goes over it.
  doc.resize(cap::build, ' ');
  EXPECT_TRUE(validation::parse_build(doc));
  doc += ' ';
  EXPECT_EQ(validation::parse_build(doc).error().display(),
            "invalid distribution metadata: metadata size limit exceeded");
}

// Varies the id, version and platform and fixes the rest, so the results below depend on these
// three.
CatalogEntry entry(std::string id, std::string version, Platform platform = Platform::Linux) {
  return {std::move(id),        std::move(version),      platform,
          Architecture::X86_64, Configuration::Shipping, {"p", 1, std::string(64, 'a')}};
}

// Keeps the order that matching returns, which is what the tests compare.
std::vector<std::string> ids(const Catalog& catalog, Platform platform = Platform::Linux) {
  std::vector<std::string> out;
  for (const CatalogEntry* e :
       catalog.matching(platform, Architecture::X86_64, Configuration::Shipping))
    out.push_back(e->release_id);
  return out;
}

TEST(Catalog, MatchingPutsUnreadableVersionsLast) {
  Catalog catalog;
  // The largest version, "c", comes first; "a" and "b" share 1.0.0 and are ordered by id. "1.0"
  // and "bad" cannot be read as versions, so "x" and "y" follow, by id as well. "w" is left out of
  // the Linux result by its platform.
  catalog.releases = {
      entry("y", "bad"),   entry("b", "1.0.0"),          entry("x", "1.0"),
      entry("a", "1.0.0"), entry("c", "4294967295.0.0"), entry("w", "2.0.0", Platform::Windows)};
  EXPECT_EQ(ids(catalog), (std::vector<std::string>{"c", "a", "b", "x", "y"}));
  EXPECT_EQ(ids(catalog, Platform::Windows), (std::vector<std::string>{"w"}));
  EXPECT_TRUE(ids(catalog, Platform::Macos).empty());
  // References into the catalog, not copies.
  EXPECT_EQ(catalog.matching(Platform::Windows, Architecture::X86_64, Configuration::Shipping)[0],
            &catalog.releases[5]);
}

}  // namespace
}  // namespace qel::distribution::model
