/*
 * Runs the application object over a temporary home directory and checks its diagnostics, theme
 * setting, thread pool and download providers. Home resolves and prepares the paths, and a test
 * then opens the application on them. Failures are provoked from outside, by changing the database
 * through a second SQLite connection or by putting a directory where its file belongs. The
 * provider test goes through opening, a refused second opening and reopening in that order,
 * because an open provider holds its state.
 */
#include "qel/core/app/application.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "qel/core/app/errors.hpp"
#include "support.hpp"
#include "tuf_fixtures.hpp"

namespace qel::core {
namespace {

namespace fs = std::filesystem;
using distribution::testing::TempDir;

// Application paths under a temporary home, prepared.
struct Home {
  TempDir dir;
  AppPaths paths;
  Home() {
    // Just these two variables are visible to the lookup; another name yields nothing, so the data
    // directory falls back to its place under HOME, which the diagnostics test checks.
    std::map<std::string, std::string> env{{"HOME", dir.path().string()},
                                           {"XDG_CACHE_HOME", (dir / "cache-home").string()}};
    paths = *AppPaths::resolve(
        [env](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          // Wrapping the value in an optional gives both branches a common type.
          return it == env.end() ? std::nullopt : std::optional(it->second);
        },
        [] { return std::nullopt; });
    EXPECT_TRUE(paths.prepare());
  }
  std::string paths_json() const { return *paths.to_json(); }
};

// Works through a connection of its own while the application has the file open. A failed ASSERT
// here leaves this helper but not the calling test.
void sql(const fs::path& database, const char* statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  // SQLite accepts null here, which is what message remains when the statement succeeds.
  sqlite3_free(message);
  sqlite3_close(db);
}

TEST(Application, OpensTheDatabaseAndReportsDiagnostics) {
  Home home;
  auto app = Application::open(home.paths);
  ASSERT_TRUE(app) << app.error().display();
  EXPECT_TRUE(fs::is_regular_file(home.paths.database));
  EXPECT_EQ(app->paths(), home.paths);
  EXPECT_EQ(app->blocking().size(), Application::blocking_threads);
  EXPECT_NE(app->engines(), nullptr);
  EXPECT_NE(app->projects(), nullptr);

  auto diagnostics = app->diagnostics();
  ASSERT_TRUE(diagnostics) << diagnostics.error().display();
  EXPECT_TRUE(diagnostics->database_ready);
  EXPECT_EQ(*diagnostics, app->diagnostics_snapshot());
  // Compares the whole text, so the order of the keys is checked along with their values.
  EXPECT_EQ(*diagnostics->to_json(), R"({"version":"0.1.0","platform":"linux","architecture":"x86_64",)"
                                     R"("database_ready":true,"paths":)" +
                                         home.paths_json() + "}");
  EXPECT_TRUE(home.paths_json().starts_with(R"({"data":")" + (home.dir / ".local/share/qellauncher").string()))
      << home.paths_json();
  EXPECT_EQ(app->trust_base(), home.paths.data / "distribution-trust");
}

TEST(Application, ThemeChangeReachesTheStartupSnapshot) {
  Home home;
  auto app = Application::open(home.paths);
  ASSERT_TRUE(app);
  auto first = app->startup_snapshot();
  ASSERT_TRUE(first);
  // A fresh database starts with the System theme, so the later Dark must come from the call
  // below.
  EXPECT_EQ(first->settings.theme, storage::Theme::System);

  auto settings = app->set_theme(storage::Theme::Dark);
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_EQ(settings->theme, storage::Theme::Dark);
  auto snapshot = app->startup_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot->to_json(), R"({"settings":{"theme":"dark"},"diagnostics":)" +
                                      *app->diagnostics_snapshot().to_json() + "}");

  // Reopened, the theme is still there.
  auto reopened = Application::open(home.paths);
  // The first application object is still open at this point, so the theme is read from the shared
  // database file and not from its memory.
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->startup_snapshot()->settings.theme, storage::Theme::Dark);
}

TEST(Application, ABrokenDatabaseFailsInsteadOfReportingNotReady) {
  Home home;
  auto app = Application::open(home.paths);
  ASSERT_TRUE(app);
  // Removes the row but keeps the table, so the query itself runs and then finds nothing, which is
  // the message expected below.
  sql(home.paths.database, "DELETE FROM settings");

  auto diagnostics = app->diagnostics();
  ASSERT_FALSE(diagnostics);
  EXPECT_EQ(diagnostics.error().kind(), AppError::Kind::Storage);
  EXPECT_EQ(diagnostics.error().display(),
            "database operation failed: no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(errors::classify_error(diagnostics.error()), errors::ErrorCode::Storage);
  EXPECT_FALSE(app->startup_snapshot());

  auto theme = app->set_theme(storage::Theme::Light);
  ASSERT_FALSE(theme);
  // Reading and changing the settings meet the same missing row and so report the same text.
  EXPECT_EQ(theme.error().display(), diagnostics.error().display());
  // The snapshot that cannot fail still answers.
  EXPECT_TRUE(app->diagnostics_snapshot().database_ready);
}

TEST(Application, OpeningFailsWithTheStoreError) {
  Home home;
  fs::create_directory(home.paths.database);  // a directory where the file belongs
  auto app = Application::open(home.paths);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().kind(), AppError::Kind::Storage);
  // The application's error shows the text of the storage error it carries, without a prefix of
  // its own.
  EXPECT_EQ(app.error().display(), app.error().get<storage::StorageError>()->display());
  EXPECT_EQ(errors::ErrorReport::from_error(app.error()).code, errors::ErrorCode::Storage);
}

TEST(Application, BlockingWorkRunsOnThePoolNotOnTheCaller) {
  Home home;
  auto app = Application::open(home.paths);
  ASSERT_TRUE(app);
  const auto caller = std::this_thread::get_id();
  // The lambda refers to app by reference; waiting on the future below keeps app alive until the
  // work is done.
  auto future = app->blocking().submit([&] { return std::pair(std::this_thread::get_id(), app->diagnostics()); });
  auto [thread, diagnostics] = future.get();
  EXPECT_NE(thread, caller);
  EXPECT_TRUE(diagnostics);
}

TEST(Application, DownloadProviderOpensTheRequestedRepository) {
  Home home;
  auto app = Application::open(home.paths);
  ASSERT_TRUE(app);
  const fs::path scenario = distribution::testing::scenario("consistent-ed25519");
  const fs::path root = home.dir / "root.json";
  // The request names a copy of the root inside the temporary home.
  fs::copy_file(scenario / "root.json", root);

  download_jobs::DownloadRequest request{(scenario / "repo-1").string(), false, root.string(),
                                         distribution::model::Channel::Stable, "r", {}};
  {
    auto provider = app->download_provider(request);
    ASSERT_TRUE(provider) << provider.error().display();
    const std::string identity =
        distribution::trusted::root_identity(distribution::testing::read_file(root));
    // The identity is computed from the bytes of the root file and also names the directory below
    // the trust base that holds this repository's state.
    EXPECT_EQ(provider->root_identity(), identity);
    EXPECT_TRUE(fs::exists(app->trust_base() / identity / "provider.lock"));
    // While it is held, the same repository cannot be opened again.
    auto second = app->download_provider(request);
    ASSERT_FALSE(second);
    // The inner scope matters: the first provider must still be alive here for the second to be
    // refused, and gone before the next opening.
    EXPECT_TRUE(second.error().display().starts_with("invalid distribution metadata: trusted provider state is in use"))
        << second.error().display();
  }
  EXPECT_TRUE(app->download_provider(request)) << "dropping the provider releases its state";

  // The same text read as a URL is refused: HTTPS needs an https base with a slash.
  request.https = true;
  auto as_url = app->download_provider(request);
  ASSERT_FALSE(as_url);
  EXPECT_NE(errors::classify_error(as_url.error()), errors::ErrorCode::Internal);

  request.https = false;
  // A path that does not exist gets the same message as one that is not a regular file.
  request.trusted_root = (home.dir / "gone.json").string();
  auto missing_root = app->download_provider(request);
  ASSERT_FALSE(missing_root);
  EXPECT_EQ(missing_root.error().display(), "invalid distribution metadata: trusted root must be a regular file");
}

}  // namespace
}  // namespace qel::core
