// Logging: daily log files in the logs directory, written by one background thread.
//
// `init_logging` starts it once per process: the appender writes "launcher.<date>"
// (UTC date, year-month-day) in the logs directory, switching files at the first
// line after the date changed and keeping at most 7 of them (the oldest are deleted
// before a new file is created); lines are formatted on the caller's thread and
// handed to the writer thread over a queue of at most 128,000 lines, and a line that
// finds the queue full is dropped: logging never makes a caller wait for the disk.
// The log file is opened with O_CLOEXEC, so launched engines never inherit it.
//
// Events are spdlog loggers named by their target: `logger("qel_core::app")`. The
// level filter comes from the environment variable QEL_LAUNCHER_LOG: comma-separated
// items, each a bare level (the default for every target) or target=level (that
// target and the targets below it, "a" covering "a::b"; the longest match wins); the
// levels are trace, debug, info, warn, error and off, in any case. Unset, empty or
// not parsable as a whole, it is "info". Without a bare level, targets that no item
// names are off.
//
// A line: "<UTC time with microseconds>Z <LEVEL> <target>: <message>"; control
// characters of the target and the message are written as "\xNN", so a line holds
// no terminal escape sequence and no line break of its own.
//
// Everything here is safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "qel/base/error.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/result.hpp"
#include "qel/core/base/paths.hpp"

namespace qel::core::logging {

// The variable that carries the filter directives.
inline constexpr std::string_view filter_variable = "QEL_LAUNCHER_LOG";
// The target of every performance event.
inline constexpr std::string_view performance_target = "qel_launcher::performance";
// The target of the core library's own events.
inline constexpr std::string_view core_target = "qel_core";

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

class LevelFilter {
 public:
  // "info" for every target.
  LevelFilter() = default;
  // The directives, or nothing when any item does not parse (or the text is empty).
  static std::optional<LevelFilter> parse(std::string_view directives);
  // From `filter_variable` of `env`; unset or unparsable gives "info".
  static LevelFilter from_environment(const Environment& env);

  // The least severe level written for `target`.
  Level level_for(std::string_view target) const;

 private:
  Level fallback_ = Level::Info;
  std::vector<std::pair<std::string, Level>> targets_;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The daily rolling file. Used by one thread at a time (the writer thread).
class DailyFileAppender {
 public:
  // Opens the directory and the file of the current date (created when missing);
  // fails when either cannot be opened for writing.
  static base::Result<DailyFileAppender> open(const std::filesystem::path& directory,
                                              std::string prefix, std::size_t max_files,
                                              Clock clock);
  DailyFileAppender(DailyFileAppender&&) noexcept = default;
  DailyFileAppender& operator=(DailyFileAppender&&) noexcept = default;

  // Appends the bytes to the file of the current date, switching files first when the
  // date changed. A failure (also to open the next file) is returned, and the next
  // write tries again.
  base::Status write(std::string_view bytes);

  // "<prefix>.<YYYY-MM-DD>" for the UTC date of `time`.
  static std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

 private:
  DailyFileAppender(base::fs::Fd dir, std::string prefix, std::size_t max_files, Clock clock);
  base::Status switch_to(const std::string& name);
  void prune_before_create();

  base::fs::Fd dir_;
  base::fs::Fd file_;
  std::string prefix_;
  std::size_t max_files_;
  Clock clock_;
  std::string current_;
};

// The bounded queue and its one writer thread. Pushing never waits for the output:
// a line that finds the queue full is dropped and counted. Destroying the writer
// writes every queued line, then stops the thread.
class NonBlockingWriter {
 public:
  using Output = std::function<void(std::string_view)>;
  NonBlockingWriter(std::size_t capacity, Output output);
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // False when the line was dropped.
  bool push(std::string line);
  std::uint64_t dropped() const;

 private:
  void run();

  const std::size_t capacity_;
  Output output_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Formats one event as a line (with its trailing newline).
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message);

struct Options {
  std::filesystem::path directory;
  std::string prefix = "launcher";
  std::size_t max_files = 7;
  std::size_t queue_lines = 128'000;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  LevelFilter filter;
};

struct LoggingError {
  std::string message;
  const std::string& display() const { return message; }
};

namespace detail {
struct LogState;
}

// While it lives the writer thread runs; destroying it writes the queued lines and
// stops the thread. Loggers used after that write nothing.
class LogGuard {
 public:
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

 private:
  friend std::expected<LogGuard, LoggingError> start(Options options);
  explicit LogGuard(std::shared_ptr<detail::LogState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LogState> state_;
};

// Starts logging into `paths.logs` with the filter of the process environment.
std::expected<LogGuard, LoggingError> init_logging(const AppPaths& paths);
// The same with every setting given. Only one start per process succeeds; a second
// fails with "a global logger has already been installed".
std::expected<LogGuard, LoggingError> start(Options options);

// The logger of `target`, made on first use. Before logging starts, and after its
// guard is gone, it writes nothing.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace qel::core::logging
