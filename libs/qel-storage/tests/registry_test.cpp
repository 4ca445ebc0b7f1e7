// Settings, installations and projects on a real database file.
#include <functional>

#include "fixture.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"
#include "qel/storage/settings.hpp"

namespace qel::storage::test {
namespace {

using SettingsRow = StoreTest;

// Opening the store already creates the settings row, so the reads succeed before anything has
// been set.
TEST_F(SettingsRow, ANewDatabaseHasTheSystemThemeAndNoSavedRepository) {
  EXPECT_EQ(ok(settings::get(store_)).theme, Theme::System);
  EXPECT_EQ(ok(settings::distribution_preferences(store_)), std::nullopt);
  ok(settings::check(store_));
}

TEST_F(SettingsRow, ThemeAndPreferencesRoundTrip) {
  ok(settings::set_theme(store_, Theme::Dark));
  ok(settings::set_theme(store_, Theme::Dark));  // the same value still changes one row
  EXPECT_EQ(ok(settings::get(store_)).theme, Theme::Dark);
  EXPECT_EQ(raw().text("SELECT theme FROM settings"), "dark");

  ok(settings::set_distribution_preferences(store_, R"({"source":"x"})"));
  EXPECT_EQ(ok(settings::distribution_preferences(store_)), R"({"source":"x"})");
  // An absent value and an empty string both end up as SQL NULL. Each pass first stores {}, so the
  // NULL found afterwards must come from the second write and not from an earlier pass.
  for (const auto& empty : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ok(settings::set_distribution_preferences(store_, R"({})"));
    ok(settings::set_distribution_preferences(store_, empty));
    EXPECT_EQ(raw().text("SELECT distribution_preferences FROM settings"), "NULL");
    EXPECT_EQ(ok(settings::distribution_preferences(store_)), std::nullopt);
  }
}

TEST_F(SettingsRow, AHandEditedThemeIsInvalidUntilOverwritten) {
  {
    Raw raw = this->raw();
    raw.exec("PRAGMA ignore_check_constraints = ON");
    raw.exec("UPDATE settings SET theme = 'purple'");
  }
  // The stored text is validated when it is read, and the error repeats the offending value. Both
  // get and check go through that validation.
  EXPECT_EQ(failure(settings::get(store_)), "invalid persisted theme: purple");
  EXPECT_EQ(failure(settings::check(store_)), "invalid persisted theme: purple");
  EXPECT_EQ(settings::get(store_).error().kind(), StorageError::Kind::InvalidTheme);
  // The failed reads do not repair the row: the bad text stays until set_theme replaces it.
  EXPECT_EQ(raw().text("SELECT theme FROM settings"), "purple");
  ok(settings::set_theme(store_, Theme::Light));
  EXPECT_EQ(ok(settings::get(store_)).theme, Theme::Light);
}

TEST_F(SettingsRow, AMissingRowIsTheRowNotFoundErrorForEveryFunction) {
  // The settings table is expected to hold one row. Without it an update changes zero rows, which
  // the setters must report as an error instead of a silent success.
  raw().exec("DELETE FROM settings");
  EXPECT_EQ(failure(settings::get(store_)), kRowNotFound);
  EXPECT_EQ(failure(settings::check(store_)), kRowNotFound);
  EXPECT_EQ(failure(settings::set_theme(store_, Theme::Dark)), kRowNotFound);
  EXPECT_EQ(failure(settings::distribution_preferences(store_)), kRowNotFound);
  EXPECT_EQ(failure(settings::set_distribution_preferences(store_, "{}")), kRowNotFound);
}

// parse_theme matches the stored lower-case text exactly and returns no value for anything else.
// The debug form is separate and capitalised, so it cannot be fed back to parse_theme.
TEST(Theme, TextsAreCaseSensitive) {
  EXPECT_EQ(parse_theme("dark"), Theme::Dark);
  EXPECT_EQ(parse_theme("Dark"), std::nullopt);
  EXPECT_EQ(to_text(Theme::Light), "light");
  EXPECT_EQ(debug_text(Theme::System), "System");
}

using Installations = StoreTest;

// The expected records take their ids from the returned values, so the test does not depend on
// which numbers the database gives out. The list is expected in order of registration.
TEST_F(Installations, TheFirstRegistrationIsTheDefault) {
  const auto a = ok(installations::register_installation(store_, "/a/bin", std::nullopt));
  const auto b = ok(installations::register_installation(store_, "/b/bin", "/b"));
  EXPECT_EQ(a, (InstallationRecord{a.id, "/a/bin", std::nullopt, true}));
  EXPECT_EQ(b, (InstallationRecord{b.id, "/b/bin", "/b", false}));
  EXPECT_EQ(ok(installations::list(store_)), (std::vector<InstallationRecord>{a, b}));
  EXPECT_EQ(ok(installations::get(store_, b.id)), b);
  EXPECT_EQ(failure(installations::get(store_, 999)), kRowNotFound);
}

// The binary directory identifies an installation, so registering it again returns the existing id
// and default flag instead of adding a row.
TEST_F(Installations, RegisteringAgainChangesOnlyAGivenSourceRoot) {
  const auto a = ok(installations::register_installation(store_, "/a/bin", "/a"));
  ok(installations::register_installation(store_, "/b/bin", std::nullopt));
  // No source root means "leave it as it is": the stored /a survives, where overwriting it with
  // null would lose it.
  EXPECT_EQ(ok(installations::register_installation(store_, "/a/bin", std::nullopt)), a);
  // Copying the first record and changing one field makes the comparison cover the id and the
  // default flag too.
  auto replaced = a;
  replaced.sdk_root = "/elsewhere";
  EXPECT_EQ(ok(installations::register_installation(store_, "/a/bin", "/elsewhere")), replaced);
  EXPECT_EQ(ok(installations::list(store_)).size(), 2u);
}

TEST_F(Installations, ChangingTheDefault) {
  const auto a = ok(installations::register_installation(store_, "/a/bin", std::nullopt));
  const auto b = ok(installations::register_installation(store_, "/b/bin", std::nullopt));
  // Moving the default takes two changes, clearing the old mark and setting the new one, since a
  // unique constraint on is_default allows one marked row.
  ok(installations::set_default_installation(store_, b.id));
  EXPECT_FALSE(ok(installations::get(store_, a.id)).is_default);
  EXPECT_TRUE(ok(installations::get(store_, b.id)).is_default);
  // Choosing the installation that is already the default succeeds and must not leave the table
  // without one.
  ok(installations::set_default_installation(store_, b.id));
  // An unknown id rolls back the clearing step: the old default stays.
  EXPECT_EQ(failure(installations::set_default_installation(store_, 999)), kRowNotFound);
  EXPECT_TRUE(ok(installations::get(store_, b.id)).is_default);
}

TEST_F(Installations, UnregisteringElectsTheLowestRemainingId) {
  const auto a = ok(installations::register_installation(store_, "/a/bin", std::nullopt));
  const auto b = ok(installations::register_installation(store_, "/b/bin", std::nullopt));
  const auto c = ok(installations::register_installation(store_, "/c/bin", std::nullopt));
  // The default is moved to the highest id first, so that removing it later has two possible
  // outcomes to tell apart: staying without a default or electing another.
  ok(installations::set_default_installation(store_, c.id));
  ok(installations::unregister_installation(store_, b.id));
  EXPECT_TRUE(ok(installations::get(store_, c.id)).is_default);  // a default remains: no election
  // With b already gone, a is the lowest remaining id and takes over the mark that c held.
  ok(installations::unregister_installation(store_, c.id));
  EXPECT_TRUE(ok(installations::get(store_, a.id)).is_default);
  EXPECT_EQ(failure(installations::unregister_installation(store_, c.id)), kRowNotFound);
  // Removing the last installation leaves nobody to elect, and the call must still succeed.
  ok(installations::unregister_installation(store_, a.id));
  EXPECT_TRUE(ok(installations::list(store_)).empty());
  // Ids are never reused.
  EXPECT_GT(ok(installations::register_installation(store_, "/d/bin", std::nullopt)).id, c.id);
}

TEST_F(Installations, ManagedInsertionAndOwnership) {
  const auto external = ok(installations::register_installation(store_, "/ext/bin", std::nullopt));
  // insert_managed works inside a transaction that the caller opens and commits, so it can be
  // combined with other writes that must stand or fall with it.
  auto tx = ok(store_.begin());
  const auto managed = ok(installations::insert_managed(tx, "/m/bin", "/m", "uuid-1", "r1", "d1"));
  ok(tx.commit());
  // The external installation was there first and keeps the default, so the managed one comes back
  // unmarked.
  EXPECT_EQ(managed, (InstallationRecord{managed.id, "/m/bin", "/m", false}));
  EXPECT_EQ(ok(installations::list_with_ownership(store_)),
            (std::vector<std::pair<InstallationRecord, bool>>{{external, false}, {managed, true}}));
  // The ownership details live in a second table keyed by the registry id. They are read directly
  // because the returned InstallationRecord does not carry the uuid, the release or its digest.
  EXPECT_EQ(raw().text("SELECT installation_uuid || ',' || release_id || ',' || release_sha256 || "
                       "',' || root_path"
                       " FROM managed_installations WHERE registry_id = " +
                       std::to_string(managed.id)),
            "uuid-1,r1,d1,/m");

  // Each case repeats one taken value and keeps the others new, so the constraint named in the
  // message is the one being tested. The first collides in installations, the other two in
  // managed_installations.
  struct Case {
    const char *binary_dir, *root, *uuid, *message;
  } taken[] = {
      {"/ext/bin", "/n", "uuid-2", "UNIQUE constraint failed: installations.binary_dir"},
      {"/n/bin", "/m", "uuid-2", "UNIQUE constraint failed: managed_installations.root_path"},
      {"/n/bin", "/n", "uuid-1",
       "UNIQUE constraint failed: managed_installations.installation_uuid"},
  };
  for (const auto& c : taken) {
    // The transaction is never committed and is rolled back when it goes out of scope at the end
    // of the pass, which also frees the connection for the next one.
    auto again = ok(store_.begin());
    EXPECT_EQ(
        failure(installations::insert_managed(again, c.binary_dir, c.root, c.uuid, "r", "d")),
        std::string("database operation failed: error returned from database: (code: 2067) ") +
            c.message);
  }
  // The last two cases fail on the managed table, yet no installation row for /n/bin remains: the
  // insertion is undone as a whole.
  EXPECT_EQ(ok(installations::list(store_)).size(), 2u);
}

// The rule that the first installation becomes the default holds for managed ones as well. The
// transaction is dropped without a commit, as the returned record is all that is checked.
TEST_F(Installations, AManagedInsertionIntoAnEmptyTableIsTheDefault) {
  auto tx = ok(store_.begin());
  EXPECT_TRUE(
      ok(installations::insert_managed(tx, "/m/bin", "/m", "uuid-1", "r1", "d1")).is_default);
}

using Projects = StoreTest;

TEST_F(Projects, ListingOrder) {
  // The rows are inserted directly because the test needs fixed launch times, which
  // mark_project_launched does not take as an argument.
  Raw raw = this->raw();
  // (id, name, favorite, last_launched)
  raw.exec(
      "INSERT INTO projects (id, manifest_path, name, engine_version, favorite, last_launched) "
      "VALUES"
      " ('01', '/01', 'b', '1', 0, NULL),"
      " ('02', '/02', 'a', '1', 0, NULL),"
      " ('03', '/03', 'B', '1', 0, NULL),"
      " ('04', '/04', 'z', '1', 1, NULL),"
      " ('05', '/05', 'z', '1', 1, 50),"
      " ('06', '/06', 'a', '1', 0, 10),"
      " ('07', '/07', 'a', '1', 0, 20),"
      " ('08', '/08', 'b', '1', 1, 50),"
      " ('09', '/09', 'a', '1', 0, NULL),"
      " ('10', '/10', 'y', '1', 1, 60)");
  std::vector<std::string> ids;
  for (const auto& p : ok(projects::list(store_))) ids.push_back(p.id);
  // Favourites come first: 10 (launched at 60), then 08 and 05 (both 50, so name b before z), then
  // 04, never launched. The others follow the same way: 07 (20), 06 (10), then the unlaunched by
  // name in byte order, where B (03) precedes a (02 and 09, split by id) and b (01).
  EXPECT_EQ(ids,
            (std::vector<std::string>{"10", "08", "05", "04", "07", "06", "03", "02", "09", "01"}));
}

// The expected order comes from an independent query over the same random rows, so the data may
// differ in each run. Ids stay unique because four hex digits are followed by the row number. The
// alphabet has seven characters while the start position runs from 1 to 9, so positions 8 and 9
// give empty names.
TEST_F(Projects, ListingOrderAgreesWithSqlOrderOnRandomRows) {
  Raw raw = this->raw();
  // Names of up to three characters from a small alphabet with upper case, digits and
  // non-ASCII bytes, so that ties and byte order both occur.
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
      " INSERT INTO projects (id, manifest_path, name, engine_version, favorite, last_launched)"
      " SELECT printf('%04x', abs(random()) % 65536) || i, '/p' || i,"
      " substr('aZb1\xc3\xa9"
      "B_', 1 + abs(random()) % 9, 1 + abs(random()) % 3), '1',"
      " abs(random()) % 2, CASE WHEN abs(random()) % 3 = 0 THEN NULL ELSE abs(random()) % 5 END "
      "FROM n");
  // last_launched IS NULL yields 0 for launched projects and 1 for the rest, which puts the
  // unlaunched ones last within each favourite group. The name is compared byte by byte and the id
  // settles what is left.
  const std::string expected = raw.text(
      "SELECT group_concat(id, ',') FROM (SELECT id FROM projects ORDER BY favorite DESC,"
      " last_launched IS NULL, last_launched DESC, name COLLATE BINARY, id)");
  std::string listed;
  for (const auto& p : ok(projects::list(store_))) listed += (listed.empty() ? "" : ",") + p.id;
  EXPECT_EQ(listed, expected);
}

TEST_F(Projects, ImportingAgainRefreshesNameAndVersionOnly) {
  const auto inst = ok(installations::register_installation(store_, "/a/bin", std::nullopt));
  const auto first = ok(projects::import_project(store_, "p", "/p/qelProject", "Old", "1.0"));
  EXPECT_EQ(first,
            (ProjectRecord{"p", "/p/qelProject", "Old", "1.0", std::nullopt, false, std::nullopt}));
  // Pin, favourite and launch time are all set to something other than their initial values, so
  // that a second import which reset one of them would show.
  ok(projects::pin_project(store_, "p", inst.id));
  ok(projects::favorite_project(store_, "p", true));
  ok(projects::mark_project_launched(store_, "p"));
  // The launch time is set by the store, so it is read back here to be compared after the second
  // import.
  const auto launched = ok(projects::get(store_, "p")).last_launched;
  ASSERT_TRUE(launched.has_value());

  // The same id at the same path updates the row in place: name and version become New and 2.0,
  // and the user's own choices stay.
  EXPECT_EQ(ok(projects::import_project(store_, "p", "/p/qelProject", "New", "2.0")),
            (ProjectRecord{"p", "/p/qelProject", "New", "2.0", inst.id, true, launched}));
}

TEST_F(Projects, ImportRefusals) {
  ok(projects::import_project(store_, "p", "/p/qelProject", "P", "1.0"));
  // The same id at another path: no row, and the stored path stays.
  EXPECT_EQ(failure(projects::import_project(store_, "p", "/moved/qelProject", "P", "1.0")),
            kRowNotFound);
  // Moving a project is left to relocate_project; an import must not redirect a known id to
  // another path.
  EXPECT_EQ(ok(projects::get(store_, "p")).manifest_path, "/p/qelProject");
  // The path of another id.
  EXPECT_EQ(failure(projects::import_project(store_, "q", "/p/qelProject", "Q", "1.0")),
            "database operation failed: error returned from database: (code: 2067) UNIQUE "
            "constraint failed:"
            " projects.manifest_path");
  // Neither refused import added a row.
  EXPECT_EQ(ok(projects::list(store_)).size(), 1u);
}

// relocate_project takes the path the caller last saw and changes the row only if it still
// matches, so two callers working from the same old path cannot both succeed.
TEST_F(Projects, RelocatingRequiresTheStoredPath) {
  ok(projects::import_project(store_, "p", "/p/qelProject", "P", "1.0"));
  EXPECT_EQ(
      ok(projects::relocate_project(store_, "p", "/p/qelProject", "/q/qelProject", "Q", "1.1")),
      (ProjectRecord{"p", "/q/qelProject", "Q", "1.1", std::nullopt, false, std::nullopt}));
  // A caller that read the old path is stale now.
  EXPECT_EQ(failure(projects::relocate_project(store_, "p", "/p/qelProject", "/r/qelProject", "R",
                                               "1.2")),
            kRowNotFound);
  // The refused call changed nothing: the path is still the one from the first move, not
  // /r/qelProject.
  EXPECT_EQ(ok(projects::get(store_, "p")).manifest_path, "/q/qelProject");
}

TEST_F(Projects, PinsFavouritesLaunchesAndForgetting) {
  ok(projects::import_project(store_, "p", "/p/qelProject", "P", "1.0"));
  // Installation 42 does not exist, so the foreign key refuses the pin. 787 is SQLite's extended
  // code for a foreign key failure.
  EXPECT_EQ(failure(projects::pin_project(store_, "p", 42)),
            "database operation failed: error returned from database: (code: 787) FOREIGN KEY "
            "constraint failed");
  EXPECT_EQ(ok(projects::get(store_, "p")).installation_id, std::nullopt);
  // An empty pin is a valid value that needs no installation, so the error here is due to the
  // unknown project alone.
  EXPECT_EQ(failure(projects::pin_project(store_, "unknown", std::nullopt)), kRowNotFound);
  EXPECT_EQ(failure(projects::favorite_project(store_, "unknown", true)), kRowNotFound);
  EXPECT_TRUE(ok(projects::favorite_project(store_, "p", true)).favorite);
  EXPECT_FALSE(ok(projects::favorite_project(store_, "p", false)).favorite);

  ok(projects::mark_project_launched(store_, "unknown"));  // succeeds without change
  EXPECT_EQ(ok(projects::list(store_)).size(), 1u);

  ok(projects::forget_project(store_, "p"));
  // Forgetting is not idempotent: the second call finds no row to delete and says so, unlike
  // mark_project_launched with an unknown id.
  EXPECT_EQ(failure(projects::forget_project(store_, "p")), kRowNotFound);
  EXPECT_EQ(failure(projects::get(store_, "p")), kRowNotFound);
}

// Sets up three projects pinned to one source, a managed destination and a further installation
// that is not managed. The pins record the path and version each project has at that moment, which
// is what a migration later compares with the table.
class PinMigration : public StoreTest {
 protected:
  PinMigration() {
    source_ = ok(installations::register_installation(store_, "/src/bin", std::nullopt)).id;
    auto tx = ok(store_.begin());
    destination_ = ok(installations::insert_managed(tx, "/dst/bin", "/dst", "uuid", "r", "d")).id;
    // The commit ends the transaction and frees its connection and write lock before the next
    // store call on this thread needs them.
    ok(tx.commit());
    external_ = ok(installations::register_installation(store_, "/ext/bin", std::nullopt)).id;
    for (const char* id : {"a", "b", "c"}) {
      ok(projects::import_project(store_, id, std::string("/") + id, id, "1.0"));
      ok(projects::pin_project(store_, id, source_));
      pins_.push_back({id, std::string("/") + id, "1.0"});
    }
  }
  std::vector<std::int64_t> pinned() {
    std::vector<std::int64_t> out;
    // A project without a pin shows up as 0, which keeps the result a plain list that can be
    // compared in the fixed order a, b, c.
    for (const char* id : {"a", "b", "c"})
      out.push_back(ok(projects::get(store_, id)).installation_id.value_or(0));
    return out;
  }

  std::int64_t source_ = 0, destination_ = 0, external_ = 0;
  std::vector<ProjectPin> pins_;
};

TEST_F(PinMigration, MovesEveryProjectInTheGivenOrder) {
  // The order c, a, b differs from both id and import order, so the returned list can match only
  // if it follows the argument.
  std::vector<ProjectPin> order = {pins_[2], pins_[0], pins_[1]};
  const auto moved = ok(projects::migrate_project_pins(store_, source_, destination_, order));
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0].id, "c");
  EXPECT_EQ(moved[1].id, "a");
  EXPECT_EQ(moved[2].installation_id, destination_);
  EXPECT_EQ(pinned(), (std::vector<std::int64_t>{destination_, destination_, destination_}));
}

TEST_F(PinMigration, OneStaleProjectMovesNone) {
  // Each change makes project b differ from its recorded pin in one way: version, path,
  // installation or existence. The migration must treat each of them as stale.
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"engine version changed",
       [this] { raw().exec("UPDATE projects SET engine_version = '2.0' WHERE id = 'b'"); }},
      {"relocated",
       [this] { raw().exec("UPDATE projects SET manifest_path = '/moved' WHERE id = 'b'"); }},
      {"pin changed", [this] { ok(projects::pin_project(store_, "b", external_)); }},
      {"forgotten", [this] { ok(projects::forget_project(store_, "b")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are rebuilt for each case, because the previous one altered or deleted b. After the
    // relocated case, for example, importing b at its first path would be refused.
    raw().exec("DELETE FROM projects");
    for (const auto& p : pins_) {
      ok(projects::import_project(store_, p.id, p.manifest_path, p.id, p.engine_version));
      ok(projects::pin_project(store_, p.id, source_));
    }
    c.change();
    EXPECT_EQ(failure(projects::migrate_project_pins(store_, source_, destination_, pins_)),
              kRowNotFound);
    // Project a precedes the stale b in the list and c follows it. That a still has the source pin
    // shows that work done before the failure is rolled back.
    EXPECT_EQ(ok(projects::get(store_, "a")).installation_id, source_);
    EXPECT_EQ(ok(projects::get(store_, "c")).installation_id, source_);
  }
}

// The pins themselves are all current here, so the refusal comes from the destination, which
// exists in the registry but is not a managed installation.
TEST_F(PinMigration, TheDestinationMustBeManaged) {
  EXPECT_EQ(failure(projects::migrate_project_pins(store_, source_, external_, pins_)),
            kRowNotFound);
  EXPECT_EQ(pinned(), (std::vector<std::int64_t>{source_, source_, source_}));
}

TEST_F(PinMigration, UnregisteringAnInstallationUnpinsItsProjects) {
  ok(installations::unregister_installation(store_, source_));
  // Each 0 means no pin: deleting the installation clears the reference and keeps the project
  // rows.
  EXPECT_EQ(pinned(), (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(ok(projects::list(store_)).size(), 3u);
}

}  // namespace
}  // namespace qel::storage::test
