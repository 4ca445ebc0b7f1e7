/*
 * Runs the project manager against a real SQLite store and an engine manager, all placed in a
 * temporary folder made for each test. Projects are folders holding a manifest, and builds are
 * fake trees registered through the engine manager. The tests change files or rows between a
 * registration and a later call, then compare the returned value, the exact error text and the
 * stored row. Import therefore comes first wherever a test needs a row, and the disk is altered
 * afterwards. Covered are listing, import, relocation, launching, moving pins to another engine
 * version and discovery.
 */
#include "qel/core/project_manager/manager.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_build.hpp"
#include "manifest_fixture.hpp"
#include "qel/core/base/logging.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"
#include "support.hpp"

namespace qel::core::project {
namespace {

namespace fs = std::filesystem;
using distribution::testing::TempDir;
using distribution::testing::write_file;
using engine::Tool;
using engine::test::make_build;
using engine::test::make_sdk_root;
using testing::manifest_text;

// Full text expected when a project id has no row. Relocate and open are both compared against it
// with equality, so a change in the storage wording breaks both tests.
constexpr const char* row_not_found =
    "database operation failed: no rows returned by a query that expected to return at least one "
    "row";

// Maps a small number to a repeatable UUID by printing it as the last twelve hex digits: 1 ends in
// 000000000001 and 10 in 00000000000a. The fixed part is 24 characters, so with the 12 digits and
// the terminating null the buffer needs exactly 37.
std::string uuid_for(int n) {
  char buffer[37];
  std::snprintf(buffer, sizeof buffer, "0f8fad5b-d9cb-469f-a165-%012x", n);
  return buffer;
}

using distribution::testing::display;

// Gives each test its own database, engine manager and project manager. The two managers work on
// the same store that the tests query directly, so a row written by one is seen by the others. The
// objects are optionals because they can be built only once the data folder exists and the store
// has opened.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the data folder as well as the logs folder inside it, so it has to run before the
    // database file is opened there.
    fs::create_directories(data() / "logs");
    auto store = storage::Store::open(data() / "launcher.sqlite3");
    ASSERT_TRUE(store) << store.error().display();
    store_ = *store;
    engines_.emplace(*store_, data() / "logs", data());
    manager_.emplace(*engines_, data(), *store_);
  }

  fs::path data() const { return tmp_.path() / "data"; }
  // Valid only after SetUp has filled the optional. A fatal assertion in SetUp keeps the test body
  // from running, so the tests can dereference it without a check.
  ProjectManager& manager() { return *manager_; }
  const storage::Store& store() const { return *store_; }

  // A project folder with its manifest; returns the canonical manifest path.
  std::string make_project(const std::string& folder, int n, std::string_view name = "Demo",
                           std::string_view engine = "1, 4, 0") {
    const fs::path dir = tmp_.path() / "projects" / folder;
    fs::create_directories(dir);
    std::string text = manifest_text("", uuid_for(n), name);
    // Swaps the version inside the fixture's manifest text; 7 is the length of "1, 4, 0". With
    // engine "1, 2, 0" the project then asks for 1.2.0. The fixture text must contain that exact
    // spelling, because replace throws when find returns npos.
    text.replace(text.find("1, 4, 0"), 7, engine);
    write_file(dir / "qelProject", text);
    // Canonical needs an existing file, so it follows the write. Tests compare this string with
    // the stored manifest path, and a link in the temporary folder's own path would otherwise make
    // the two differ.
    return fs::canonical(dir / "qelProject").native();
  }

  // An external build of `version` (none: no source root) offering `tools`.
  std::int64_t register_build(const std::string& name, std::optional<std::string> version,
                              std::initializer_list<Tool> tools = {Tool::Editor, Tool::Player}) {
    // The binaries go in Bin, one level below the root that receives the source tree. Leaving out
    // the source tree is what makes the version unknown to the launch checks.
    const fs::path root = tmp_.path() / "builds" / name;
    if (version) make_sdk_root(root, *version);
    make_build(root / "Bin", tools);
    auto registered = engines_->register_build(root / "Bin");
    EXPECT_TRUE(registered) << registered.error().display();
    // The id is read back from the last listed row, so the helper relies on the newest
    // registration being listed last.
    auto all = storage::installations::list(*store_);
    return all->back().id;
  }

  // Members are destroyed in reverse order, so the managers go before the store and the store
  // before the folder holding its database. Keep the folder first.
  TempDir tmp_;
  std::optional<storage::Store> store_;
  std::optional<engine::EngineManager> engines_;
  std::optional<ProjectManager> manager_;
};

// One row stays intact, one loses its manifest and one has its manifest replaced by another
// project's. The listing as a whole must still succeed, with the trouble reported on the entry
// concerned.
TEST_F(ManagerTest, ListReportsBrokenManifestsWithoutFailing) {
  const std::string good = make_project("good", 1, "Good");
  const std::string gone = make_project("gone", 2, "Gone");
  const std::string swapped = make_project("swapped", 3, "Swapped");
  for (const auto& p : {good, gone, swapped}) ASSERT_TRUE(manager().import(p)) << p;
  fs::remove(gone);
  // The row was stored under number 3 and the file now carries number 9, so the manifest is
  // readable but belongs to a different project.
  write_file(swapped, manifest_text("", uuid_for(9)));

  const auto entries = manager().list();
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  ASSERT_EQ(entries->size(), 3u);
  for (const ProjectEntry& e : *entries) {
    // Comparing the two flags for inequality demands exactly one of them: an entry has either a
    // manifest or a diagnostic, never both or neither.
    EXPECT_NE(e.manifest.has_value(), e.diagnostic.has_value());
    if (e.record.name == "Good") {
      EXPECT_EQ(e.manifest->manifest_path, good);
    } else if (e.record.name == "Gone") {
      EXPECT_EQ(e.diagnostic, "No such file or directory: " + gone);
    } else {
      EXPECT_EQ(e.diagnostic, "Manifest UUID changed");
    }
  }
  // The ordered JSON type keeps keys as they were written; the default one would sort them and
  // hide a change of field order. The prefix check leaves out the last UUID digit, so it doesn't
  // matter which of the three projects is listed first.
  const auto json = nlohmann::ordered_json::parse(base::record::compact((*entries)[0]));
  EXPECT_TRUE(json.dump().starts_with(R"({"id":"0f8fad5b-d9cb-469f-a165-00000000000)")) << json.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "manifest_path", "name", "engine_version",
                                            "installation_id", "favorite", "last_launched",
                                            "manifest", "diagnostic"}));
}

// The UUID identifies the row. Importing it again from the same path refreshes the name, while the
// same UUID at a different path is refused and leaves the row alone.
TEST_F(ManagerTest, ImportRefreshesOneRowAndRefusesACopyElsewhere) {
  const std::string path = make_project("p", 1, "First");
  // Import takes the project folder here and the manifest file further down; both must lead to the
  // same stored path.
  ASSERT_TRUE(manager().import(fs::path(path).parent_path()));
  // Set between the two imports, so that the later check shows a refresh keeps the user's flag and
  // doesn't replace the whole row.
  ASSERT_TRUE(storage::projects::favorite_project(store(), uuid_for(1), true));
  write_file(path, manifest_text("", uuid_for(1), "Renamed"));
  ASSERT_TRUE(manager().import(path));
  auto rows = storage::projects::list(store());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "Renamed");
  EXPECT_EQ((*rows)[0].manifest_path, path);
  EXPECT_TRUE((*rows)[0].favorite);

  const std::string copy = make_project("copy", 1, "Copy");
  const auto refused = manager().import(copy);
  EXPECT_EQ(display(refused),
            "Project UUID already registered at another path; use Relocate if it was moved");
  EXPECT_EQ(storage::projects::list(store())->at(0).manifest_path, path);

  fs::create_directories(tmp_.path() / "projects" / "bad");
  // A manifest that fails to parse must add no row, hence the count is still 1 afterwards.
  write_file(tmp_.path() / "projects" / "bad" / "qelProject", "Project { }");
  EXPECT_EQ(display(manager().import(tmp_.path() / "projects" / "bad")), "Missing FormatVersion");
  EXPECT_EQ(storage::projects::list(store())->size(), 1u);
}

// Walks through the refusals in turn, changing the disk just enough to reach the next one, and
// ends with a relocation that succeeds.
TEST_F(ManagerTest, RelocateChecksTheOldAndTheNewManifest) {
  const std::string old_path = make_project("old", 1, "Old");
  ASSERT_TRUE(manager().import(old_path));
  // Both folders now hold UUID number 1. While the old manifest is still there, the new one counts
  // as a duplicate and not as a move.
  const std::string new_path = make_project("new", 1, "New");
  EXPECT_EQ(display(manager().relocate(uuid_for(1), new_path)),
            "Original manifest still exists; refusing to replace it with a duplicate");
  // With the original gone, the next refusal can come only from the new manifest, which carries
  // number 2 where the row has number 1.
  fs::remove_all(fs::path(old_path).parent_path());
  const std::string other = make_project("other", 2);
  EXPECT_EQ(display(manager().relocate(uuid_for(1), other)),
            "Relocated project UUID does not match");
  EXPECT_EQ(storage::projects::get(store(), uuid_for(1))->manifest_path, old_path);
  EXPECT_EQ(display(manager().relocate(uuid_for(7), new_path)), row_not_found);

  // The target is given as a folder. Success must store the canonical manifest path and also take
  // the name from the new manifest, here "New" in place of "Old".
  ASSERT_TRUE(manager().relocate(uuid_for(1), fs::path(new_path).parent_path()));
  const auto row = storage::projects::get(store(), uuid_for(1));
  EXPECT_EQ(row->manifest_path, new_path);
  EXPECT_EQ(row->name, "New");
}

// A folder on the old path that became a file holds no manifest: the registration
// moves as it would had the folder gone, keeping what the user set on it.
TEST_F(ManagerTest, RelocateFromAFolderThatBecameAFileKeepsPinAndFavourite) {
  const std::string old_path = make_project("old", 1, "Old");
  ASSERT_TRUE(manager().import(old_path));
  const std::int64_t build = register_build("pinned", "1.4.2");
  ASSERT_TRUE(storage::projects::pin_project(store(), uuid_for(1), build));
  ASSERT_TRUE(storage::projects::favorite_project(store(), uuid_for(1), true));
  const fs::path old_folder = fs::path(old_path).parent_path();
  fs::remove_all(old_folder);
  // Looking up the old manifest now fails because a parent is not a directory, which is a
  // different system error from a missing file. Relocation has to treat both as the original being
  // gone.
  write_file(old_folder, "a file where the project folder was");
  const std::string new_path = make_project("new", 1, "New");

  const auto moved = manager().relocate(uuid_for(1), new_path);
  ASSERT_TRUE(moved) << display(moved);
  const auto row = storage::projects::get(store(), uuid_for(1));
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->manifest_path, new_path);
  EXPECT_EQ(row->installation_id, build);
  EXPECT_TRUE(row->favorite);
}

// The id has no row, so getting the message about tools shows that the tool is checked before the
// database is read. The same id with Editor passes that check and fails on the row.
TEST_F(ManagerTest, OpenRefusesOtherToolsBeforeReadingAnything) {
  for (Tool tool : {Tool::Inspector, Tool::Mcp, Tool::Fileserve})
    EXPECT_EQ(display(manager().open("not-registered", std::nullopt, tool, true)),
              "Project launch supports Editor or Player");
  EXPECT_EQ(display(manager().open("not-registered", std::nullopt, Tool::Editor, true)),
            row_not_found);
}

// The project asks for 1.4.0. Versions 1.5.0, 1.4.2 and 1.4.0 are accepted, 1.3.9 is too old and
// 2.0.0 has another major version. The table is run before any pin exists, so a case without an
// installation falls to the default build.
TEST_F(ManagerTest, OpenChoosesAndChecksTheInstallation) {
  const std::string path = make_project("p", 1, "Demo", "1, 4, 0");
  ASSERT_TRUE(manager().import(path));
  const std::int64_t first = register_build("first", "1.5.0");      // default
  const std::int64_t second = register_build("second", "1.4.2");
  const std::int64_t unknown = register_build("unknown", std::nullopt);
  const std::int64_t major = register_build("major", "2.0.0");
  const std::int64_t older = register_build("older", "1.3.9");
  const std::int64_t editor_only = register_build("editor-only", "1.4.0", {Tool::Editor});
  const std::int64_t vanished = register_build("vanished", "1.4.0");
  // Removed after registration, so the row remains while its files are gone. This gives
  // "unavailable", as opposed to id 9999, which has no row and gives "not registered".
  fs::remove_all(tmp_.path() / "builds" / "vanished");
  const std::string id = uuid_for(1);

  // Reduces a result to one string, the chosen installation id or the error text, so that a table
  // row can state either outcome in the same field.
  auto launched = [&](std::optional<std::int64_t> installation, Tool tool, bool allow) {
    const auto r = manager().open(id, installation, tool, allow);
    return r ? std::to_string(r->installation_id) : r.error().display();
  };
  const std::string unknown_text = "Engine version is unknown; explicitly acknowledge before launching";
  const std::string incompatible = "Selected engine source version is incompatible with this project";
  struct Case {
    std::optional<std::int64_t> installation;
    Tool tool;
    // Acknowledges an unknown version and nothing else: with it set, the unknown build launches,
    // but 1.3.9 and 2.0.0 are still refused.
    bool allow;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Tool::Editor, false, std::to_string(first)},
      {std::nullopt, Tool::Player, true, std::to_string(first)},
      {second, Tool::Player, false, std::to_string(second)},
      {unknown, Tool::Editor, false, unknown_text},
      {unknown, Tool::Editor, true, std::to_string(unknown)},
      {major, Tool::Editor, true, incompatible},
      {older, Tool::Editor, true, incompatible},
      {editor_only, Tool::Player, true, "Selected installation does not provide the requested tool"},
      {editor_only, Tool::Editor, false, std::to_string(editor_only)},
      {vanished, Tool::Editor, true, "Selected installation is unavailable"},
      {9999, Tool::Editor, true, "Selected installation is not registered"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(launched(c.installation, c.tool, c.allow), c.want)
        << (c.installation ? *c.installation : -1) << " allow=" << c.allow;

  // The default goes first, whatever its id.
  ASSERT_TRUE(storage::installations::set_default_installation(store(), second));
  // The first build, 1.5.0, is still compatible, so the change of result comes from the new
  // default alone.
  EXPECT_EQ(launched(std::nullopt, Tool::Editor, false), std::to_string(second));

  // The pin is used when no installation is given, with the same checks.
  ASSERT_TRUE(storage::projects::pin_project(store(), id, unknown));
  // The pin takes precedence over the default, which would have launched. A pinned build of
  // unknown version still needs the acknowledgement.
  EXPECT_EQ(launched(std::nullopt, Tool::Editor, false), unknown_text);
  EXPECT_EQ(launched(std::nullopt, Tool::Editor, true), std::to_string(unknown));
  // An explicit installation overrides the pin for this launch, and the next check shows that the
  // stored pin is not changed by it.
  EXPECT_EQ(launched(first, Tool::Editor, false), std::to_string(first));
  EXPECT_EQ(storage::projects::get(store(), id)->installation_id, unknown);

  const auto row = storage::projects::get(store(), id);
  EXPECT_TRUE(row->last_launched.has_value());
}

// Automatic choice never settles for the unknown build, even with the acknowledgement passed as
// true; the caller has to name it. The refused launch must also leave the launch time empty.
TEST_F(ManagerTest, OpenWithoutAMatchingBuildNeedsAnExplicitChoice) {
  ASSERT_TRUE(manager().import(make_project("p", 1, "Demo", "1, 4, 0")));
  register_build("unknown", std::nullopt);
  register_build("major", "2.0.0");
  const auto r = manager().open(uuid_for(1), std::nullopt, Tool::Editor, true);
  EXPECT_EQ(display(r),
            "No compatible build with known source version; explicitly select an installation to "
            "use an unknown version");
  EXPECT_FALSE(storage::projects::get(store(), uuid_for(1))->last_launched.has_value());
}

TEST_F(ManagerTest, OpenRefusesAManifestThatChanged) {
  const std::string path = make_project("p", 1);
  ASSERT_TRUE(manager().import(path));
  register_build("first", "1.5.0");
  // The manifest is replaced after import while a compatible build is available, so the refusal
  // shows that open reads the file again and compares it with the row.
  write_file(path, manifest_text("", uuid_for(2)));
  EXPECT_EQ(display(manager().open(uuid_for(1), std::nullopt, Tool::Editor, false)),
            "Manifest UUID changed");
}

// The process has started; a database that cannot record the time only logs.
TEST_F(ManagerTest, OpenSucceedsWhenTheLaunchTimeCannotBeRecorded) {
  ASSERT_TRUE(manager().import(make_project("p", 1)));
  const std::int64_t build = register_build("first", "1.5.0");
  logging::Options options;
  options.directory = tmp_.path() / "log-output";
  fs::create_directories(options.directory);
  // Logging has to be running before the launch, since the warning in the log is the sole sign
  // that recording the time failed.
  auto guard = logging::start(options);
  ASSERT_TRUE(guard.has_value()) << guard.error().display();

  // Another connection holds the write lock past the store's busy timeout.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data() / "launcher.sqlite3").c_str(), &db), SQLITE_OK);
  // An immediate transaction takes the write lock at once but still lets other connections read.
  // Open can therefore look up the project and the build, and fails only when it writes the launch
  // time.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto r = manager().open(uuid_for(1), std::nullopt, Tool::Editor, false);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  // Called for its log line as well as its result: the count of 1 and the success outcome are
  // looked for in the log below.
  ASSERT_TRUE(manager().list().has_value());
  sqlite3_close(db);
  // Assigning an error destroys the guard held in the variable, so this has to come before the log
  // files are read.
  guard = std::unexpected(logging::LoggingError{"stopped"});  // flushes the writer

  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->installation_id, build);
  // Joins the content of all files in the folder, so the test doesn't depend on how the log files
  // are named or split.
  std::string written;
  for (const auto& file : fs::directory_iterator(options.directory))
    written += distribution::testing::read_file(file.path());
  EXPECT_NE(written.find("WARN"), std::string::npos) << written;
  EXPECT_NE(written.find("could not record successful project process spawn error=database "
                         "operation failed"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("project registry listed operation=project_list project_count=1 "
                         "database_us="),
            std::string::npos);
  EXPECT_NE(written.find("outcome=success"), std::string::npos);
  // The launch counted as a success, yet the row has no time: the failed write is dropped and not
  // repeated once the lock is gone.
  EXPECT_FALSE(storage::projects::get(store(), uuid_for(1))->last_launched.has_value());
}

// Project A asks for 1.4.0 and B for 1.2.0, so 1.5.0 suits both and the records come back
// unchanged. One record that fails its check fails the whole call.
TEST_F(ManagerTest, MigratePinsChecksEveryRecord) {
  const std::string a = make_project("a", 1, "A", "1, 4, 0");
  const std::string b = make_project("b", 2, "B", "1, 2, 0");
  ASSERT_TRUE(manager().import(a));
  ASSERT_TRUE(manager().import(b));
  auto rows = *storage::projects::list(store());
  const auto moved = manager().migrate_pins("1.5.0", rows);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(*moved, rows);

  // Version 1.3.0 is enough for B but too old for A, so A is named whichever row comes first.
  EXPECT_EQ(display(manager().migrate_pins("1.3.0", rows)),
            "Project " + uuid_for(1) + " changed or is incompatible with the destination");
  // Version 2.0.0 suits neither project, so the error names the first record passed in: checking
  // follows the order of the rows and stops at the first failure.
  EXPECT_EQ(display(manager().migrate_pins("2.0.0", rows)),
            "Project " + rows[0].id + " changed or is incompatible with the destination");

  // The same UUID behind a link: the canonical path differs from the stored one.
  auto linked = rows;
  fs::create_directory_symlink(fs::path(a).parent_path(), tmp_.path() / "alias");
  // Only the path in the record is altered; UUID, file and version still fit. The refusal
  // therefore comes from comparing the canonical path with the recorded one.
  for (auto& r : linked)
    if (r.id == uuid_for(1)) r.manifest_path = (tmp_.path() / "alias" / "qelProject").native();
  EXPECT_EQ(display(manager().migrate_pins("1.5.0", linked)),
            "Project " + uuid_for(1) + " changed or is incompatible with the destination");

  // A project folder removed meanwhile is named by its manifest.
  fs::remove(b);
  EXPECT_EQ(display(manager().migrate_pins("1.5.0", rows)), "No such file or directory: " + b);
}

// Discovery finds a project two folders below the given root and reports it, but the table of
// registered projects must stay empty.
TEST_F(ManagerTest, DiscoverRegistersNothing) {
  make_project("x/one", 1);
  const auto d = manager().discover(tmp_.path() / "projects");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->projects.size(), 1u);
  EXPECT_TRUE(storage::projects::list(store())->empty());
}

}  // namespace
}  // namespace qel::core::project
