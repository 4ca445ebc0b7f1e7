// Opening, migrations, connection settings, the pool, transactions and faults, on
// real database files.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest-spi.h>

#include "fixture.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"
#include "qel/storage/settings.hpp"

namespace qel::storage::test {
namespace {

using namespace std::chrono_literals;
using distribution::testing::numbered;

// Unlike StoreTest, this fixture opens nothing by itself, so a test can prepare or damage the file
// before the first open.
class Open : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "launcher.sqlite3"; }
  // Stops migrating at the given version, which produces a database as an older schema would have
  // left it. A later plain Store::open then has the remaining migrations to apply.
  Result<Store> open_at(std::int64_t version) {
    testing::OpenOptions options;
    options.target_version = version;
    return testing::open(file(), options);
  }

  TempDir dir_;
};

TEST_F(Open, CreatesAMissingFileAndMigratesItToTheLastVersion) {
  Store store = ok(Store::open(file()));
  // Raw reads the file over its own connection, so the checks see what was really committed and do
  // not depend on the store's functions.
  Raw raw(file());
  EXPECT_EQ(raw.text("SELECT id || ',' || theme || ',' || IFNULL(distribution_preferences, 'NULL') "
                     "FROM settings"),
            "1,system,NULL");
  // Write-ahead logging is recorded in the database file itself, so this separate connection sees
  // the mode the store chose.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.text("SELECT group_concat(version || ':' || description, '|') FROM"
                     " (SELECT * FROM _qel_migrations ORDER BY version)"),
            "1:settings|2:installations|3:projects|4:managed installations|5:installation jobs|"
            "6:removal jobs|7:removal lifecycle|8:download jobs|9:distribution settings");
  // A SHA-384 digest is 48 bytes long, hence the length check on each of the nine rows.
  EXPECT_EQ(
      raw.count("SELECT COUNT(*) FROM _qel_migrations WHERE success = 1 AND length(checksum) = 48"
                " AND execution_time >= 0 AND installed_on IS NOT NULL"),
      9);
  // Nine different checksums show that each row holds the digest of its own script.
  EXPECT_EQ(raw.count("SELECT COUNT(DISTINCT checksum) FROM _qel_migrations"), 9);
  EXPECT_EQ(ok(settings::get(store)).theme, Theme::System);
}

// The registry is its user's alone with the usual umask: the file, and the
// write-ahead log and shared-memory index SQLite makes with the file's mode, which
// another account could otherwise open and lock to stop every write.
TEST_F(Open, TheFileItsLogAndItsIndexAreTheUsersAlone) {
  // With a mask of 022, a file created with the usual 0644 mode would stay readable by others, so
  // 0600 can come only from the store. The mask belongs to the whole process and is put back
  // before anything can end the test.
  const mode_t mask = ::umask(022);
  auto opened = Store::open(file());
  ::umask(mask);
  Store store = ok(std::move(opened));
  // The write makes sure the log and its index are in use. The store must stay open during the
  // checks, because SQLite normally deletes both files when the last connection closes.
  ok(settings::set_theme(store, Theme::Dark));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path path = file().string() + suffix;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask 07777 keeps the set-id and sticky bits in the comparison along with the nine
    // permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
}

TEST_F(Open, ReopeningAnUpToDateFileAppliesNothing) {
  { ok(Store::open(file())); }
  Raw raw(file());
  // These values act as markers: applying or rewriting a migration row would replace them with a
  // real duration and the current time.
  raw.exec("UPDATE _qel_migrations SET execution_time = 7, installed_on = '2000-01-01 00:00:00'");
  ok(Store::open(file()));
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM _qel_migrations WHERE execution_time = 7"
                      " AND installed_on = '2000-01-01 00:00:00'"),
            9);
}

// The database is built at version 6, filled, then opened normally, so the later migrations run
// over existing rows instead of an empty table.
TEST_F(Open, TheRemovalRebuildKeepsEveryRowOfTheOldTable) {
  { ok(open_at(6)); }
  {
    Raw raw(file());
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM _qel_migrations"), 6);
    // One row for each state the old table accepts, with different timestamps, so that swapped or
    // regenerated columns would show after the copy.
    raw.exec(
        "INSERT INTO removal_jobs (id, registry_id, root_path, release_id, state, created_at, "
        "updated_at) VALUES"
        " ('a', 3, '/engines/a', 'r1', 'pending', 100, 101),"
        " ('b', 4, '/engines/b', 'r2', 'quarantined', 200, 202)");
    // The old table knows only two states.
    EXPECT_THROW(raw.exec("UPDATE removal_jobs SET state = 'restoring' WHERE id = 'a'"),
                 std::runtime_error);
  }
  // Applies versions 7 to 9, the first of which replaces the removal table.
  ok(Store::open(file()));
  Raw raw(file());
  EXPECT_EQ(raw.text("SELECT group_concat(id || ',' || registry_id || ',' || root_path || ',' || "
                     "release_id || ','"
                     " || state || ',' || created_at || ',' || updated_at || ',' || "
                     "IFNULL(purge_paths_json, 'NULL'),"
                     " '|') FROM (SELECT * FROM removal_jobs ORDER BY id)"),
            "a,3,/engines/a,r1,pending,100,101,NULL|b,4,/engines/b,r2,quarantined,200,202,NULL");
  // The same update that was refused at version 6 now passes, which shows that the wider state
  // check is in place.
  raw.exec("UPDATE removal_jobs SET state = 'restoring' WHERE id = 'a'");
  // Dropping a table drops its indexes too, so the rebuild has to create this one again.
  EXPECT_EQ(
      raw.text("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'removal_jobs'"
               " AND name = 'removal_jobs_state'"),
      "removal_jobs_state");
}

TEST_F(Open, LogsOnePerformanceEventOnTheSharedTarget) {
  std::ostringstream lines;
  // The sink writes into the local stream, so the logger must not outlive this test.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto logger = std::make_shared<spdlog::logger>("qel_launcher::performance", sink);
  // Level and message only: a timestamp in the pattern would make the text impossible to compare.
  logger->set_pattern("%l %v");
  spdlog::register_logger(logger);
  auto opened = Store::open(file());
  // Dropped from the process-wide registry before the first assertion that can end the test.
  // Otherwise later tests would log into a destroyed stream, and registering the name again would
  // throw.
  spdlog::drop("qel_launcher::performance");
  ASSERT_TRUE(opened);
  const std::string text = lines.str();
  // Only the fixed start and end of the line are compared, as the measured durations between them
  // vary. The newline count then rules out a second event.
  EXPECT_TRUE(text.starts_with(
      "info storage initialization completed operation=storage_open connection_us="))
      << text;
  EXPECT_TRUE(text.ends_with(" outcome=success\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(Open, RefusesABookkeepingTableItDoesNotRecogniseAndChangesNothing) {
  // Each case alters the bookkeeping table of a database at version 5, so versions 6 to 9 are
  // still pending and any change the refused open makes can be detected. In the partial case both
  // 4 and 5 are marked, and the error names the lower one.
  struct Case {
    const char* name;
    const char* tamper;
    const char* display;
  } cases[] = {
      {"modified", "UPDATE _qel_migrations SET checksum = zeroblob(48) WHERE version = 2",
       "database migration failed: migration 2 was previously applied but has been modified"},
      {"unknown",
       "INSERT INTO _qel_migrations (version, description, success, checksum, execution_time)"
       " VALUES (10, 'future', 1, zeroblob(48), 1)",
       "database migration failed: migration 10 was previously applied but is missing in the "
       "resolved migrations"},
      // An unknown version is reported even when an earlier one is also modified.
      {"unknown after modified",
       "UPDATE _qel_migrations SET checksum = zeroblob(48) WHERE version = 2;"
       " INSERT INTO _qel_migrations (version, description, success, checksum, execution_time)"
       " VALUES (10, 'future', 1, zeroblob(48), 1)",
       "database migration failed: migration 10 was previously applied but is missing in the "
       "resolved migrations"},
      {"partial", "UPDATE _qel_migrations SET success = 0 WHERE version IN (4, 5)",
       "database migration failed: migration 4 is partially applied; repair the database, then "
       "remove its row"
       " from the _qel_migrations table by hand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new file, free of the tampering of the one before.
    std::filesystem::remove(file());
    { ok(open_at(5)); }
    Raw(file()).exec(c.tamper);
    auto opened = Store::open(file());
    EXPECT_EQ(failure(opened), c.display);
    ASSERT_EQ(opened.error().kind(), StorageError::Kind::Migration);
    Raw raw(file());
    // removal_jobs arrives with version 6, so its absence shows that the table was judged before
    // the first pending script ran.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'removal_jobs'"), 0);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM _qel_migrations WHERE version BETWEEN 6 AND 9"), 0);
  }
}

// Migration 8 meeting a table of its name made by hand.
constexpr std::string_view kDownloadJobsExist =
    "database migration failed: while executing migration 8: error returned from database: "
    "(code: 1) table download_jobs already exists";

TEST_F(Open, AFailingScriptIsRolledBackAndStaysUnapplied) {
  { ok(open_at(7)); }
  // Version 8 creates a table with this name, so its script now fails on a statement of its own.
  Raw(file()).exec("CREATE TABLE download_jobs (x INTEGER)");
  EXPECT_EQ(failure(Store::open(file())), kDownloadJobsExist);
  {
    Raw raw(file());
    EXPECT_EQ(raw.count("SELECT MAX(version) FROM _qel_migrations"), 7);
    // Two columns, id and theme: version 9, which adds distribution_preferences, was not attempted
    // after the failure of version 8.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM pragma_table_info('settings')"), 2);
    raw.exec("DROP TABLE download_jobs");
  }
  // With the obstacle gone, the next open resumes at version 8. A failed migration leaves no row
  // behind, so nothing needs repair by hand.
  ok(Store::open(file()));
  EXPECT_EQ(Raw(file()).count("SELECT MAX(version) FROM _qel_migrations"), 9);
}

// Each migration's time is written with its row in its own transaction; a failing
// next one must not take the time of the one before it down with it.
TEST_F(Open, AFailureInTheSameOpenKeepsTheTimesOfTheMigrationsBeforeIt) {
  // The file holds nothing but the obstacle, so this single open applies versions 1 to 7 itself
  // before version 8 fails.
  Raw(file()).exec("CREATE TABLE download_jobs (x INTEGER)");
  EXPECT_EQ(failure(Store::open(file())), kDownloadJobsExist);
  Raw raw(file());
  EXPECT_EQ(raw.count("SELECT MAX(version) FROM _qel_migrations"), 7);
  // All seven completed migrations keep a recorded duration, although the open as a whole failed.
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM _qel_migrations WHERE execution_time >= 0"), 7);
}

// Once a migration has committed nothing about it is left to write: a bookkeeping
// table that refuses every later change (here a trigger, in life a writer holding the
// lock past the busy timeout or a full disk) cannot turn the last migration into a
// failed open of a complete schema.
TEST_F(Open, NothingIsWrittenAfterTheLastMigrationCommits) {
  { ok(open_at(8)); }
  // The trigger refuses updates but not inserts. Version 9 can therefore be recorded only if its
  // row is complete, time included, when it is inserted.
  Raw(file()).exec(
      "CREATE TRIGGER refuse_bookkeeping_updates BEFORE UPDATE ON _qel_migrations"
      " BEGIN SELECT RAISE(ABORT, 'bookkeeping rows are final'); END");
  ok(Store::open(file()));
  Raw raw(file());
  EXPECT_EQ(
      raw.count("SELECT COUNT(*) FROM _qel_migrations WHERE success = 1 AND execution_time >= 0"),
      9);
  // The column added by version 9 is there, so the schema change was committed and not just its
  // bookkeeping row.
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM pragma_table_info('settings') WHERE name = "
                      "'distribution_preferences'"),
            1);
}

TEST_F(Open, AnUnreadableBookkeepingTableIsAMigrationError) {
  // A table with the right name but without the success column. Creating it only if it does not
  // exist would leave it as it is, so the first query that reads the column fails.
  Raw(file()).exec("CREATE TABLE _qel_migrations (version BIGINT PRIMARY KEY)");
  EXPECT_EQ(failure(Store::open(file())),
            "database migration failed: while executing migrations: error returned from database: "
            "(code: 1)"
            " no such column: success");
}

// Changing so much as a space in an embedded script changes its digest, and databases that already
// applied it would then be refused as modified. This test pins the text of the first script.
TEST_F(Open, ChecksumsAreTheSha384OfTheScripts) {
  ok(Store::open(file()));
  Raw raw(file());
  // The first script, as embedded; its digest is what the bookkeeping row holds.
  const std::string settings_script =
      "CREATE TABLE settings (\n"
      "    id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),\n"
      "    theme TEXT NOT NULL CHECK (theme IN ('system', 'light', 'dark'))\n"
      ");\n"
      "INSERT INTO settings (id, theme) VALUES (1, 'system');\n";
  // 384 bits are 48 bytes, the full output of EVP_sha384.
  unsigned char digest[48];
  unsigned int size = 0;
  EVP_Digest(settings_script.data(), settings_script.size(), digest, &size, EVP_sha384(), nullptr);
  std::string hex;
  for (unsigned char b : digest) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // Each byte gives two digits, high half first: 0xAF becomes A then F. The digits are upper
    // case because SQLite's hex() writes them so.
    hex += digits[b >> 4];
    hex += digits[b & 0xf];
  }
  EXPECT_EQ(raw.text("SELECT hex(checksum) FROM _qel_migrations WHERE version = 1"), hex);
}

TEST_F(Open, RefusesAPathThatIsNotAbsolute) {
  // A relative name, a URI and an empty path. SQLite itself could accept each of them, as a file
  // in the working directory, an in-memory database or a temporary one, so the store checks the
  // path before handing it on.
  for (const char* path : {"launcher.sqlite3", "file:launcher.sqlite3?mode=memory", ""}) {
    auto opened = Store::open(path);
    EXPECT_EQ(failure(opened),
              std::string("database operation failed: invalid database configuration:"
                          " the database path is not absolute: ") +
                  path);
  }
}

TEST_F(Open, ACorruptedFileIsADatabaseError) {
  {
    std::ofstream out(file(), std::ios::binary);
    // Two pages' worth of bytes that do not begin with SQLite's file header, which gives code 26,
    // SQLITE_NOTADB.
    out << std::string(8192, '\x5a');
  }
  auto opened = Store::open(file());
  EXPECT_EQ(
      failure(opened),
      "database operation failed: error returned from database: (code: 26) file is not a database");
  EXPECT_EQ(opened.error().kind(), StorageError::Kind::Database);
}

TEST_F(Open, CorruptedPagesAreADatabaseErrorNotACrash) {
  {
    Store store = ok(Store::open(file()));
    // Fifty projects push the content beyond the first page. The store closes at the end of this
    // block, and closing the last connection normally moves the log into the main file, whose size
    // is measured next.
    for (int i = 0; i < 50; ++i) {
      ok(projects::import_project(store, numbered("p", i), numbered("/p/", i), "P", "1"));
    }
  }
  // Every page but the first (the schema) is overwritten.
  const auto size = std::filesystem::file_size(file());
  // Guards the subtraction below: both values are unsigned, so a file shorter than one page would
  // give an enormous length instead of a negative one.
  ASSERT_GT(size, 4096u);
  {
    // Opening for both reading and writing keeps the existing content; an output stream alone
    // would truncate the file.
    std::fstream out(file(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(4096);
    out << std::string(size - 4096, '\x5a');
  }
  auto opened = Store::open(file());
  ASSERT_FALSE(opened.has_value());
  // Where SQLite first meets a damaged page (opening or migrating) is its own affair.
  EXPECT_TRUE(opened.error().display().ends_with(
      "error returned from database: (code: 11) database disk image is malformed"))
      << opened.error().display();
}

// Runs `body` as an unprivileged user in a child process when the tests run as
// root (root writes anywhere), else in place. Returns what `body` returned.
std::string as_unprivileged(const std::filesystem::path& dir,
                            std::string (*body)(const std::filesystem::path&)) {
  // Without root rights the permission bits already apply to this process, so no child is needed.
  if (geteuid() != 0) return body(dir);
  // The child cannot return a value to its parent, so the text travels through a pipe. For the
  // same reason body yields a string and not a Result.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string out = "could not drop privileges";
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. If either call fails, the prepared message goes back instead and the caller's
    // comparison fails.
    if (setgid(65534) == 0 && setuid(65534) == 0) out = body(dir);
    (void)!write(fds[1], out.data(), out.size());
    // _exit skips destructors and exit handlers, so the child neither removes the parent's
    // temporary directory nor reports on the tests.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop would wait for an end of
  // file that never comes.
  close(fds[1]);
  std::string out;
  char buffer[512];
  // Reads until the child closes its end (0) or an error occurs (negative). Reading comes before
  // waitpid, so a child whose text fills the pipe is not left blocked while the parent waits.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return out;
}

// Runs `body` without the permission to write into the test's directory (see
// `as_unprivileged`).
std::string without_write_permission(const std::filesystem::path& dir,
                                     std::string (*body)(const std::filesystem::path&)) {
  // Replaces the directory's permissions with read and search rights for everyone and write for
  // nobody, the owner included.
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
               std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
               std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  // The unprivileged user also needs search permission on the parent directory. Without it the
  // open would fail on the way to the directory and the test would pass for the wrong reason.
  std::filesystem::permissions(dir.parent_path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  return as_unprivileged(dir, body);
}

TEST_F(Open, AReadOnlyDirectoryIsADatabaseError) {
  const std::string display =
      without_write_permission(dir_.path(), [](const std::filesystem::path& dir) {
        auto opened = Store::open(dir / "launcher.sqlite3");
        return opened ? std::string("opened") : opened.error().display();
      });
  // The file does not exist and cannot be created here, which SQLite reports as code 14,
  // SQLITE_CANTOPEN.
  EXPECT_EQ(display,
            "database operation failed: error returned from database: (code: 14) unable to open "
            "database file");
}

TEST_F(Open, AnExistingFileInAReadOnlyDirectoryFailsCleanly) {
  { ok(Store::open(file())); }
  const std::string display =
      without_write_permission(dir_.path(), [](const std::filesystem::path& dir) {
        auto opened = Store::open(dir / "launcher.sqlite3");
        return opened ? std::string("opened") : opened.error().display();
      });
  // Only the beginning is compared: which code SQLite gives depends on the step that first needs
  // to write, such as creating the log's index.
  EXPECT_TRUE(
      display.starts_with("database operation failed: error returned from database: (code: "))
      << display;
}

// A file that cannot be written, in a directory that can: SQLite would open it for
// reading alone, and every later write would fail until a restart. The open says so
// at once instead, after migrating nothing.
TEST_F(Open, ADatabaseFileThatCannotBeWrittenIsRefusedAtOpen) {
  { ok(Store::open(file())); }
  std::filesystem::permissions(file(), std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  // The directory stays writable for the unprivileged user, so that only the file
  // is read-only to it.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::filesystem::permissions(dir_.path().parent_path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const std::string display = as_unprivileged(dir_.path(), [](const std::filesystem::path& dir) {
    auto opened = Store::open(dir / "launcher.sqlite3");
    return opened ? std::string("opened") : opened.error().display();
  });
  // Code 8 is SQLITE_READONLY. The file was already fully migrated, so even an open with no
  // migration to apply has to find out whether it can write.
  EXPECT_EQ(display,
            "database operation failed: error returned from database: (code: 8) attempt to write a "
            "readonly database");
}

// A commit waits for the flush of the write-ahead log that holds it (FULL, 2), set by
// the store on every connection it opens rather than left to the library's build.
TEST_F(Open, EveryConnectionFlushesTheLogAtEachCommit) {
  Store store = ok(Store::open(file()));
  // The setting is asked of the store's own connection, because synchronous belongs to a
  // connection and is not stored in the file; a Raw would report its own value.
  EXPECT_EQ(ok(testing::connection_setting(store, "synchronous")), "2");
  EXPECT_EQ(ok(testing::connection_setting(store, "journal_mode")), "wal");
}

TEST_F(StoreTest, SchemaConstraintsHoldOnEveryConnection) {
  Raw raw = this->raw();
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"INSERT INTO settings (id, theme) VALUES (2, 'dark')", "CHECK constraint failed: id = 1"},
      {"UPDATE settings SET theme = 'purple'",
       "CHECK constraint failed: theme IN ('system', 'light', 'dark')"},
      {"INSERT INTO installations (binary_dir, is_default) VALUES ('/b', 1)",
       "UNIQUE constraint failed: installations.is_default"},
      {"INSERT INTO projects (id, manifest_path, name, engine_version, installation_id)"
       " VALUES ('p', '/p', 'p', '1', 99)",
       "FOREIGN KEY constraint failed"},
  };
  // With one default in place, the third case tries to add a second and meets the unique
  // constraint on is_default.
  raw.exec("INSERT INTO installations (binary_dir, is_default) VALUES ('/a', 1)");
  for (const auto& c : cases) {
    try {
      raw.exec(c.sql);
      // Reached only when exec did not throw, meaning the schema accepted a row it should refuse.
      // The loop then goes on with the other cases.
      ADD_FAILURE() << "accepted: " << c.sql;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(std::string("raw exec failed: ") + c.message))
          << e.what();
    }
  }
}

// Follows one deletion through each table that mentions the installation: some rows go with it,
// some lose their reference, and one keeps it.
TEST_F(StoreTest, DeletingAnInstallationCascadesAndUnlinks) {
  const auto first = ok(installations::register_installation(store_, "/external", std::nullopt));
  auto tx = ok(store_.begin());
  const auto managed = ok(installations::insert_managed(tx, "/m/bin", "/m", "uuid-1", "r1", "d1"));
  ok(tx.commit());
  ok(projects::import_project(store_, "p1", "/p1/qelProject", "P1", "1.0"));
  ok(projects::pin_project(store_, "p1", managed.id));
  Raw raw = this->raw();
  // The job rows are written directly in their final states, which spares the test the whole
  // sequence of steps that leads there.
  raw.exec(
      "INSERT INTO installation_jobs (id, release_id, target_json, components_json, state, "
      "registry_id)"
      " VALUES ('uuid-1', 'r1', '{}', '[]', 'completed', " +
      std::to_string(managed.id) + ")");
  raw.exec(
      "INSERT INTO removal_jobs (id, registry_id, root_path, release_id, state)"
      " VALUES ('uuid-0', " +
      std::to_string(managed.id) + ", '/old', 'r0', 'purged')");

  // The managed row disappears with its installation, while the project and the installation job
  // stay and have their reference set to null.
  ok(installations::unregister_installation(store_, managed.id));
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM managed_installations"), 0);
  EXPECT_EQ(raw.text("SELECT installation_id FROM projects"), "NULL");
  EXPECT_EQ(raw.text("SELECT registry_id FROM installation_jobs"), "NULL");
  // The removal job keeps the number of a registration that no longer exists, so its registry_id
  // is a plain record and not an enforced reference.
  EXPECT_EQ(raw.count("SELECT registry_id FROM removal_jobs"), managed.id);
  EXPECT_TRUE(ok(installations::get(store_, first.id)).is_default);
}

TEST_F(StoreTest, AnAbandonedTransactionLeavesNothing) {
  {
    auto tx = ok(store_.begin());
    // The insertion itself succeeds; what is tested is that leaving the block without a commit
    // undoes it in both tables.
    ok(installations::insert_managed(tx, "/m/bin", "/m", "uuid-1", "r1", "d1"));
  }
  EXPECT_TRUE(ok(installations::list(store_)).empty());
  EXPECT_EQ(raw().count("SELECT COUNT(*) FROM managed_installations"), 0);
  // The connection went back to the pool out of its transaction and serves again.
  auto tx = ok(store_.begin());
  // The same directory, root and uuid as before: had the first attempt left a row behind, a unique
  // constraint would refuse this one.
  ok(installations::insert_managed(tx, "/m/bin", "/m", "uuid-1", "r1", "d1"));
  ok(tx.commit());
  EXPECT_EQ(ok(installations::list(store_)).size(), 1u);
}

TEST_F(StoreTest, AnEndedTransactionRefusesFurtherUse) {
  auto tx = ok(store_.begin());
  ok(tx.commit());
  const char* ended =
      "database operation failed: error returned from database: (code: 21) transaction already "
      "ended";
  // An ended transaction no longer has a connection to work on, so both a second commit and a
  // write through it return an error. Code 21 is SQLite's misuse code.
  EXPECT_EQ(failure(tx.commit()), ended);
  EXPECT_EQ(failure(installations::insert_managed(tx, "/m/bin", "/m", "u", "r", "d")), ended);
  auto moved = ok(store_.begin());
  // Moving hands the open transaction over: the source counts as ended, and only the new owner can
  // commit it.
  Transaction taken = std::move(moved);
  EXPECT_EQ(failure(moved.commit()), ended);
  ok(taken.commit());
}

TEST_F(StoreTest, ATransactionFailingInItsSecondStatementLeavesNothingWritten) {
  // The root is already registered, so the managed mark (the second statement of
  // the managed insertion) fails after the installation row was inserted.
  auto tx = ok(store_.begin());
  ok(installations::insert_managed(tx, "/one/bin", "/root", "uuid-1", "r1", "d1"));
  ok(tx.commit());
  const std::string components[] = {"base"};
  // Creates the pending job that the completion below refers to with the same id, release and
  // digest.
  ok(installation_jobs::begin_installation(store_, "uuid-2", "r2", R"({"sha256":"d2"})",
                                           components));

  // Completing a job inserts the installation, marks it as managed and finishes the job in one
  // transaction. /two/bin is new, so the first step passes; /root is taken, so the second fails.
  auto completed =
      installation_jobs::complete_installation(store_, "uuid-2", "r2", "d2", "/two/bin", "/root");
  EXPECT_EQ(failure(completed),
            "database operation failed: error returned from database: (code: 2067) UNIQUE "
            "constraint failed:"
            " managed_installations.root_path");
  EXPECT_EQ(ok(installations::list(store_)).size(), 1u);
  // The job is still pending and has no registry id, so the caller can act on it again after the
  // failure.
  EXPECT_EQ(raw().text("SELECT state || ',' || IFNULL(registry_id, 'NULL') FROM installation_jobs"
                       " WHERE id = 'uuid-2'"),
            "pending,NULL");
}

TEST_F(StoreTest, ALockedDatabaseIsADatabaseErrorAfterTheBusyTimeout) {
  testing::OpenOptions options;
  // Shortens the wait for a lock so that the test finishes quickly while the wait can still be
  // measured.
  options.busy_timeout = 200ms;
  Store store = ok(testing::open(file_, options));
  Raw holder = raw();
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write.
  holder.exec("BEGIN IMMEDIATE");
  const auto start = std::chrono::steady_clock::now();
  auto refused = projects::import_project(store, "p", "/p", "P", "1");
  // The lower bound is 150 ms for a timeout of 200 ms, which leaves room for timer differences and
  // still rules out an immediate refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(
      failure(refused),
      "database operation failed: error returned from database: (code: 5) database is locked");
  // Readers are not blocked by the writer.
  EXPECT_TRUE(ok(projects::list(store)).empty());
  holder.exec("COMMIT");
  // The same call on the same store succeeds once the lock is gone, so the failed attempt left its
  // connection usable.
  ok(projects::import_project(store, "p", "/p", "P", "1"));
}

TEST_F(StoreTest, APoolOfFourHandsOutNoFifthConnection) {
  testing::OpenOptions options;
  options.acquire_timeout = 200ms;
  Store store = ok(testing::open(file_, options));
  // Four holders take up the entire pool. The test checks that all of them have their connection
  // before it asks for a fifth.
  Holders holders(store, 4);
  ASSERT_TRUE(holders.all_holding());
  auto refused = projects::list(store);
  EXPECT_EQ(failure(refused),
            "database operation failed: pool timed out while waiting for an open connection");
  EXPECT_EQ(testing::waiting(store), 0u);  // the timed-out caller left the queue
  holders.release_one();
  // One returned connection is enough for the next call, which also shows that the caller that
  // gave up did not keep a claim on it.
  EXPECT_TRUE(ok(projects::list(store)).empty());
}

TEST_F(StoreTest, WaitersAreServedInArrivalOrder) {
  std::mutex mutex;
  std::vector<int> served;
  // Locals are destroyed in reverse order, so if an assertion ends the test early, holders frees
  // its connections first. Joined the other way round, the waiters would be waited for while they
  // still queue.
  std::vector<std::jthread> waiters;  // joined after the holders below let go
  Holders holders(store_, 4);
  ASSERT_TRUE(holders.all_holding());
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto tx = store_.begin();
      // The number is recorded while tx is still held: lock and tx are released in reverse order,
      // mutex first. With a single connection going round, the next waiter cannot record itself
      // earlier. A failed begin is stored as -1, which breaks the comparison below.
      std::lock_guard lock(mutex);
      served.push_back(tx ? i : -1);
    });
    // Each waiter is queued before the next one arrives.
    ASSERT_TRUE(eventually([&] {
      return testing::waiting(store_) == static_cast<std::size_t>(i + 1);
    })) << "waiter "
        << i << " never queued";
  }
  // One connection comes free; each waiter hands it on to the next as it finishes.
  holders.release_one();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
}

TEST(StoreDeathTest, AThreadHoldingAConnectionCannotAskForASecondOne) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is built only without NDEBUG";
#endif
  // In this style the child process runs the test binary anew instead of continuing from a bare
  // fork, which suits a program that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  Store store = ok(Store::open(dir.path() / "launcher.sqlite3"));
  const char* refusal = "a thread asked for a second pooled connection while holding one";
  // A store call, and a second transaction, while this thread's transaction is open.
  EXPECT_DEATH(
      {
        auto tx = store.begin();
        (void)projects::list(store);
      },
      refusal);
  // begin is checked as well as ordinary calls: a thread that waits for a second connection while
  // keeping its first can block itself, and several such threads can use up the pool.
  EXPECT_DEATH(
      {
        auto tx = store.begin();
        auto second = store.begin();
      },
      refusal);
  // Once the transaction is over, this thread may call again; another thread may call
  // while this one holds its transaction.
  {
    auto tx = ok(store.begin());
    bool listed = false;
    // The other thread holds no connection of its own, so its call is allowed and takes a second
    // one from the pool. Joining at once makes it safe to read listed.
    std::thread([&] { listed = projects::list(store).has_value(); }).join();
    EXPECT_TRUE(listed);
    ok(tx.commit());
  }
  EXPECT_TRUE(ok(projects::list(store)).empty());
}

// Six threads compete for four connections and a single write lock, so both the pool's queue and
// the busy timeout are needed for each call to succeed.
TEST_F(StoreTest, ConcurrentWritersAllSucceed) {
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Thread and round together form the id, for example 2-17, so no two imports touch the
        // same row or path.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // Failures are counted in an atomic and checked after the join, because the helpers report
        // by throwing, and an exception leaving a thread would end the program.
        if (!projects::import_project(store_, id, "/p/" + id, id, "1")) ++failures;
        if (!projects::list(store_)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  // 6 threads times 30 imports give 180 rows; a smaller number would mean a reported success that
  // was not stored.
  EXPECT_EQ(ok(projects::list(store_)).size(), 180u);
}

// The helpers end a test that meets an unexpected result with a recorded failure at the
// caller's line, never by dereferencing what is not there.
TEST(StorageTestHelpers, AnUnexpectedResultFailsTheTestInsteadOfCrashingIt) {
  // The macro intercepts the failure that ok records and passes only if there is exactly one and
  // it contains the given text. The helper then throws to leave the test, so the exception is
  // caught here to let the remaining checks run.
  EXPECT_NONFATAL_FAILURE(
      {
        try {
          (void)ok(Result<int>(std::unexpected(StorageError::invalid_theme("x"))));
        } catch (const std::runtime_error&) {
        }
      },
      "unexpected storage error: invalid persisted theme: x");
  EXPECT_NONFATAL_FAILURE(
      {
        try {
          (void)some(std::optional<int>());
        } catch (const std::runtime_error&) {
        }
      },
      "unexpected empty value");
  EXPECT_NONFATAL_FAILURE(
      {
        try {
          (void)failure(Result<int>(1));
        } catch (const std::runtime_error&) {
        }
      },
      "unexpected success");
  // The ordinary path: a value that is present is returned unchanged and no failure is recorded.
  EXPECT_EQ(ok(Result<int>(7)), 7);
  EXPECT_EQ(some(std::optional<int>(8)), 8);
}

TEST(StorageError, DisplaySourceAndDebugForms) {
  // display is the full message and source the underlying error without the outer prefix. An
  // invalid theme has no underlying error, so its source is empty. The debug form escapes quotes,
  // so pur"ple appears with a backslash in it.
  struct Case {
    StorageError error;
    const char* display;
    std::optional<std::string> source;
    const char* debug;
  } cases[] = {
      {StorageError(DatabaseError::row_not_found()), kRowNotFound,
       "no rows returned by a query that expected to return at least one row",
       "Database(RowNotFound)"},
      {StorageError(
           DatabaseError::sqlite(2067, "UNIQUE constraint failed: installations.binary_dir")),
       "database operation failed: error returned from database: (code: 2067) UNIQUE constraint "
       "failed:"
       " installations.binary_dir",
       "error returned from database: (code: 2067) UNIQUE constraint failed: "
       "installations.binary_dir",
       R"(Database(Sqlite { code: 2067, message: "UNIQUE constraint failed: installations.binary_dir" }))"},
      {StorageError(DatabaseError::pool_timed_out()),
       "database operation failed: pool timed out while waiting for an open connection",
       "pool timed out while waiting for an open connection", "Database(PoolTimedOut)"},
      {StorageError(MigrationError::modified(3)),
       "database migration failed: migration 3 was previously applied but has been modified",
       "migration 3 was previously applied but has been modified", "Migration(Modified(3))"},
      {StorageError(MigrationError::execute(8, DatabaseError::sqlite(1, "boom"))),
       "database migration failed: while executing migration 8: error returned from database: "
       "(code: 1) boom",
       "while executing migration 8: error returned from database: (code: 1) boom",
       R"(Migration(Execute(8, Sqlite { code: 1, message: "boom" })))"},
      {StorageError::invalid_theme("pur\"ple"), "invalid persisted theme: pur\"ple", std::nullopt,
       R"(InvalidTheme("pur\"ple"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.source(), c.source);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The first two cases are both database errors, so this distinguishes the absent row from other
  // failures of the same kind.
  EXPECT_TRUE(cases[0].error.is_row_not_found());
  EXPECT_FALSE(cases[1].error.is_row_not_found());
}

// Every failure of the migration runner names its kind and words itself; a database
// failure on its own is the bookkeeping table's.
TEST(MigrationError, EveryKindHasItsTextAndDebugForm) {
  using Kind = MigrationError::Kind;
  // Unlike the table for StorageError, the texts here lack the "database migration failed: "
  // prefix, which StorageError adds when it wraps a MigrationError. The last case builds the error
  // straight from a DatabaseError, which gives the Bookkeeping kind and a message without a
  // version number.
  struct Case {
    MigrationError error;
    Kind kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {MigrationError::modified(3), Kind::Modified,
       "migration 3 was previously applied but has been modified", "Modified(3)"},
      {MigrationError::missing(4), Kind::Missing,
       "migration 4 was previously applied but is missing in the resolved migrations",
       "Missing(4)"},
      {MigrationError::partially_applied(5), Kind::PartiallyApplied,
       "migration 5 is partially applied; repair the database, then remove its row from the "
       "_qel_migrations table by hand",
       "PartiallyApplied(5)"},
      {MigrationError::execute(6, DatabaseError::sqlite(1, "boom")), Kind::Execute,
       "while executing migration 6: error returned from database: (code: 1) boom",
       R"(Execute(6, Sqlite { code: 1, message: "boom" }))"},
      {MigrationError(DatabaseError::pool_timed_out()), Kind::Bookkeeping,
       "while executing migrations: pool timed out while waiting for an open connection",
       "Bookkeeping(PoolTimedOut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace qel::storage::test
