// Logging is process-wide and starts once: everything about `init_logging` is in
// this one test, in a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qel/core/base/logging.hpp"
#include "qel/core/base/performance.hpp"
#include "qel/base/warnings.hpp"
#include "qel/storage/store.hpp"
#include "support.hpp"

namespace qel::core::logging {
namespace {

namespace fs = std::filesystem;
using distribution::testing::read_file;
using distribution::testing::TempDir;

TEST(InitLogging, WritesFilteredLinesOfEveryTargetIntoTheDailyFile) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("QEL_LAUNCHER_LOG", "debug,((", 1);  // does not parse: "info"
  // Has to follow the environment changes above, which direct the log and the database into the
  // temporary home.
  auto paths = AppPaths::resolve();
  ASSERT_TRUE(paths);
  ASSERT_TRUE(paths->prepare());

  // Created before logging starts and kept: its first line is dropped and not saved for later, but
  // the same logger writes once logging has started.
  auto early = logger("qel_core::early");
  early->info("before logging started");

  // An optional, so that the guard can be ended in the middle of the test and the file read
  // afterwards.
  std::optional<LogGuard> guard;
  {
    auto started = init_logging(*paths);
    ASSERT_TRUE(started) << started.error().display();
    guard.emplace(std::move(*started));
  }
  // The refused second start must leave the first one working, as the lines logged from here on
  // are still expected in the file.
  auto again = init_logging(*paths);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "a global logger has already been installed");

  early->info("early logger after start");
  logger("qel_core::test")->info("an info event path={}", "/p");
  // Dropped, since the unusable filter above falls back to "info".
  logger("qel_core::test")->debug("a debug event");
  logger("qel_core::test")->warn("escape \x1b[31m");
  base::warn("a warning of the foundation");
  performance::emit("native startup phase completed",
                    {{"phase", std::string_view("native_bootstrap")}, {"elapsed_us", std::uint64_t{7}}});
  // Opening the store logs a performance line of its own, which is looked for below.
  auto store = storage::Store::open(paths->database);
  ASSERT_TRUE(store) << store.error().display();
  guard.reset();  // writes what is queued
  logger("qel_core::test")->info("after the guard is gone");

  const fs::path file = paths->logs / DailyFileAppender::file_name("launcher", std::chrono::system_clock::now());
  ASSERT_TRUE(fs::exists(file)) << file;
  // Read only after the guard has gone; before that, lines may still be queued.
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("before logging started"), std::string::npos);
  EXPECT_NE(text.find(" INFO qel_core::early: early logger after start\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO qel_core::test: an info event path=/p\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("a debug event"), std::string::npos) << text;
  // The escape byte arrives as the four visible characters \x1b, so logged text cannot send
  // control sequences to a terminal.
  EXPECT_NE(text.find(" WARN qel_core::test: escape \\x1b[31m\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find(" WARN qel_launcher: a warning of the foundation\n"), std::string::npos) << text;
  // No outcome was passed to `emit`; it adds `outcome=success` itself after the given fields.
  EXPECT_NE(text.find(" INFO qel_launcher::performance: native startup phase completed phase=native_bootstrap "
                      "elapsed_us=7 outcome=success\n"),
            std::string::npos)
      << text;
  // Stops after the operation, because the rest of the line varies between runs.
  EXPECT_NE(text.find(" INFO qel_launcher::performance: storage initialization completed operation=storage_open "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("after the guard is gone"), std::string::npos);
}

}  // namespace
}  // namespace qel::core::logging
