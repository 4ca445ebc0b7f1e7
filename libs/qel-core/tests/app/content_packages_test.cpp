// Installing samples and templates from real signed repositories into a real package
// store, and the components a registered build provides.
#include <gtest/gtest.h>

#include "content_fixture.hpp"
#include "qel/core/app/content_packages.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/plugin_store/store.hpp"

namespace qel::core::testing {
namespace {

using distribution::content::ContentKind;

TEST(ContentInstall, InstallsOnceFromOneTrustRootAndAgainFromAnother) {
  ContentWorld w;
  auto first = content_packages::install_content(*w.app, w.provider(), ContentKind::Sample, kPlain, "1.0.0");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->package.id.to_string(), kPlain);
  EXPECT_EQ(first->package.name, "Plain sample");
  EXPECT_EQ(first->digest,
            w.provider().signed_target("content/sample/com.example.plain/1.0.0/manifest.json").value().sha256);
  EXPECT_EQ(w.cached_archives(), 1u);
  const std::string json = base::record::compact(*first);
  EXPECT_TRUE(json.starts_with("{\"digest\":\"" + first->digest + "\",\"package\":{\"schema_version\":1,")) << json;

  // Without the cached archive, a second install from the same root must not need it.
  fs::remove_all(w.archives());
  auto second = content_packages::install_content(*w.app, w.provider(), ContentKind::Sample, kPlain, "1.0.0");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->digest, first->digest);
  EXPECT_EQ(w.cached_archives(), 0u);

  // Another trust root signing the identical package: fetched again and recorded.
  auto other = content_packages::install_content(*w.app, w.provider("repo-b", "root-b.json"), ContentKind::Sample, kPlain, "1.0.0");
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(other->digest, first->digest);
  EXPECT_EQ(w.cached_archives(), 1u);
}

TEST(ContentInstall, RepositoryAndStoreRefusalsKeepTheirText) {
  ContentWorld w;
  // No such package in the repository.
  auto missing = content_packages::install_content(*w.app, w.provider(), ContentKind::Sample, "com.example.absent", "1.0.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), project::ProjectError::Kind::PluginEnvironment);
  // Maintenance holds the store: the shared lease is refused at once, nothing fetched.
  auto store = distribution::PluginPackageStore::open(w.data() / "package-store");
  ASSERT_TRUE(store);
  auto exclusive = store->operation_lease(true);
  ASSERT_TRUE(exclusive);
  auto busy = content_packages::install_content(*w.app, w.provider(), ContentKind::Sample, kPlain, "1.0.0");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), project::ProjectError::Kind::PluginEnvironment);
  ASSERT_NE(busy.error().distribution_error(), nullptr);
  EXPECT_EQ(busy.error().distribution_error()->io_code(), std::errc::operation_would_block);
  EXPECT_EQ(w.cached_archives(), 0u);
}

// A marker "qelInstallation.json" for `build` with `components`.
std::string marker(const distribution::model::BuildManifest& build, std::vector<std::string> components) {
  distribution::model::InstallationManifest m;
  m.schema_version = 1;
  m.installation_id = "0c5a3a44-6f0b-4c9e-9a51-2f1d7c3e8b10";
  m.release_id = "qel-5.4.0-linux-shipping";
  m.release_manifest = {"releases/qel-5.4.0.json", 100, std::string(64, 'b')};
  m.build = build;
  m.binary_directory = "bin";
  m.components = std::move(components);
  return base::record::pretty(m);
}

TEST(InstallationComponents, FromTheMarkerOrTheEntryPointFiles) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  distribution::model::BuildManifest build = build_manifest();
  build.entry_points["player"] = {"qelPlayer", "runtime"};
  write_file(bin / "qelEditor", "x");
  storage::InstallationRecord unmanaged{1, bin.string(), std::nullopt, true};

  // No marker: the entry points whose files exist, in name order, repeats kept.
  auto only_editor = content_packages::installation_components(unmanaged, build);
  ASSERT_TRUE(only_editor) << only_editor.error().display();
  EXPECT_EQ(*only_editor, (std::vector<std::string>{"editor"}));
  write_file(bin / "qelPlayer", "x");
  fs::create_directories(bin / "tools");
  write_file(bin / "tools" / "qelArchiveTool", "x");
  EXPECT_EQ(content_packages::installation_components(unmanaged, build).value(),
            (std::vector<std::string>{"runtime", "editor", "runtime"}));
  // A link to a file counts; a directory named like the file does not.
  fs::remove(bin / "qelPlayer");
  fs::create_symlink(bin / "qelEditor", bin / "qelPlayer");
  fs::remove(bin / "tools" / "qelArchiveTool");
  fs::create_directories(bin / "tools" / "qelArchiveTool");
  EXPECT_EQ(content_packages::installation_components(unmanaged, build).value(),
            (std::vector<std::string>{"editor", "runtime"}));

  // A managed installation: its marker in the SDK root decides, whatever the files.
  const fs::path root = dir / "root";
  fs::create_directories(root);
  storage::InstallationRecord managed{2, bin.string(), root.string(), false};
  write_file(root / "qelInstallation.json", marker(build, {"runtime", "tools"}));
  auto listed = content_packages::installation_components(managed, build);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<std::string>{"runtime", "tools"}));
  // Without an SDK root the marker is looked for in the binary directory.
  write_file(bin / "qelInstallation.json", marker(build, {"runtime"}));
  EXPECT_EQ(content_packages::installation_components(unmanaged, build).value(), (std::vector<std::string>{"runtime"}));

  // Rebuilt in place: the build no longer equals the marker's copy.
  distribution::model::BuildManifest rebuilt = build;
  rebuilt.revision = std::string(40, 'c');
  auto stale = content_packages::installation_components(managed, rebuilt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), project::ProjectError::Kind::Invalid);
  EXPECT_EQ(stale.error().display(), "the Engine build no longer matches its installation receipt");

  // A marker that does not read, and one behind a link, are errors, not "unmanaged".
  write_file(root / "qelInstallation.json", "{}");
  auto broken = content_packages::installation_components(managed, build);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), project::ProjectError::Kind::PluginEnvironment);
  fs::remove(root / "qelInstallation.json");
  fs::create_symlink(bin / "qelInstallation.json", root / "qelInstallation.json");
  auto linked = content_packages::installation_components(managed, build);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), project::ProjectError::Kind::PluginEnvironment);
}

}  // namespace
}  // namespace qel::core::testing
