// Explicit local plugin environments of real projects: the need test, the check
// against the lock and the build, the saved local index and its atomic writer, and the
// guarded preparation under the project lease.
#include "qel/core/project_plugins/environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "file_checks.hpp"
#include "plugin_project.hpp"
#include "qel/core/project/lease.hpp"
#include "qel/core/project_plugins/prepare.hpp"

namespace qel::core::project_plugins::test {
namespace {

using distribution::DistributionError;
using distribution::testing::names_in;

// An entry in either requirements list makes an environment necessary; with both empty, none is.
// The file is rewritten for each case and read again by the call.
TEST(PluginEnvironmentNeed, DecidedByTheRequirementsLists) {
  PluginProject p;
  struct Case {
    std::string requirements;
    bool needed;
  };
  const std::vector<Case> cases = {
      {requirements_json("[]", "[]"), false},
      {requirements_json(R"(["acme.render"])", "[]"), true},
      {requirements_json("[]", R"(["Plugins/local.json"])"), true},
  };
  for (const Case& c : cases) {
    write_file(p.requirements, c.requirements);
    auto needed = needs_environment(p.manifest());
    ASSERT_TRUE(needed) << needed.error().display();
    EXPECT_EQ(*needed, c.needed) << c.requirements;
  }

  project::ProjectManifest without = p.manifest();
  // A manifest that declares no requirements file gives a plain false, not an error.
  without.plugin_requirements.reset();
  EXPECT_EQ(needs_environment(without).value(), false);
  project::ProjectManifest rootless = p.manifest();
  rootless.manifest_path = "";
  EXPECT_EQ(display(needs_environment(rootless)), "invalid distribution metadata: project has no manifest directory");
  // The manifest still declares the file, so its absence is an I/O error and must not be taken as
  // "nothing needed".
  fs::remove(p.requirements);
  auto missing = needs_environment(p.manifest());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DistributionError::Kind::Io);
}

TEST(PluginEnvironmentNeed, ASymlinkedRuntimeConfigsIsRefused) {
  PluginProject p;
  // The folder is moved and linked back, so the same files can be reached at the same paths. The
  // refusal is thus due to the link itself, and preparation must stop on it before saving an
  // index.
  fs::rename(p.project / "RuntimeConfigs", p.root / "elsewhere");
  fs::create_directory_symlink(p.root / "elsewhere", p.project / "RuntimeConfigs");
  const std::string crossed = "invalid distribution metadata: plugin path crosses a link or non-directory: " +
                              (p.project / "RuntimeConfigs").native();
  EXPECT_EQ(display(needs_environment(p.manifest())), crossed);
  EXPECT_EQ(display(prepare(p.manifest(), p.bin, p.data, p.index)), crossed);
  EXPECT_FALSE(fs::exists(p.saved()));
}

// Preparation checks the explicit index against the lock and the build, then saves the accepted
// roots. The test fixes the saved text, the returned value and its JSON form byte for byte,
// including field order and the final line break.
TEST(PluginEnvironmentPreparation, SavesTheCheckedRootsAsTheLocalIndex) {
  PluginProject p;
  auto prepared = prepare(p.manifest(), p.bin, p.data, p.index);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(*prepared, (ProjectPluginEnvironment{std::string(kProjectId), "qel-5.4.0-linux",
                                                  {"render-1.2.0"}, p.saved()}));
  const std::string first = read_file(p.saved());
  EXPECT_EQ(first, "{\n  \"schema_version\": 1,\n  \"kind\": \"plugin-environment\",\n  \"roots\": [\n    \"" +
                       (p.artifacts / "render").native() + "\"\n  ]\n}\n");
  EXPECT_EQ(base::record::compact(*prepared), R"({"project":")" + std::string(kProjectId) +
                             R"(","engine_build":"qel-5.4.0-linux","artifacts":["render-1.2.0"],"index":")" +
                             p.saved().native() + R"("})");

  // The same explicit index again gives the same bytes.
  ASSERT_TRUE(prepare(p.manifest(), p.bin, p.data, p.index));
  EXPECT_EQ(read_file(p.saved()), first);

  // Another explicit index, reached through a relative root, replaces the first.
  write_artifact(p.root / "other" / "render", "acme.tools.render", "render-1.2.0");
  // The root is written as plain "render" and has to be resolved against the folder of this index,
  // so the saved file contains the full path under "other".
  write_file(p.root / "other" / "index.json", index_json({"render"}));
  ASSERT_TRUE(prepare(p.manifest(), p.bin, p.data, p.root / "other" / "index.json"));
  EXPECT_NE(read_file(p.saved()).find((p.root / "other" / "render").native()), std::string::npos);
  // The file is named after the project id, so a second preparation replaces the first. A single
  // name in the folder also shows that no temporary file stayed behind.
  EXPECT_EQ(names_in(p.data / "plugin-environments"), std::vector<std::string>{std::string(kProjectId) + ".json"});
}

// Each case starts from a successful preparation and then spoils one input. The second attempt
// must fail and leave the saved index with the same bytes.
TEST(PluginEnvironmentPreparation, AFailedCheckLeavesThePreviousIndexAndNoTemporaryFile) {
  const std::string invalid = "invalid distribution metadata: ";
  struct Case {
    std::string name;
    std::function<void(PluginProject&)> change;
    std::string display;  // empty: an I/O failure
  };
  const std::vector<Case> cases = {
      {"requirements edited after locking",
       [](PluginProject& p) { write_file(p.requirements, requirements_json() + " "); },
       invalid + "stale plugin lockfile"},
      {"lock missing", [](PluginProject& p) { fs::remove(p.lock); }, ""},
      {"build manifest missing", [](PluginProject& p) { fs::remove(p.bin / "qelBuildManifest.json"); }, ""},
      {"another engine build",
       [](PluginProject& p) {
         // The lock resolves for qel-5.4.0-linux, so a build that calls itself qel-5.5.0-linux
         // finds no entry in it.
         write_file(p.bin / "qelBuildManifest.json", build_manifest_json("qel-5.5.0-linux"));
       },
       invalid + "lock has no resolution for the selected Engine build"},
      {"module altered",
       [](PluginProject& p) {
         // One extra byte is enough to fail the integrity check, and the message names the module
         // by its path inside the artifact.
         write_file(p.artifacts / "render" / "bin" / "libmain.so", std::string(kModule) + "x");
       },
       "target integrity check failed: bin/libmain.so"},
      {"explicit index empty", [](PluginProject& p) { write_file(p.index, index_json({})); },
       invalid + "missing locked artifact render-1.2.0 for acme.tools.render; restore it into an explicit "
                 "local environment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project for each case keeps one change from affecting the next.
    PluginProject p;
    // This must succeed first, otherwise there would be no earlier index to compare with.
    ASSERT_TRUE(prepare(p.manifest(), p.bin, p.data, p.index));
    const std::string saved = read_file(p.saved());
    c.change(p);
    auto failed = prepare(p.manifest(), p.bin, p.data, p.index);
    ASSERT_FALSE(failed);
    // I/O cases are checked by kind, as their text comes from the failed file operation; the
    // others must match word for word.
    if (c.display.empty())
      EXPECT_EQ(failed.error().kind(), DistributionError::Kind::Io) << failed.error().display();
    else
      EXPECT_EQ(failed.error().display(), c.display);
    EXPECT_EQ(read_file(p.saved()), saved);
    EXPECT_EQ(names_in(p.data / "plugin-environments"),
              (std::vector<std::string>{std::string(kProjectId) + ".json"}));
  }
}

// Validation needs a declared requirements file, although the need test accepts a project without
// one. A manifest path of "/" names no file in a folder and gets the same refusal as an empty
// path.
TEST(PluginEnvironmentPreparation, RefusedWithoutRequirementsOrManifestDirectory) {
  PluginProject p;
  project::ProjectManifest without = p.manifest();
  without.plugin_requirements.reset();
  EXPECT_EQ(display(validate(without, p.bin, p.index)),
            "invalid distribution metadata: project does not declare portable plugin requirements");
  project::ProjectManifest rootless = p.manifest();
  rootless.manifest_path = "/";
  EXPECT_EQ(display(prepare(rootless, p.bin, p.data, p.index)),
            "invalid distribution metadata: project has no manifest directory");
}

TEST(PluginEnvironmentIndexWriter, WritesWholeFilesAndReplacesAtomically) {
  TempDir temp;
  PluginEnvironmentIndex empty;
  empty.schema_version = 1;
  // Neither "a" nor "b" exists yet, so the writer has to create the missing folders itself.
  const fs::path target = temp / "a" / "b" / "index.json";
  ASSERT_TRUE(write_index(empty, target));
  EXPECT_EQ(read_file(target), "{\n  \"schema_version\": 1,\n  \"kind\": \"plugin-environment\",\n  \"roots\": []\n}\n");

  // A bare file name has no parent path. It is refused and not written to the current directory.
  EXPECT_EQ(display(write_index(empty, "index.json")),
            "invalid distribution metadata: Launcher environment has no output directory");

  // A target the rename cannot replace: the failure is I/O and nothing is left beside it.
  fs::create_directories(temp / "a" / "taken.json" / "inside");
  auto refused = write_index(empty, temp / "a" / "taken.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DistributionError::Kind::Io);
  EXPECT_EQ(names_in(temp / "a"), (std::vector<std::string>{"b", "taken.json"}));

  // A folder on the way that is a file.
  write_file(temp / "file", "x");
  auto blocked = write_index(empty, temp / "file" / "index.json");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), DistributionError::Kind::Io);
}

// Covers the wrapper that takes the project lease, reads the manifest from disk again and only
// then prepares. The caller's manifest object stays the same throughout, so the later failures
// come from the files on disk.
TEST(LocalPluginPreparation, UnderTheProjectLeaseWithTheManifestReadAgain) {
  PluginProject p;
  const project::ProjectManifest manifest = p.manifest();
  {
    // Held until the end of this block. The attempt inside must fail at once and save nothing, and
    // the one after the block can take the lease.
    auto lease = project_packages::project_lease(p.data, manifest);
    ASSERT_TRUE(lease) << lease.error().display();
    auto busy = project_plugins::prepare_local_plugins(manifest, p.bin, p.data, p.index);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), project::ProjectError::Kind::PluginEnvironment);
    // A result of 0 from rfind with start 0 means the text begins with this prefix. The rest of
    // the message is left open.
    EXPECT_EQ(busy.error().display().rfind(
                  "invalid distribution metadata: project package operation is already running: ", 0),
              0u)
        << busy.error().display();
    EXPECT_FALSE(fs::exists(p.saved()));
  }
  auto prepared = project_plugins::prepare_local_plugins(manifest, p.bin, p.data, p.index);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->index, p.saved());
  // The lease was released on return: it can be taken again at once.
  EXPECT_TRUE(project_packages::project_lease(p.data, manifest));

  // The manifest on disk now belongs to another project.
  write_file(p.project / "qelProject", manifest_text("1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"));
  // Read before the refused call, so the comparison after it shows that a changed UUID leaves the
  // earlier index untouched.
  const std::string saved = read_file(p.saved());
  EXPECT_EQ(display(project_plugins::prepare_local_plugins(manifest, p.bin, p.data, p.index)), "Manifest UUID changed");
  EXPECT_EQ(read_file(p.saved()), saved);

  // A failure of the check is carried as a plugin-environment error.
  write_file(p.project / "qelProject", manifest_text());
  write_file(p.requirements, requirements_json() + "\n");
  auto stale = project_plugins::prepare_local_plugins(manifest, p.bin, p.data, p.index);
  ASSERT_FALSE(stale);
  // The wrapper changes the kind of the error but passes its text on unchanged.
  EXPECT_EQ(stale.error().kind(), project::ProjectError::Kind::PluginEnvironment);
  EXPECT_EQ(stale.error().display(), "invalid distribution metadata: stale plugin lockfile");
}

}  // namespace
}  // namespace qel::core::project_plugins::test
