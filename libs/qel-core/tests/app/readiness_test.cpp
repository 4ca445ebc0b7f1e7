// Readiness of registered projects for engine installations, on real project files,
// real locks and packages prepared from a real signed repository, and a real registry.
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "preparation_fixture.hpp"
#include "qel/core/app/project_dependencies.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project/documents.hpp"
#include "qel/core/project/lease.hpp"
#include "qel/core/project_plugins/indexes.hpp"
#include "qel/storage/installations.hpp"

namespace qel::core::testing {
namespace {

using project_dependencies::ProjectDependencies;
using project_dependencies::ReadinessState;

// Reads the manifest from disk on each call, so a test that rewrites the file gets the new
// contents. The check is an EXPECT because an ASSERT returns without a value, which a function
// returning a manifest cannot do.
project::ProjectManifest manifest_of(const TestProject& p) {
  auto read = project::read(p.manifest);
  EXPECT_TRUE(read) << read.error().display();
  return *read;
}

// Runs one table of projects and builds through inspect(). Many rows satisfy several states at
// once, and the expected one shows which check comes first, so reordering the checks in inspect()
// breaks rows here even when each check still works alone.
TEST(Readiness, StatesInDecisionOrder) {
  PreparationWorld w;
  // A build that suits the projects' 5.4.0 by version but is not the one their locks were resolved
  // for. It separates "the version fits" from "the lock has a resolution for this build".
  auto other = build_manifest();
  other.build_id = "qel-5.4.1-linux";
  other.version = "5.4.1";
  const fs::path other_dir = w.dir / "other";
  fs::create_directories(other_dir);
  write_file(other_dir / "qelBuildManifest.json", base::record::pretty(other));
  // Another major version, so the version check refuses it for a project that asks for 5.4.0.
  auto newer = build_manifest();
  newer.version = "6.0.0";
  const fs::path newer_dir = w.dir / "newer";
  fs::create_directories(newer_dir);
  write_file(newer_dir / "qelBuildManifest.json", base::record::pretty(newer));
  const fs::path missing_dir = w.dir / "no-build";
  fs::create_directories(missing_dir);
  // The folder exists but holds no build manifest. The expected text comes from the reader itself,
  // so the rows below compare against its exact wording, path included.
  const std::string unreadable = project_packages::read_installed_build(missing_dir).error().display();

  // Either selection file marks a project as legacy: Editor/PluginSelection.ddl here,
  // RuntimeConfigs/Plugins.ddl in the next project. Both are empty, so their presence alone
  // decides, not their contents.
  const TestProject legacy = w.project("legacy", "a1111111-2222-4333-8444-555555555555", "");
  fs::create_directories(legacy.dir / "Editor");
  write_file(legacy.dir / "Editor" / "PluginSelection.ddl", "");
  const TestProject runtime_legacy = w.project("runtime-legacy", "a2111111-2222-4333-8444-555555555555", "");
  write_file(runtime_legacy.dir / "RuntimeConfigs" / "Plugins.ddl", "");
  const TestProject plain = w.project("plain", "a3111111-2222-4333-8444-555555555555", "");
  // Unlike "plain", this project has a requirements document, but one that asks for nothing. It
  // needs no lock and can be ready without an environment.
  const TestProject nothing = w.project("nothing", "a4111111-2222-4333-8444-555555555555", kNoRequirements);
  const TestProject unlocked = w.project("unlocked", "a5111111-2222-4333-8444-555555555555");
  const TestProject locked = w.project("locked", "a6111111-2222-4333-8444-555555555555");
  const TestProject stale = w.project("stale", "a7111111-2222-4333-8444-555555555555");
  const TestProject unrestored = w.project("unrestored", "a8111111-2222-4333-8444-555555555555");
  {
    // All three are prepared alike and two of them are damaged afterwards. That order matters:
    // each needs a valid lock first, so that the damage is the only difference from "locked".
    auto provider = w.open("repo-1");
    for (const TestProject* p : {&locked, &stale, &unrestored})
      ASSERT_TRUE(w.prepare(*p, PackageOperation::Resolve, &provider));
  }
  // One trailing space leaves the JSON's meaning as it was, yet the lock must count as stale: it
  // is tied to the bytes of the requirements, not to their parsed content.
  write_file(stale.requirements, std::string(kCoreRequirements) + " ");
  // The lock stays and only the prepared environments go, which is what separates RestoreRequired
  // from LockRequired.
  fs::remove_all(w.environments(unrestored));
  // The index's place follows from the manifest and the lock's bytes, so it is computed after the
  // lock has been written and compared with what inspect() reports.
  const fs::path index = project_plugins::managed_index(w.data(), manifest_of(locked), read_file(locked.lock));

  struct Case {
    const TestProject* project;
    // Empty when no installation was chosen.
    std::optional<fs::path> build_dir;
    // The version the registry holds for the build, which may be unknown or differ from the one in
    // the build's own manifest.
    std::optional<std::string> version;
    ReadinessState state;
    std::optional<std::string> detail;
    // Whether the lock's plugins and artifacts are expected in the result. This is not the same as
    // ready: a project to be restored has them too, because its lock is still valid for the build.
    bool resolved = false;
  };
  const std::string mismatch = "Project requires QEL 5.4.0 and this build provides QEL 6.0.0.";
  // Rows follow the order of decision. A legacy project with version 6.0.0 still says migrate, not
  // incompatible; "unlocked" without a build says no engine, not lock required. "stale" is judged
  // against a build its lock has no resolution for either, and staleness wins. For "unlocked" with
  // the newer build, the registry says 5.4.0 but the manifest's 6.0.0 decides.
  const std::vector<Case> cases = {
      {&legacy, {}, {}, ReadinessState::MigrationRequired, std::string(project_dependencies::kMigrationDetail)},
      {&legacy, w.binary_dir, "6.0.0", ReadinessState::MigrationRequired,
       std::string(project_dependencies::kMigrationDetail)},
      {&runtime_legacy, w.binary_dir, {}, ReadinessState::MigrationRequired,
       std::string(project_dependencies::kMigrationDetail)},
      {&plain, {}, {}, ReadinessState::EngineUnavailable, {}},
      {&unlocked, {}, "5.4.0", ReadinessState::EngineUnavailable, {}},
      // Without an environment the registry's version is trusted and the build
      // manifest is not read; with one, or without a version, it is.
      {&nothing, missing_dir, "5.4.2", ReadinessState::Ready, {}},
      {&plain, missing_dir, "6.0.0", ReadinessState::IncompatibleEngine, mismatch},
      {&nothing, missing_dir, {}, ReadinessState::EngineUnavailable, unreadable},
      {&unlocked, missing_dir, "5.4.0", ReadinessState::EngineUnavailable, unreadable},
      {&plain, newer_dir, {}, ReadinessState::IncompatibleEngine, mismatch},
      {&unlocked, newer_dir, "5.4.0", ReadinessState::IncompatibleEngine, mismatch},
      {&unlocked, w.binary_dir, {}, ReadinessState::LockRequired, {}},
      {&stale, other_dir, {}, ReadinessState::StaleLock, metadata("stale plugin lockfile")},
      {&locked, other_dir, {}, ReadinessState::IncompatibleEngine,
       metadata("project lock has no resolution for this Engine installation")},
      {&unrestored, w.binary_dir, "5.4.0", ReadinessState::RestoreRequired,
       metadata("restore the locked packages for this project before launch"), true},
      {&locked, w.binary_dir, "5.4.0", ReadinessState::Ready, {}, true},
      {&plain, w.binary_dir, {}, ReadinessState::Ready, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project->dir.filename().string() + " with " + (c.build_dir ? c.build_dir->string() : "no build") +
                 " " + c.version.value_or("-"));
    // The id 7 belongs to no registered installation; inspect() passes it through to the result in
    // every state, as checked below.
    auto judged = project_dependencies::inspect(w.data(), manifest_of(*c.project), c.build_dir, c.version, 7);
    ASSERT_TRUE(judged) << judged.error().display();
    EXPECT_EQ(project_dependencies::state_text(judged->state), project_dependencies::state_text(c.state));
    EXPECT_EQ(judged->detail, c.detail);
    EXPECT_EQ(judged->installation_id, 7);
    // "nothing" is left out by its address because its requirements file exists but lists no
    // plugin. The requirements are expected in every state, even when a legacy selection or a
    // missing engine ends the judgement early.
    const bool requires_core = c.project->requirements.filename() == "requirements.json" &&
                               fs::exists(c.project->requirements) && c.project != &nothing;
    EXPECT_EQ(judged->requirements.size(), requires_core ? 1u : 0u);
    if (c.resolved) {
      ASSERT_EQ(judged->resolved.size(), 1u);
      EXPECT_EQ(judged->resolved[0].id.to_string(), "acme.store.core");
      ASSERT_EQ(judged->artifacts.size(), 1u);
      EXPECT_EQ(judged->artifacts[0].artifact, "core-1.0.0-linux");
    } else {
      EXPECT_TRUE(judged->resolved.empty());
      EXPECT_TRUE(judged->artifacts.empty());
    }
    // An index needs both conditions: "plain" is ready but has no plugins to index, and
    // "unrestored" has resolved plugins but its index was deleted.
    const bool with_index = c.state == ReadinessState::Ready && c.resolved;
    EXPECT_EQ(judged->index, with_index ? std::optional(index) : std::nullopt);
  }
}

// Only a name that is not there is no legacy selection: one behind a working link
// counts, and one behind a link that dangles or loops (a folder on a disk not
// mounted) is an error with the link's path, never "ready".
TEST(Readiness, ALegacySelectionBehindALinkIsNoAbsence) {
  PreparationWorld w;
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> make;
    std::optional<ReadinessState> state;  // none: an I/O error naming `at`
    std::string at = {};                  // below the project's folder
    std::string why = {};
  };
  // The first two rows are true absences: no such name, or a parent that is a plain file and so
  // cannot contain the selection. The "unmounted" targets are never created, which makes those
  // links dangle.
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, ReadinessState::EngineUnavailable},
      {"a file where the folder would be",
       [](const fs::path& d) { write_file(d / "Editor", ""); }, ReadinessState::EngineUnavailable},
      {"a working link to the selection",
       [](const fs::path& d) {
         write_file(d / "kept.ddl", "");
         fs::create_directories(d / "Editor");
         fs::create_symlink(d / "kept.ddl", d / "Editor" / "PluginSelection.ddl");
       },
       ReadinessState::MigrationRequired},
      {"a working link to the folder",
       [](const fs::path& d) {
         fs::create_directories(d / "elsewhere");
         write_file(d / "elsewhere" / "PluginSelection.ddl", "");
         fs::create_directory_symlink(d / "elsewhere", d / "Editor");
       },
       ReadinessState::MigrationRequired},
      {"a loop of links at the selection",
       [](const fs::path& d) {
         fs::create_directories(d / "Editor");
         // The link points at itself, so following it fails with the system's "too many levels"
         // error rather than "no such file".
         fs::create_symlink(d / "Editor" / "PluginSelection.ddl", d / "Editor" / "PluginSelection.ddl");
       },
       std::nullopt, "Editor/PluginSelection.ddl", "Too many levels of symbolic links"},
      {"a dangling link at the selection",
       [](const fs::path& d) {
         fs::create_directories(d / "Editor");
         fs::create_symlink(d / "unmounted" / "PluginSelection.ddl", d / "Editor" / "PluginSelection.ddl");
       },
       std::nullopt, "Editor/PluginSelection.ddl", "No such file or directory"},
      {"a dangling link for the folder",
       [](const fs::path& d) { fs::create_directory_symlink(d / "unmounted" / "Editor", d / "Editor"); },
       std::nullopt, "Editor", "No such file or directory"},
      {"a dangling link for the runtime plugins",
       [](const fs::path& d) {
         fs::create_directory_symlink(d / "unmounted" / "RuntimeConfigs", d / "RuntimeConfigs");
       },
       std::nullopt, "RuntimeConfigs", "No such file or directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row number is one digit of the UUID's first group, which must have eight: row 0 gives
    // c0111111. The table must therefore stay within ten rows for the ids to remain well formed.
    const std::string id = "c" + std::to_string(n) + "111111-2222-4333-8444-555555555555";
    const TestProject p = w.project("linked-" + std::to_string(n++), id, "");
    // Clears the name so that a row can put a link there; creating a symlink fails when something
    // already has that name.
    fs::remove_all(p.dir / "RuntimeConfigs");
    c.make(p.dir);
    // No build is given, so a project without a legacy selection ends at EngineUnavailable, the
    // next state in the order. That result shows that the legacy check passed and found nothing.
    auto judged = project_dependencies::inspect(w.data(), manifest_of(p), {}, {}, {});
    if (c.state) {
      ASSERT_TRUE(judged) << judged.error().display();
      EXPECT_EQ(project_dependencies::state_text(judged->state), project_dependencies::state_text(*c.state));
      continue;
    }
    ASSERT_FALSE(judged) << project_dependencies::state_text(judged->state);
    EXPECT_EQ(judged.error().kind(), project::ProjectError::Kind::Io);
    // Only the project's folder is made canonical. The last part is appended unresolved, so the
    // message must name the link the user can repair, not the target it fails to reach.
    EXPECT_EQ(judged.error().display(), c.why + ": " + (fs::canonical(p.dir) / c.at).native());
  }
}

// A damaged document must not be taken for a state the user could act on, such as LockRequired.
// The manifest is read once, since only the requirements and the lock vary.
TEST(Readiness, UnreadableDocumentsAreErrorsNotStates) {
  PreparationWorld w;
  const TestProject p = w.project("one", "b1111111-2222-4333-8444-555555555555");
  const auto manifest = manifest_of(p);
  struct Case {
    std::string_view requirements;  // empty: the document is missing
    // None writes no lock file, whereas an empty string writes an empty one, which must be an
    // error and not count as a lock that is absent.
    std::optional<std::string_view> lock;
  };
  // In turn: requirements missing, requirements cut off after the brace, a lock of zero bytes, and
  // a lock that is valid JSON but has none of its fields.
  for (const Case& c : {Case{"", {}}, Case{"{", {}}, Case{kCoreRequirements, ""}, Case{kCoreRequirements, "{}"}}) {
    // Both files go first so that no row sees those of the row before. Removing a file that is not
    // there is not an error for fs::remove.
    fs::remove(p.requirements);
    fs::remove(p.lock);
    if (!c.requirements.empty()) write_file(p.requirements, c.requirements);
    if (c.lock) write_file(p.lock, *c.lock);
    // The build and its version fit the project, so the judgement does not stop at an engine state
    // before it gets to the lock.
    auto judged = project_dependencies::inspect(w.data(), manifest, w.binary_dir, "5.4.0", {});
    ASSERT_FALSE(judged) << c.requirements << " / " << c.lock.value_or("(no lock)");
    EXPECT_EQ(judged.error().kind(), project::ProjectError::Kind::PluginEnvironment);
  }
}

// A build fits when it has the project's major version and is not older: 1.5.0 serves 1.4.0, while
// 1.3.9 and 2.0.0 do not. A two-part project version and a build with a pre-release suffix are
// refused as well.
TEST(Readiness, VersionRule) {
  struct Case {
    std::string_view project, build;
    bool holds;
  };
  for (const Case& c : {Case{"1.4.0", "1.4.2", true}, Case{"1.4.0", "1.4.0", true}, Case{"1.4.0", "1.5.0", true},
                        Case{"1.4.0", "1.3.9", false}, Case{"1.4.0", "2.0.0", false}, Case{"1.4", "1.4.0", false},
                        Case{"1.4.0", "1.4.0-rc1", false}}) {
    project::ProjectManifest manifest;
    manifest.engine_version = std::string(c.project);
    ProjectDependencies dependencies;
    // A detail set beforehand shows that a passing check leaves it alone, while a failing one
    // replaces it with the mismatch message.
    dependencies.detail = "earlier";
    project_dependencies::check_engine_version(dependencies, manifest, c.build);
    if (c.holds) {
      EXPECT_EQ(dependencies.state, ReadinessState::Ready) << c.project << " " << c.build;
      EXPECT_EQ(dependencies.detail, "earlier");
    } else {
      EXPECT_EQ(dependencies.state, ReadinessState::IncompatibleEngine) << c.project << " " << c.build;
      EXPECT_EQ(dependencies.detail, "Project requires QEL " + std::string(c.project) +
                                         " and this build provides QEL " + std::string(c.build) + ".");
    }
  }
}

// Makes a registry entry in memory for the selection test. An empty tool list stands for a folder
// that could not be recognised as a build: the entry gets a diagnostic and no build, and the
// version is dropped.
engine::Installation installation(std::int64_t id, bool is_default, std::vector<engine::Tool> tools,
                                  std::optional<std::string> version) {
  engine::Installation i;
  i.id = id;
  i.binary_dir = "/builds/" + std::to_string(id);
  i.is_default = is_default;
  if (tools.empty()) {
    i.diagnostic = "Directory has no QEL Editor or Player executable";
  } else {
    i.build = engine::BuildCandidate{i.binary_dir, std::nullopt, std::move(version), std::nullopt, std::move(tools)};
  }
  return i;
}

// A wanted id settles the choice alone, even if that means none. Otherwise there are three passes,
// each taking the default first and then ascending ids: a fitting build with an editor, a fitting
// one with a player, then whichever has a build at all.
TEST(Readiness, SelectsTheInstallationToJudgeAgainst) {
  using engine::Tool;
  const auto editor = std::vector{Tool::Editor};
  const auto player = std::vector{Tool::Player};
  const auto none = std::vector<Tool>{};
  struct Case {
    std::string_view name;
    std::vector<engine::Installation> installations;
    std::optional<std::int64_t> wanted;
    std::string_view project_version;
    std::optional<std::int64_t> chosen;
  };
  // In "nothing fits" the order is 1, 2, 3: the default has no build, so 2 is taken although 3 is
  // listed before it. In "an unparsable project version" both builds would fit 1.4.0 and the
  // editor, 4, would win; the answer 2 shows that neither pass matched.
  const std::vector<Case> cases = {
      {"editor pass before player pass, even over the default",
       {installation(1, true, player, "1.4.0"), installation(2, false, editor, "1.4.1")}, {}, "1.4.0", 2},
      {"default first, then by id",
       {installation(1, false, editor, "1.4.0"), installation(5, true, editor, "1.4.0"),
        installation(3, false, editor, "1.4.0")},
       {}, "1.4.0", 5},
      {"player pass when no editor fits",
       {installation(1, true, editor, "1.3.0"), installation(2, false, player, "1.4.0")}, {}, "1.4.0", 2},
      {"a build without a version matches no pass",
       {installation(1, true, editor, std::nullopt), installation(2, false, player, "1.4.0")}, {}, "1.4.0", 2},
      {"nothing fits: the first with a build",
       {installation(1, true, none, {}), installation(3, false, editor, "2.0.0"),
        installation(2, false, player, "0.9.0")},
       {}, "1.4.0", 2},
      {"an unparsable project version fits nothing",
       {installation(2, false, player, "1.4.0"), installation(4, false, editor, "1.4.0")}, {}, "1.4", 2},
      {"the wanted one, whatever its version",
       {installation(1, true, editor, "1.4.0"), installation(2, false, player, "2.0.0")}, 2, "1.4.0", 2},
      {"a wanted id without a build is still the one",
       {installation(1, true, editor, "1.4.0"), installation(2, false, none, {})}, 2, "1.4.0", 2},
      {"a wanted id not registered: none, no fallback", {installation(1, true, editor, "1.4.0")}, 9, "1.4.0", {}},
      {"no builds at all", {installation(1, true, none, {})}, {}, "1.4.0", {}},
      {"nothing registered", {}, {}, "1.4.0", {}},
  };
  for (const Case& c : cases) {
    auto chosen = project_dependencies::select_readiness_engine(c.installations, c.wanted, c.project_version);
    // Reduced to an optional id so that "none chosen" compares like any other answer.
    EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen) << c.name;
  }
}

// Follows one registry through successive changes, so the order of the steps matters: later
// expectations rely on the builds, the default, the pin and the lock made before them.
TEST(Readiness, ApplicationJudgesTheChosenRegisteredInstallation) {
  PreparationWorld w;
  const TestProject plain = w.project("plain", "c1111111-2222-4333-8444-555555555555", "");
  const TestProject locked = w.project("locked", "c2111111-2222-4333-8444-555555555555");

  // Only the archive-less build, which cannot be inspected: nothing is chosen, unless
  // it is asked for, and then its diagnostic explains why no engine is available.
  auto judged = project_dependencies::project_dependencies(*w.app, plain.id, std::nullopt);
  ASSERT_TRUE(judged) << judged.error().display();
  EXPECT_EQ(judged->state, ReadinessState::EngineUnavailable);
  EXPECT_EQ(judged->installation_id, std::nullopt);
  EXPECT_EQ(judged->detail, std::nullopt);
  // The expected detail is taken from the registry's own listing, so the test does not depend on
  // the diagnostic's wording.
  auto listed = w.app->engines()->list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE((*listed)[0].diagnostic);
  judged = project_dependencies::project_dependencies(*w.app, plain.id, w.installation);
  ASSERT_TRUE(judged) << judged.error().display();
  EXPECT_EQ(judged->state, ReadinessState::EngineUnavailable);
  EXPECT_EQ(judged->installation_id, w.installation);
  EXPECT_EQ(judged->detail, (*listed)[0].diagnostic);

  const std::int64_t player = w.add_build("player", {engine::Tool::Player}, "5.4.0");
  const std::int64_t editor = w.add_build("editor", {engine::Tool::Editor, engine::Tool::Player}, "5.4.3");
  // The player build is the default and fits too, yet the editor must be chosen, as the editor
  // pass comes first. The project has no lock so far, hence LockRequired.
  ASSERT_TRUE(storage::installations::set_default_installation(w.app->store(), player));
  judged = project_dependencies::project_dependencies(*w.app, locked.id, std::nullopt);
  ASSERT_TRUE(judged) << judged.error().display();
  EXPECT_EQ(judged->installation_id, editor);
  EXPECT_EQ(judged->state, ReadinessState::LockRequired);
  ASSERT_EQ(judged->requirements.size(), 1u);

  // A pin is the wanted installation; an id given beats it; an unknown id has no fallback.
  ASSERT_TRUE(storage::projects::pin_project(w.app->store(), locked.id, player));
  // The pin stays in place for the rest of the test, which is why the later calls name the editor
  // explicitly.
  EXPECT_EQ(project_dependencies::project_dependencies(*w.app, locked.id, std::nullopt)->installation_id, player);
  EXPECT_EQ(project_dependencies::project_dependencies(*w.app, locked.id, editor)->installation_id, editor);
  // Neither the pin nor the default steps in for an unknown id. The result is a state without an
  // installation, not an error.
  judged = project_dependencies::project_dependencies(*w.app, locked.id, 999);
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->installation_id, std::nullopt);
  EXPECT_EQ(judged->state, ReadinessState::EngineUnavailable);
  EXPECT_EQ(judged->detail, std::nullopt);

  // Prepared: ready, with the index a launch hands to the engine, in the result's JSON.
  {
    auto provider = w.open("repo-1");
    // Prepared for the editor's build by id, the same one judged below; a resolution serves only
    // the build it was made for.
    auto prepared = w.prepare(locked, PackageOperation::Resolve, &provider, editor);
    ASSERT_TRUE(prepared) << prepared.error().display();
  }
  judged = project_dependencies::project_dependencies(*w.app, locked.id, editor);
  ASSERT_TRUE(judged) << judged.error().display();
  EXPECT_EQ(judged->state, ReadinessState::Ready);
  ASSERT_TRUE(judged->index);
  auto json = judged->to_json();
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with(R"({"installation_id":)" + std::to_string(editor) +
                                R"(,"state":"ready","detail":null,"requirements":[{"plugin":"acme.store.core",)"))
      << *json;
  // Each search starts where the last key was found, so the keys must appear in this order and not
  // merely be present.
  std::size_t at = 0;
  for (std::string_view key : {R"("resolved":[{"id":"acme.store.core")", R"("artifacts":[{"plugin":"acme.store.core")",
                               R"("index":")"}) {
    const std::size_t found = json->find(key, at);
    EXPECT_NE(found, std::string::npos) << key << " in " << *json;
    at = found;
  }
  // The index is the last member, and its path is expected in the JSON exactly as it is, without
  // escapes.
  EXPECT_TRUE(json->ends_with("\"" + judged->index->string() + "\"}")) << *json;

  // The registered identity must be the manifest's.
  write_file(plain.manifest, manifest_text("c3111111-2222-4333-8444-555555555555", "5, 4, 0", false));
  judged = project_dependencies::project_dependencies(*w.app, plain.id, std::nullopt);
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().project_error()->kind(), project::ProjectError::Kind::Invalid);
  EXPECT_EQ(judged.error().display(), "Project UUID changed.");
  // An id that was never registered fails at the lookup, so its kind is Storage rather than the
  // Invalid of a changed manifest.
  EXPECT_EQ(project_dependencies::project_dependencies(*w.app, "c4111111-2222-4333-8444-555555555555", std::nullopt)
                .error()
                .project_error()
                ->kind(),
            project::ProjectError::Kind::Storage);
}

// Every entry below `dir`, folders included, with its modification time.
std::map<fs::path, std::int64_t> tree(const fs::path& dir) {
  // Two such maps are equal only if no entry was added, removed or given a new time. Folders are
  // included because creating or deleting a file inside one changes the folder's own time, even if
  // the file is gone again by the second look.
  std::map<fs::path, std::int64_t> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) found[entry.path()] = mtime(entry.path());
  return found;
}

// Judging readiness only reads: it answers while another package operation holds the
// project, and leaves the project and the data folder as they were.
TEST(Readiness, TakesNoLeaseAndWritesNothing) {
  PreparationWorld w;
  const TestProject p = w.project("locked", "c5111111-2222-4333-8444-555555555555");
  const std::int64_t editor = w.add_build("editor", {engine::Tool::Editor, engine::Tool::Player}, "5.4.3");
  {
    auto provider = w.open("repo-1");
    auto prepared = w.prepare(p, PackageOperation::Resolve, &provider, editor);
    ASSERT_TRUE(prepared) << prepared.error().display();
  }
  // Held until the test ends, so both judgements below run while the project is leased. If judging
  // took the lease itself, it would meet this one.
  auto lease = project_packages::project_lease(w.data(), manifest_of(p));
  ASSERT_TRUE(lease) << lease.error().display();
  // Taken after preparing and leasing, so that whatever those two write is already in the
  // snapshots and a difference can only come from judging.
  const auto project = tree(p.dir);
  const auto data = tree(w.data());
  // Once with the id given and once with the installation selected from the registry, where the
  // only build with an editor is chosen. Both ways must be free of writes.
  for (std::optional<std::int64_t> wanted : {std::optional<std::int64_t>(editor), std::optional<std::int64_t>()}) {
    auto judged = project_dependencies::project_dependencies(*w.app, p.id, wanted);
    ASSERT_TRUE(judged) << judged.error().display();
    EXPECT_EQ(judged->state, ReadinessState::Ready);
    EXPECT_EQ(judged->installation_id, editor);
  }
  EXPECT_EQ(tree(p.dir), project);
  EXPECT_EQ(tree(w.data()), data);
}

}  // namespace
}  // namespace qel::core::testing
