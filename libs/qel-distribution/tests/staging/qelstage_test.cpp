// qelstage, run as a child process: extraction and inspection through its fixed
// command-line contract, outputs and exit codes.
#include <gtest/gtest.h>
#include "qel/base/record.hpp"

#include <filesystem>

#include "release_fixture.hpp"
#include "qel/distribution/documents/model/catalog.hpp"
#include "qel/distribution/installation/publish.hpp"
#include "tuf_fixtures.hpp"

namespace qel::distribution {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Qelstage, ExtractVerifyAndInspect) {
  TempDir dir;
  const auto made = testing::make_release(dir / "archives");
  const auto& runtime = made.verified.manifest.components[0];
  testing::write_file(dir / "target.json", base::record::compact(runtime.archive.target));
  testing::write_file(dir / "inventory.json", base::record::compact(runtime.files));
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
  testing::write_file(dir / "release.json", base::record::compact(made.verified.target));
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

// The lines of `text`, the last one without a line end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    out.push_back(text.substr(begin, end - begin));
  out.push_back(text.substr(begin));
  return out;
}

// A release made for real (its archives written by zipfile), signed into a repository
// under the names its documents give, with the stable catalog naming it; then
// installed through the whole chain: catalog, release, plan, archive cache, staging
// from the cached archives, publication.
TEST(Qelstage, InstallsASignedReleaseThroughTheArchiveCache) {
  TempDir dir;
  const auto made = testing::make_release(dir / "made");
  const fs::path files = dir / "files";
  for (const auto& archive : made.archives) {
    fs::create_directories((files / archive.target.path).parent_path());
    fs::copy_file(archive.path, files / archive.target.path);
  }
  fs::create_directories(files / "releases");
  fs::create_directories(files / "catalog");
  testing::write_file(files / made.verified.target.path, made.verified.bytes);
  model::Catalog catalog;
  catalog.schema_version = 1;
  catalog.releases.push_back({"qel-5.4.0", "5.4.0", model::Platform::Linux,
                              model::Architecture::X86_64, model::Configuration::Shipping,
                              made.verified.target});
  testing::write_file(files / "catalog" / "stable.json", base::record::compact(catalog));
  testing::sign_repository(files, dir / "signed");

  const std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  auto install = [&](std::string budget, std::string id, std::vector<std::string> components) {
    std::vector<std::string> argv{QEL_QELSTAGE, "install", (dir / "signed" / "repo-1").string(),
                                  (dir / "signed" / "root.json").string(), (dir / "state").string(),
                                  (dir / "cache").string(), "stable", "qel-5.4.0",
                                  (dir / "engines").string(), budget, id};
    argv.insert(argv.end(), components.begin(), components.end());
    return testing::run(argv);
  };

  // No component named: the release's default ("editor"), with its closure.
  auto installed = install("1073741824", uuid, {});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const auto lines = lines_of(installed.out);
  ASSERT_GE(lines.size(), 2u) << installed.out;
  const fs::path root = fs::canonical(dir / "engines") / uuid;
  EXPECT_EQ(lines.back(), "published " + root.string());
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("progress ", 0), 0u) << lines[i];
  // Every archive came through the cache, and the tree is exactly the release's.
  for (const auto& archive : made.archives)
    EXPECT_TRUE(fs::is_regular_file(dir / "cache" / (archive.target.sha256 + ".zip"))) << archive.target.path;
  EXPECT_EQ(testing::read_file(root / ".qel-launcher" / "release.json"), made.verified.bytes);
  testing::write_file(dir / "release.json", base::record::compact(made.verified.target));
  auto verified = testing::run({QEL_QELSTAGE, "verify", (dir / "engines").string(), uuid,
                                (dir / "release.json").string(), "runtime", "tools", "editor"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(verified.out, "ok");

  // The same UUID again: staged again from the cached archives, then refused, the
  // first installation untouched and no staging directory left.
  auto again = install("1073741824", uuid, {});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(lines_of(again.out).back(), "invalid distribution metadata: installation destination already exists");
  EXPECT_EQ(testing::names_in(dir / "engines"), std::vector<std::string>{uuid});

  // Named components only, and a budget one byte short of what they install.
  const std::string second = "1f0e0d0c-0b0a-4908-8706-050403020100";
  std::uint64_t runtime_bytes = 0;
  for (const auto& f : made.verified.manifest.components[0].files) runtime_bytes += f.size;
  auto short_budget = install(std::to_string(runtime_bytes - 1), second, {"runtime"});
  EXPECT_EQ(short_budget.status, 1);
  EXPECT_EQ(lines_of(short_budget.out).back(),
            "invalid distribution metadata: installation exceeds configured staging budget");
  auto runtime_only = install(std::to_string(runtime_bytes), second, {"runtime"});
  ASSERT_EQ(runtime_only.status, 0) << runtime_only.out;
  EXPECT_EQ(lines_of(runtime_only.out).back(), "published " + (fs::canonical(dir / "engines") / second).string());
  EXPECT_FALSE(fs::exists(dir / "engines" / second / "bin" / "qelEditor"));

  // A release the catalog does not list fails as the provider reports it; arguments
  // that cannot be read are usage problems.
  auto unknown = testing::run({QEL_QELSTAGE, "install", (dir / "signed" / "repo-1").string(),
                               (dir / "signed" / "root.json").string(), (dir / "state").string(),
                               (dir / "cache").string(), "stable", "qel-9.9.9",
                               (dir / "engines").string(), "1000", uuid});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(install("12x", uuid, {}).status, 2);
  EXPECT_EQ(install("1000", "not-a-uuid", {}).status, 2);
  EXPECT_EQ(testing::run({QEL_QELSTAGE, "install", "a", "b", "c", "d", "weekly", "f", "g", "1", uuid}).status, 2);
}

}  // namespace
}  // namespace qel::distribution
