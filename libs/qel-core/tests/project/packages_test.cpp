/*
 * Checks how project_files turns a manifest's location and its requirements reference into the
 * paths of the requirements file and its lock file, and which manifests it refuses.
 */
#include "qel/core/project/packages.hpp"

#include <gtest/gtest.h>

namespace qel::core::project_packages {
namespace {

// Fills in just what these tests need and takes the path unchecked, so a test can pass one that
// read would not produce.
project::ProjectManifest manifest(std::string path, std::optional<std::string> requirements) {
  project::ProjectManifest m;
  m.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.manifest_path = std::move(path);
  m.plugin_requirements = std::move(requirements);
  return m;
}

// The reference is resolved against the directory of the manifest: /p/qelProject with r.lock gives
// /p/r.lock.
TEST(ProjectFiles, RequirementsAndLockPaths) {
  const auto files = project_files(manifest("/p/qelProject", "deps/requirements.json"));
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->requirements, "/p/deps/requirements.json");
  EXPECT_EQ(files->lock, "/p/deps/requirements.json.lock");
  // The suffix is appended to the whole text; no extension is replaced.
  const auto locked = project_files(manifest("/p/qelProject", "r.lock"));
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->lock, "/p/r.lock.lock");
}

TEST(ProjectFiles, Refusals) {
  const auto none = project_files(manifest("/p/qelProject", std::nullopt));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "invalid distribution metadata: project does not declare portable plugin requirements");
  // Neither an empty path nor the root has a directory above it to resolve the reference against.
  for (const char* path : {"", "/"}) {
    const auto r = project_files(manifest(path, "r.json"));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().display(), "invalid distribution metadata: project has no manifest directory");
  }
}

}  // namespace
}  // namespace qel::core::project_packages
