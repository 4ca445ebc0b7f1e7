// Content packages: the inventory size limits and the build check on any build.
#include <gtest/gtest.h>

#include <string>

#include "long_start_paths.hpp"
#include "qel/distribution/documents/content.hpp"

namespace qel::distribution::content {
namespace {

// Builds a package document with `files` inventory entries: the project manifest, then Assets/f1
// up to f(files - 1). package(3) lists qelProject, f1 and f2. The text must end in "]}", because
// another test cuts those two characters off to add entries.
std::string package(std::size_t files) {
  const std::string digest(64, 'b');
  std::string doc =
      R"({"schema_version":1,"kind":"content-package","type":"sample","id":"com.example.big",)"
      R"("version":"1.0.0","name":"Big","engine_api":{},"required_components":["runtime"],)"
      R"("archive":{"format":"zip","target":{"path":"payload.zip","size":1,"sha256":")" +
      digest + R"("}},"inventory":[{"path":"qelProject","size":1,"sha256":")" + digest +
      R"(","mode":420})";
  // Starts at 1 because the manifest written above is the first entry.
  for (std::size_t i = 1; i < files; ++i)
    doc += R"(,{"path":"Assets/f)" + std::to_string(i) + R"(","size":1,"sha256":")" + digest +
           R"(","mode":420})";
  return doc + "]}";
}

// Tests both sides of the limit: 65,536 entries parse and are all kept, one more is refused.
TEST(ContentPackage, InventoryHoldsAtMost65536Entries) {
  auto most = parse_content_package(package(65'536));
  ASSERT_TRUE(most) << most.error().display();
  EXPECT_EQ(most->inventory.size(), 65'536u);
  EXPECT_EQ(parse_content_package(package(65'537)).error().message(),
            "invalid content schema version or inventory size");
}

// Thousands of paths that share all but their last bytes: of several faults the one
// met first in document order is reported, whatever order the paths sort in.
TEST(ContentPackage, ThousandsOfPathsWithOneLongStart) {
  const std::string digest(64, 'b');
  auto path_named = [](const std::string& path) {
    return "invalid content inventory path " + path;
  };
  // The helper makes the shared entries and a list of cases. It is given the entry format and the
  // messages this parser uses, so that each case carries the text expected here. A repeated path
  // and a bad mode both map to the same message.
  const auto paths = test_support::long_start_paths({
      .directory = "Assets",
      .entry =
          [&](const std::string& path, int mode) {
            return R"(,{"path":")" + path + R"(","size":1,"sha256":")" + digest + R"(","mode":)" +
                   std::to_string(mode) + "}";
          },
      .repeated = path_named,
      .bad_mode = path_named,
      .case_colliding_directory = "case-colliding content directories",
      .file_over_directory = "content package needs a root project manifest and unique file paths",
  });
  // Holds just the manifest. Dropping its final "]}" reopens the inventory array, and each added
  // entry brings its own leading comma.
  const std::string doc = package(1);
  for (const auto& c : paths.cases) {
    auto parsed =
        parse_content_package(doc.substr(0, doc.size() - 2) + paths.entries + c.tail + "]}");
    // Success is turned into "ok", so accepted and refused documents go through one comparison.
    EXPECT_EQ(parsed ? "ok" : parsed.error().message(), c.expected) << c.what;
  }
}

TEST(ContentPackage, CheckBuildReadsTheBuildVersionAsAPluginVersion) {
  auto p = parse_content_package(package(1));
  ASSERT_TRUE(p);
  model::BuildManifest build;
  build.version = "1.2";
  auto checked = p->check_build(build, std::vector<std::string>{"runtime"});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), DistributionError::Kind::Invalid);
  // The error must equal the version parser's own, which shows that it is passed on unchanged.
  EXPECT_EQ(checked.error(), plugin::Version::parse("1.2").error());
  build.version = "7.3.1-dev";  // the empty range accepts no pre-release
  EXPECT_EQ(p->check_build(build, std::vector<std::string>{"runtime"}).error().message(),
            "content package does not support this Engine version");
  build.version = "7.3.1";
  // Components beyond the required one do no harm, and the required one need not come first.
  EXPECT_TRUE(p->check_build(build, std::vector<std::string>{"editor", "runtime"}));
  // The version is still the accepted 7.3.1, so only the missing component can cause this failure.
  EXPECT_EQ(p->check_build(build, {}).error().message(),
            "content package needs Engine component runtime");
}

}  // namespace
}  // namespace qel::distribution::content
