/*
 * Checks the launcher's logging from the level filter and the line format down to the daily files,
 * the queue in front of them and the performance lines. Nothing here depends on the process
 * environment or today's date: the filter gets a lookup function, and the appender gets a
 * `FakeClock` whose time point it shares with the test. Moving that clock after `open` is
 * therefore seen by the next `write`, which is the step that changes files and deletes old ones.
 * The queue test uses promises instead of sleeps, so its order of events is fixed.
 */
#include "qel/core/base/logging.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "qel/core/base/performance.hpp"
#include "file_checks.hpp"
#include "support.hpp"

namespace qel::core::logging {
namespace {

namespace fs = std::filesystem;
using distribution::testing::names_in;
using distribution::testing::read_file;
using distribution::testing::TempDir;
using distribution::testing::write_file;
using std::chrono::system_clock;

// A text with one bad directive is dropped whole, not in part: "debug,a=verbose" gives Info for
// `b` too, although "debug" alone would be valid.
TEST(LevelFilter, ParsesDirectivesOrFallsBackToInfo) {
  struct Case {
    std::optional<std::string> text;
    std::map<std::string, Level> expected;  // target -> level
  };
  // A directive covers its target and what follows it after "::", so "qel_core=trace" reaches
  // "qel_core::app" but not "qel_corex". The longest matching target wins in whatever order the
  // text lists them. A valid text without a bare level leaves the other targets Off, unlike an
  // unusable text, which gives Info.
  const std::vector<Case> cases = {
      {std::nullopt, {{"a", Level::Info}, {"qel_launcher::performance", Level::Info}}},
      {"", {{"a", Level::Info}}},
      {"   ", {{"a", Level::Info}}},
      {"debug", {{"a", Level::Debug}, {"b::c", Level::Debug}}},
      {"WARN", {{"a", Level::Warn}}},
      {"nonsense", {{"a", Level::Info}}},
      {"info,", {{"a", Level::Info}}},
      {"debug,a=verbose", {{"a", Level::Info}, {"b", Level::Info}}},
      {"=debug", {{"a", Level::Info}}},
      {"a b=debug", {{"a b", Level::Info}, {"x", Level::Info}}},
      {"error, qel_core=trace", {{"qel_core", Level::Trace}, {"qel_core::app", Level::Trace},
                                 {"qel_corex", Level::Error}, {"other", Level::Error}}},
      {"qel_core=debug", {{"qel_core::app", Level::Debug}, {"other", Level::Off}}},
      {"a=warn,a::b=trace", {{"a", Level::Warn}, {"a::b", Level::Trace}, {"a::b::c", Level::Trace}, {"a::c", Level::Warn}}},
      {"a::b=trace,a=warn", {{"a::b::c", Level::Trace}, {"a::c", Level::Warn}}},
      {"off", {{"a", Level::Off}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    // Stands in for the process environment and also checks which variable the filter asks for.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      EXPECT_EQ(name, "QEL_LAUNCHER_LOG");
      return c.text;
    };
    const LevelFilter filter = LevelFilter::from_environment(env);
    for (const auto& [target, level] : c.expected) EXPECT_EQ(filter.level_for(target), level) << target;
  }
}

TEST(LogLine, PlainTextWithoutEscapeSequences) {
  // The seconds fall on midnight UTC, so the 42 microseconds show that the fraction is padded to
  // six digits.
  const auto time = system_clock::time_point(std::chrono::seconds(1'797'206'400) + std::chrono::microseconds(42));
  // The level is right-aligned to five characters, hence two spaces before INFO and one before
  // WARN.
  EXPECT_EQ(format_line(time, Level::Info, "qel_core", "application storage initialized"),
            "2026-12-14T00:00:00.000042Z  INFO qel_core: application storage initialized\n");
  // Control bytes in the target and in the message become `\xNN`, newline and tab included. The
  // one raw newline is the closing one, so a message cannot spread over several lines or colour a
  // terminal.
  const std::string line = format_line(time, Level::Warn, "t\x1b[31m", "red \x1b[0m\nnext\tline\x7f");
  EXPECT_EQ(line, "2026-12-14T00:00:00.000042Z  WARN t\\x1b[31m: red \\x1b[0m\\x0anext\\x09line\\x7f\n");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// A clock the test moves by hand.
struct FakeClock {
  // Held by pointer so that the closures made by `clock()` and the test look at the same time
  // point.
  std::shared_ptr<system_clock::time_point> now =
      std::make_shared<system_clock::time_point>(std::chrono::seconds(1'797'206'400));  // 2026-12-14
  // The closure copies the pointer, not the time, so an appender opened earlier sees each later
  // move.
  Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance_days(int days) { *now += std::chrono::hours(24 * days); }
};

// The day is padded to two digits, so a name has 19 characters and byte order is date order within
// the month.
std::string december(int day) {
  char name[32];
  std::snprintf(name, sizeof name, "launcher.2026-12-%02d", day);
  return name;
}

// Whether `names`, in byte order as `names_in` gives them, holds `name`.
bool holds(const std::vector<std::string>& names, std::string_view name) {
  // A binary search needs sorted input; an unsorted list could miss a name that is there.
  return std::binary_search(names.begin(), names.end(), name);
}

TEST(DailyFileAppender, AppendsToTheFileOfTheDayAndSwitchesAtTheFirstLineOfTheNext) {
  TempDir logs;
  FakeClock clock;
  write_file(logs / "launcher.2026-12-14", "earlier\n");
  auto appender = DailyFileAppender::open(logs.path(), "launcher", 7, clock.clock());
  ASSERT_TRUE(appender) << appender.error().display();
  ASSERT_TRUE(appender->write("one\n"));
  *clock.now += std::chrono::hours(23);
  // It is now 23:00 on the 14th, still the same UTC day, so the line joins the same file.
  ASSERT_TRUE(appender->write("two\n"));
  EXPECT_EQ(read_file(logs / "launcher.2026-12-14"), "earlier\none\ntwo\n");
  clock.advance_days(1);
  EXPECT_FALSE(fs::exists(logs / "launcher.2026-12-15")) << "no file before its first line";
  ASSERT_TRUE(appender->write("three\n"));
  EXPECT_EQ(read_file(logs / "launcher.2026-12-15"), "three\n");
  // A log file is its user's alone, whatever the umask.
  struct stat made {};
  ASSERT_EQ(::stat((logs / "launcher.2026-12-15").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 077, 0u);
  EXPECT_EQ(read_file(logs / "launcher.2026-12-14"), "earlier\none\ntwo\n");
}

// The limit counts files, not days. Room is made when a new file is due, so the clock moving on
// deletes nothing by itself.
TEST(DailyFileAppender, KeepsSevenFilesDeletingTheOldestBeforeCreatingTheNext) {
  TempDir logs;
  FakeClock clock;
  // Seven days of files, created oldest first; other files are not ours to delete.
  for (int day = 8; day <= 14; ++day) write_file(logs / december(day), "x\n");
  write_file(logs / "launcher.sqlite3", "keep");
  write_file(logs / "launcher.2026-12-01.bak", "keep");
  write_file(logs / "process-1.log", "keep");
  // A directory is neither counted nor deleted, even with the name of a log file.
  fs::create_directory(logs / "launcher.2026-11-30");

  auto appender = DailyFileAppender::open(logs.path(), "launcher", 7, clock.clock());
  ASSERT_TRUE(appender);
  ASSERT_TRUE(appender->write("today\n"));
  EXPECT_TRUE(fs::exists(logs / "launcher.2026-12-08")) << "nothing is deleted while today's file exists";

  clock.advance_days(1);
  // The files of the 8th to the 14th fill the limit of seven, so the 8th must go before the 15th
  // is created.
  ASSERT_TRUE(appender->write("tomorrow\n"));
  auto names = names_in(logs.path());
  EXPECT_FALSE(holds(names, "launcher.2026-12-08"));
  for (int day = 9; day <= 15; ++day) EXPECT_TRUE(holds(names, december(day))) << day;
  for (const char* other : {"launcher.sqlite3", "launcher.2026-12-01.bak", "process-1.log", "launcher.2026-11-30"})
    EXPECT_TRUE(holds(names, other)) << other;

  // Skipping days still leaves seven.
  clock.advance_days(3);
  // Now the 18th: the 9th goes, leaving the 10th to the 15th and the new file.
  ASSERT_TRUE(appender->write("later\n"));
  names = names_in(logs.path());
  EXPECT_FALSE(holds(names, "launcher.2026-12-09"));
  EXPECT_TRUE(holds(names, "launcher.2026-12-18"));
  int ours = 0;
  // The length leaves out the ".bak" file and the prefix leaves out the November directory.
  for (const auto& name : names) ours += name.size() == 19 && name.starts_with("launcher.2026-12-") ? 1 : 0;
  EXPECT_EQ(ours, 7);
}

// With a limit of two, the file of the 14th pushes one out: the 13th, although the 1st sorts
// before it.
TEST(DailyFileAppender, OldestMeansCreatedFirstNotNamedFirst) {
  TempDir logs;
  FakeClock clock;
  write_file(logs / "launcher.2026-12-13", "created first\n");
  write_file(logs / "launcher.2026-12-01", "created second\n");
  // Where the file system keeps no birth time the last change stands for it.
  fs::last_write_time(logs / "launcher.2026-12-13", fs::file_time_type::clock::now() - std::chrono::hours(2));
  // Two hours against one gives the change times the same order as the creation, so the result is
  // the same on either kind of file system.
  fs::last_write_time(logs / "launcher.2026-12-01", fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto appender = DailyFileAppender::open(logs.path(), "launcher", 2, clock.clock());
  ASSERT_TRUE(appender);
  ASSERT_TRUE(appender->write("x\n"));
  auto names = names_in(logs.path());
  EXPECT_FALSE(holds(names, "launcher.2026-12-13"));
  EXPECT_TRUE(holds(names, "launcher.2026-12-01"));
  EXPECT_TRUE(holds(names, "launcher.2026-12-14"));
}

TEST(DailyFileAppender, FailsWhenTheDirectoryCannotBeWritten) {
  TempDir base;
  FakeClock clock;
  // The folder is not created on demand, and the failure comes from `open`, not from the first
  // `write`.
  auto missing = DailyFileAppender::open(base / "missing", "launcher", 7, clock.clock());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errno_value(), ENOENT);
  // A folder nobody may write in, tried as a user (root writes in every folder).
  fs::create_directory(base / "ro");
  ::chmod(base.path().c_str(), 0755);
  ::chmod((base / "ro").c_str(), 0555);
  // The child can hand back only a string, so the errno travels as text. The base has mode 0755 so
  // that the other user gets through it and is refused by the 0555 folder itself.
  const std::string readonly = distribution::testing::in_child(
      [&] {
        auto opened = DailyFileAppender::open(base / "ro", "launcher", 7, clock.clock());
        return opened ? std::string("opened") : std::to_string(opened.error().errno_value());
      },
      {.soft_descriptors = std::nullopt, .unprivileged = true});
  ::chmod((base / "ro").c_str(), 0755);
  EXPECT_EQ(readonly, std::to_string(EACCES));
}

TEST(DailyFileAppender, ALaunchedChildDoesNotInheritTheLogFile) {
  TempDir logs;
  FakeClock clock;
  auto appender = DailyFileAppender::open(logs.path(), "launcher", 7, clock.clock());
  ASSERT_TRUE(appender);
  // `/proc/self` is here the `ls` process, so an inherited descriptor would be listed with the
  // path it points to.
  auto listing = distribution::testing::run({"/bin/ls", "-l", "/proc/self/fd/"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out.find("launcher.2026-12-14"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find(logs.path().string()), std::string::npos) << listing.out;
}

TEST(NonBlockingWriter, DropsNewLinesWhenFullInsteadOfWaiting) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // Filled on the writer's thread and read after the block, when the writer is gone, so it needs
  // no lock.
  std::vector<std::string> written;
  bool first = true;
  std::uint64_t dropped = 0;
  {
    // Room for three waiting lines; the one the callback is working on does not count.
    NonBlockingWriter writer(3, [&](std::string_view line) {
      if (first) {
        first = false;
        entered.set_value();
        released.wait();
      }
      written.emplace_back(line);
    });
    ASSERT_TRUE(writer.push("a"));
    // Without this wait "a" could still be in the queue, and "d" would be refused instead of "e".
    entered.get_future().wait();  // the writer thread is stuck on "a"
    EXPECT_TRUE(writer.push("b"));
    EXPECT_TRUE(writer.push("c"));
    EXPECT_TRUE(writer.push("d"));
    EXPECT_FALSE(writer.push("e"));
    EXPECT_FALSE(writer.push("f"));
    dropped = writer.dropped();
    // Must come before the block ends: destruction waits for the queue to be written, which cannot
    // happen while the callback is held.
    release.set_value();
  }  // destruction writes what is queued
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(PerformanceEvent, LineAndMicroseconds) {
  // Fields keep the order given, and the outcome is added at the end.
  EXPECT_EQ(performance::line("engine registry listed", {{"operation", std::string_view("engine_list")},
                                                         {"installation_count", std::uint64_t{2}},
                                                         {"elapsed_us", std::uint64_t{15}}}),
            "engine registry listed operation=engine_list installation_count=2 elapsed_us=15 outcome=success");
  using namespace std::chrono;
  // Fractions are cut, not rounded: 2,000,001.999 microseconds give 2,000,001.
  EXPECT_EQ(performance::micros(seconds(2) + nanoseconds(1'999)), 2'000'001u);
  EXPECT_EQ(performance::micros(nanoseconds(999)), 0u);
  EXPECT_EQ(performance::micros(-nanoseconds(5)), 0u);
}

}  // namespace
}  // namespace qel::core::logging
