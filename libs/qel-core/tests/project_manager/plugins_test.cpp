// Preparing a registered project's explicit local plugin environment through the
// manager, against a real database, a registered fake build and real artifact folders.
#include <gtest/gtest.h>

#include "fake_build.hpp"
#include "plugin_project.hpp"
#include "qel/core/project_manager/manager.hpp"
#include "qel/storage/store.hpp"

namespace qel::core::project {
namespace {

namespace fs = std::filesystem;
using project_plugins::test::PluginProject;
using project_plugins::test::write_file;

using distribution::testing::display;

// The manager is given ids, so the project and the build both need rows before an environment can
// be prepared. The checks then take away one condition at a time: the project row, the
// installation row, and the match between row and manifest.
TEST(ProjectPlugins, PreparedForARegisteredProjectAndInstallation) {
  PluginProject p;
  fs::create_directories(p.data / "logs");
  storage::Store store = storage::Store::open(p.data / "launcher.sqlite3").value();
  engine::EngineManager engines(store, p.data / "logs", p.data);
  ProjectManager manager(engines, p.data, store);
  engine::test::make_build(p.bin, {engine::Tool::Editor});
  ASSERT_TRUE(engines.register_build(p.bin));
  // One build has been registered, so the front of the list is that build.
  const std::int64_t installation = engines.list().value().front().id;
  ASSERT_TRUE(manager.import(p.project));
  const std::string id(project_plugins::test::kProjectId);

  auto prepared = manager.plugins(id, installation, p.index);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->project, id);
  EXPECT_EQ(prepared->engine_build, "qel-5.4.0-linux");
  EXPECT_EQ(prepared->artifacts, std::vector<std::string>{"render-1.2.0"});
  // The returned path must be the saved index, and the file must really be there.
  EXPECT_EQ(prepared->index, p.saved());
  EXPECT_TRUE(fs::is_regular_file(p.saved()));

  auto unknown_project = manager.plugins("6ba7b810-9dad-41d1-80b4-00c04fd430c8", installation, p.index);
  ASSERT_FALSE(unknown_project);
  EXPECT_EQ(unknown_project.error().kind(), ProjectError::Kind::Storage);
  // The id lies past the single registered one, so the lookup finds no row and the failure is of
  // the storage kind.
  auto unknown_installation = manager.plugins(id, installation + 7, p.index);
  ASSERT_FALSE(unknown_installation);
  EXPECT_EQ(unknown_installation.error().kind(), ProjectError::Kind::Storage);

  // Rewritten after import under another UUID, while the row keeps the old one. Both ids are valid
  // again here, so the manifest is what refuses.
  write_file(p.project / "qelProject",
             project_plugins::test::manifest_text("1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"));
  EXPECT_EQ(display(manager.plugins(id, installation, p.index)), "Manifest UUID changed");
}

}  // namespace
}  // namespace qel::core::project
