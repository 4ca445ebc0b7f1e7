// qelstage, run as a child process: extraction and inspection through its fixed
// command-line contract, outputs and exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "release_fixture.hpp"
#include "qel/distribution/installation/publish.hpp"

namespace qel::distribution {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Qelstage, ExtractVerifyAndInspect) {
  TempDir dir;
  const auto made = testing::make_release(dir / "archives");
  const auto& runtime = made.verified.manifest.components[0];
  testing::write_file(dir / "target.json", record::compact(runtime.archive.target));
  testing::write_file(dir / "inventory.json", record::compact(runtime.files));
  fs::create_directory(dir / "out");
  auto extracted = testing::run({QEL_QELSTAGE, "extract", (dir / "target.json").string(),
                                 (dir / "inventory.json").string(), made.archives[0].path.string(),
                                 (dir / "out").string()});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.out, "ok");
  EXPECT_EQ(testing::read_file(dir / "out" / "version.txt"), "5.4.0\n");

  // The same archive again into the now full directory: an I/O failure, exit 1.
  auto again = testing::run({QEL_QELSTAGE, "extract", (dir / "target.json").string(),
                             (dir / "inventory.json").string(), made.archives[0].path.string(),
                             (dir / "out").string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out.substr(0, 18), "distribution I/O: ");

  const std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  auto id = model::read_uuid(uuid);
  auto published = installation::publish_verified_with_id(made.verified, std::vector<std::string>{"editor"},
                                                          made.archives, dir / "engines", 1 << 30, *id);
  ASSERT_TRUE(published) << published.error().debug();
  testing::write_file(dir / "release.json", record::compact(made.verified.target));
  const std::vector<std::string> base{QEL_QELSTAGE, "verify", (dir / "engines").string(), uuid,
                                      (dir / "release.json").string(), "runtime", "tools", "editor"};
  auto verified = testing::run(base);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "ok");

  testing::write_file(dir / "engines" / uuid / "stray", "x");
  auto failed = testing::run(base);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "invalid distribution metadata: stray: unexpected installed file or link (1 integrity issues)");
  auto inspect = base;
  inspect[1] = "inspect";
  auto inspected = testing::run(inspect);
  EXPECT_EQ(inspected.status, 0);
  EXPECT_EQ(inspected.out,
            "{\"checked_files\":6,\"issue_count\":1,\"issues\":[{\"path\":\"stray\",\"detail\":"
            "\"unexpected installed file or link\"}]}");

  EXPECT_EQ(testing::run({QEL_QELSTAGE, "inspect", "x"}).status, 2);
  EXPECT_EQ(testing::run({QEL_QELSTAGE, "verify", "x", "not-a-uuid", "y"}).status, 2);
}

}  // namespace
}  // namespace qel::distribution
