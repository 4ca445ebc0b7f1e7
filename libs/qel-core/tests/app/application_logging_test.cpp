// What the application object writes into the log; logging starts once per process,
// so this is the one test of its executable.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qel/core/app/application.hpp"
#include "qel/core/base/logging.hpp"
#include "support.hpp"

namespace qel::core {
namespace {

namespace fs = std::filesystem;
using distribution::testing::read_file;
using distribution::testing::TempDir;

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ApplicationLogging, EventsOfOpeningThemeAndSnapshot) {
  TempDir dir;
  AppPaths paths{dir / "data", dir / "config", dir / "cache", dir / "data" / "logs", dir / "data" / "launcher.sqlite3"};
  ASSERT_TRUE(paths.prepare());
  // One fixed instant serves both the logger's clock and the file name looked up at the end, so a
  // run across midnight still finds its file.
  const auto now = std::chrono::system_clock::now();
  logging::Options options;
  options.directory = paths.logs;
  options.clock = [now] { return now; };
  auto guard = logging::start(options);
  ASSERT_TRUE(guard) << guard.error().display();

  {
    auto app = Application::open(paths);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->set_theme(storage::Theme::Dark));
    ASSERT_TRUE(app->startup_snapshot());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(paths.database.c_str(), &db), SQLITE_OK);
    // Emptying the table makes the next two calls fail, which lets the counts below show that a
    // failure adds no success line.
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM settings", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(app->startup_snapshot());
    EXPECT_FALSE(app->set_theme(storage::Theme::Light));
  }
  // Assigning an error destroys the guard held until now, before the log file is read.
  guard = std::unexpected(logging::LoggingError{"stopped"});

  const std::string text = read_file(paths.logs / logging::DailyFileAppender::file_name("launcher", now));
  EXPECT_EQ(count(text, " INFO qel_launcher::performance: storage initialization completed operation=storage_open "),
            1u)
      << text;
  EXPECT_EQ(count(text, " INFO qel_core: application storage initialized\n"), 1u) << text;
  EXPECT_EQ(count(text, " INFO qel_core: theme updated theme=Dark\n"), 1u) << text;
  EXPECT_EQ(count(text, "theme=Light"), 0u) << "a failed change logs nothing";
  // Logged only when the snapshot succeeded.
  EXPECT_EQ(count(text, " INFO qel_launcher::performance: initial desktop state loaded operation=startup_snapshot "
                        "elapsed_us="),
            1u)
      << text;
  // Matches the two performance events above; a third would mean that the failed snapshot had been
  // logged as a success.
  EXPECT_EQ(count(text, "outcome=success\n"), 2u) << text;
}

}  // namespace
}  // namespace qel::core
