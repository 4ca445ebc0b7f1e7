/*
 * Writes the program's log through spdlog into one file per UTC day. A logger filters by level and
 * hands the event to a single sink; the sink formats the line on the calling thread and queues it,
 * and a writer thread takes the queue in batches and appends it to the file, changing files when
 * the date changes. start() builds this chain and publishes it as one shared LogState, and the
 * LogGuard it returns takes it down again. Loggers may be fetched before or after that, because
 * the sink drops lines while no state is set.
 */
#include "qel/core/base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "qel/base/escape.hpp"
#include "qel/base/warnings.hpp"

namespace qel::core::logging {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// ---- level filter ------------------------------------------------------------

namespace {

// The casts to unsigned char matter: isspace() is undefined for the negative values that bytes
// above 0x7F have where char is signed.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Letter case is ignored, so "WARN" gives Warn, but the name must match in full: "warning" gives
// nullopt.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off}};
  for (const auto& [name, level] : names)
    if (lower == name) return level;
  return std::nullopt;
}

// A blank inside the name is refused too, since trim() only takes the outer ones: "a b=info" makes
// the whole filter invalid.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.'))
      return false;
  return true;
}

// "a" covers "a" and "a::b", never "ab".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// spdlog has a critical level and Level does not, so critical events are logged as Error.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

}  // namespace

// One bad item rejects the whole text. "warn,a::b=debug" sets the fallback to Warn and one target
// to Debug; "a=info" alone leaves the fallback Off, so every other target is silent. Of several
// bare levels the last one counts.
std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
  if (trim(directives).empty()) return std::nullopt;
  LevelFilter filter;
  std::optional<Level> fallback;
  while (true) {
    const std::size_t comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    // Also refuses a trailing comma: "info," leaves an empty item for the second round.
    if (item.empty()) return std::nullopt;
    if (const std::size_t eq = item.find('='); eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      fallback = *level;
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.targets_.emplace_back(std::string(target), *level);
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  filter.fallback_ = fallback.value_or(Level::Off);
  return filter;
}

// A variable that is unset or does not parse gives the default filter, and a parse failure is not
// reported.
LevelFilter LevelFilter::from_environment(const Environment& env) {
  if (auto text = env(filter_variable))
    if (auto filter = parse(*text)) return *filter;
  return LevelFilter();
}

// The longest directive that covers the target wins, whatever the order. With "a::b=debug,a=info"
// the target "a::b::c" gets Debug and "a::x" gets Info; a target that no directive covers gets the
// fallback.
Level LevelFilter::level_for(std::string_view target) const {
  Level level = fallback_;
  std::size_t longest = 0;
  bool matched = false;
  // A later item for the same target overrides an earlier one.
  for (const auto& [directive, directive_level] : targets_)
    if (covers(directive, target) && (!matched || directive.size() >= longest)) {
      matched = true;
      longest = directive.size();
      level = directive_level;
    }
  return level;
}

// ---- line format ---------------------------------------------------------------

namespace {

// Control characters and DEL as \x codes, so that a logged text never breaks its line
// or drives the terminal; everything else as it is.
void append_clean(std::string& out, std::string_view text) {
  base::append_escaped(out, text, {.delete_code = true, .code = base::Escaping::Code::Byte});
}

// Padded to five characters, so that the targets start in the same column.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "  OFF";
  }
  return "";
}

struct UtcDate {
  int year, month, day;
};

// gmtime_r() fills the caller's own tm, so several threads can format lines at once; gmtime()
// would have them share one buffer.
std::tm utc(system_clock::time_point time) {
  const std::time_t seconds = system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

}  // namespace

// A time 1.25 s after the epoch at Info, with target "a" and message "x", gives
// "1970-01-01T00:00:01.250000Z  INFO a: x" and a newline. The newline is added after the escaping,
// so it is the only one in the line.
std::string format_line(system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
  const std::tm tm = utc(time);
  auto since_epoch = time.time_since_epoch();
  // floor() rather than a truncating cast keeps the fraction from 0 to 999999 before the epoch
  // too: -0.25 s floors to -1 s and leaves 750000.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch))
                    .count();
  char stamp[96];  // room for any int the compiler may assume, not only real dates
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  std::string line(stamp);
  line += level_text(level);
  line.push_back(' ');
  append_clean(line, target);
  line += ": ";
  append_clean(line, message);
  line.push_back('\n');
  return line;
}

// ---- daily file appender ------------------------------------------------------

std::string DailyFileAppender::file_name(std::string_view prefix, system_clock::time_point time) {
  // UTC like the stamps in the lines, so the file changes at midnight UTC and not at local
  // midnight.
  const std::tm tm = utc(time);
  char date[48];  // room for any int the compiler may assume, not only real dates
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string(prefix) + "." + date;
}

DailyFileAppender::DailyFileAppender(base::fs::Fd dir, std::string prefix, std::size_t max_files, Clock clock)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), max_files_(max_files), clock_(std::move(clock)) {}

// Opens the current day's file at once, so that a directory that cannot be used fails here and not
// at the first line. The directory is kept as a descriptor, and the later look-ups, opens and
// removals go through it instead of the path.
base::Result<DailyFileAppender> DailyFileAppender::open(const fs::path& directory,
                                                        std::string prefix, std::size_t max_files,
                                                        Clock clock) {
  auto dir = base::fs::open_directory(directory);
  if (!dir) return std::unexpected(dir.error());
  // A limit of 0 is taken as 1, since the file being written is kept in any case.
  DailyFileAppender appender(std::move(*dir), std::move(prefix), std::max<std::size_t>(max_files, 1),
                             std::move(clock));
  if (auto opened = appender.switch_to(file_name(appender.prefix_, appender.clock_())); !opened)
    return std::unexpected(opened.error());
  return appender;
}

namespace {

// "<prefix>.YYYY-MM-DD": the names of our own log files; nothing else is deleted.
bool is_log_name(std::string_view name, std::string_view prefix) {
  // 11 is the dot plus the ten characters of the date. Only the shape is tested, not the calendar:
  // "9999-99-99" passes as a date.
  if (name.size() != prefix.size() + 11 || !name.starts_with(prefix) || name[prefix.size()] != '.')
    return false;
  const std::string_view date = name.substr(prefix.size() + 1);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !std::isdigit(static_cast<unsigned char>(date[i]))) return false;
  }
  return true;
}

}  // namespace

// Deletes the oldest log files until one less than max_files_ is left, so that the new file fills
// the limit. With a limit of 3 and 5 files present, 3 go and 2 stay. A failure here is not
// reported, so it does not keep the new file from being opened.
void DailyFileAppender::prune_before_create() {
  // The listing takes over the descriptor it is given, so it gets one of its own and dir_ stays
  // usable for the look-ups and removals below.
  auto held = base::fs::open_directory_at(dir_.get(), ".");
  if (!held) return;
  auto listing = base::fs::DirectoryListing::of(std::move(*held));
  if (!listing) return;
  struct Entry {
    std::int64_t born_s, born_ns, changed_s, changed_ns;
    std::string name;
  };
  std::vector<Entry> files;
  // A failed read ends the listing: what was read is pruned all the same.
  for (auto entry = listing->next(); entry && *entry; entry = listing->next()) {
    const std::string_view name = (*entry)->name;
    if (!is_log_name(name, prefix_)) continue;
    // One that cannot be looked at is kept: pruning removes only what it knows.
    auto times = base::fs::times_at(dir_.get(), name);
    if (!times || !S_ISREG(times->mode)) continue;
    // Without a birth time (some file systems keep none) the last change decides
    // alone; it also breaks ties of the coarse file-system clock.
    const struct statx_timestamp born = times->born.value_or(statx_timestamp{});
    files.push_back({born.tv_sec, born.tv_nsec, times->changed.tv_sec, times->changed.tv_nsec,
                     std::string(name)});
  }
  // The name comes last, so that files with equal times are ordered by the date in their names.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.born_s, a.born_ns, a.changed_s, a.changed_ns, a.name) <
           std::tie(b.born_s, b.born_ns, b.changed_s, b.changed_ns, b.name);
  });
  // Room for the file about to be created.
  std::size_t remaining = files.size();
  for (const Entry& oldest : files) {
    if (remaining < max_files_) break;
    (void)base::fs::remove_at(dir_.get(), oldest.name);
    // Counted down even if the removal failed: a file that cannot be deleted does not cost a newer
    // one its place.
    --remaining;
  }
}

// file_ and current_ change only after the new file is open. If that fails, the old name stays in
// current_, so the next write() sees the difference and tries again.
base::Status DailyFileAppender::switch_to(const std::string& name) {
  // Pruning is only for a file that does not exist yet; reopening the day's file after a restart
  // deletes nothing.
  if (auto found = base::fs::status_at(dir_.get(), name); !found) {
    if (found.error().io_code() != std::errc::no_such_file_or_directory)
      return std::unexpected(found.error());
    prune_before_create();
  }
  // Close-on-exec, so that a launched engine never holds the log file.
  auto file = base::fs::open_at(dir_.get(), name, O_WRONLY | O_APPEND | O_CREAT, base::fs::private_file_mode);
  if (!file) return std::unexpected(file.error());
  file_ = std::move(*file);
  current_ = name;
  return {};
}

// The name is worked out anew for each write, so the change of day needs no timer. The day is that
// of the write: a line stamped just before midnight may stand in the next day's file.
base::Status DailyFileAppender::write(std::string_view bytes) {
  const std::string name = file_name(prefix_, clock_());
  if (name != current_ || !file_)
    if (auto switched = switch_to(name); !switched) return switched;
  return base::fs::write_all(file_.get(), bytes);
}

// ---- non-blocking writer --------------------------------------------------------

NonBlockingWriter::NonBlockingWriter(std::size_t capacity, Output output)
    : capacity_(capacity), output_(std::move(output)), thread_([this] { run(); }) {}

// Blocks until the thread has written the lines still queued, so a slow output delays the
// destruction.
NonBlockingWriter::~NonBlockingWriter() {
  {
    // Set under the mutex; otherwise the thread could test the flag, miss the change and fall
    // asleep just after the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

// Does not wait for the output: when the queue is full the new line is dropped and counted, and
// the older ones stay. Lines already taken by run() no longer count, so up to twice the capacity
// can be in memory.
bool NonBlockingWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
  }
  // After the lock is released, so the woken thread does not run straight into a held mutex.
  ready_.notify_one();
  return true;
}

std::uint64_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// Takes the whole queue in one swap and writes it without the mutex, so that a slow output does
// not hold up push().
void NonBlockingWriter::run() {
  std::deque<std::string> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Ends only when the queue is empty as well, so lines accepted before the stop are still
      // written.
      if (queue_.empty() && stopping_) return;
      batch.swap(queue_);
    }
    for (const std::string& line : batch) output_(line);
    batch.clear();
  }
}

// ---- the process-wide subscriber ------------------------------------------------

struct detail::LogState {
  // Kept for the loggers that are made after start(); current_level() asks it for their level.
  LevelFilter filter;
  std::unique_ptr<NonBlockingWriter> writer;
};

namespace {

// Set by start() and cleared again only when start() returns an error. The end of the LogGuard
// does not clear it, so logging can be started successfully once per process.
std::atomic<bool> installed{false};

// The one sink of every logger: hands formatted lines to the current writer, or
// drops them when logging has not started or has stopped.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // The local copy keeps the writer alive during push() even if the guard ends meanwhile. If it
    // is then the last reference, the writer is drained and joined here, on the logging thread.
    std::shared_ptr<detail::LogState> state = state_.load();
    if (!state) return;
    state->writer->push(format_line(msg.time, from_spdlog(msg.level),
                                    std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                    std::string_view(msg.payload.data(), msg.payload.size())));
  }
  // Lines go out on the writer thread, so flushing a logger neither waits nor hurries them.
  void flush() override {}
  // The line format is fixed by format_line(), so patterns and formatters set through spdlog are
  // ignored.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Atomic because any thread may log while start() sets the state or the guard clears it.
  std::atomic<std::shared_ptr<detail::LogState>> state_;
};

// Never destroyed: loggers may outlive every static of this file.
const std::shared_ptr<DispatchSink>& dispatch_ptr() {
  static auto* sink = new std::shared_ptr<DispatchSink>(std::make_shared<DispatchSink>());
  return *sink;
}

DispatchSink& dispatch() { return *dispatch_ptr(); }

// Makes look-up and registration one step. Without it two threads could both miss a name and both
// register it, and spdlog throws on the second.
std::mutex& logger_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Off while there is no state, so a logger fetched early stays quiet until start() gives it its
// level.
spdlog::level::level_enum current_level(std::string_view target) {
  auto state = dispatch().state_.load();
  return to_spdlog(state ? state->filter.level_for(target) : Level::Off);
}

}  // namespace

// The result may be kept across the start and end of logging: a logger made here is tied to the
// sink, not to a state, and start() and the guard adjust its level.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::lock_guard lock(logger_mutex());
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, dispatch_ptr());
  made->set_level(current_level(target));
  spdlog::register_logger(made);
  return made;
}

LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;

LogGuard::~LogGuard() {
  // Empty after a move; the guard that took the state over does the shutdown.
  if (!state_) return;
  // A copy, because a failed exchange writes into it. It also holds a reference, so the writer is
  // not let go before this body is left.
  std::shared_ptr<detail::LogState> expected = state_;
  // Before the levels are turned off: a logger made after the sweep below then finds no state and
  // starts at Off.
  dispatch().state_.compare_exchange_strong(expected, nullptr);
  {
    std::lock_guard lock(logger_mutex());
    // Calls made later stop at the level check instead of formatting a line that the sink would
    // drop.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(spdlog::level::off); });
  }
  // The writer writes what is queued and stops once the last user lets go of it.
  state_.reset();
}

// The steps that can return an error come first: claiming the flag, opening the file, starting the
// thread. Only then are the state and the loggers touched, so such a failure leaves spdlog as it
// was and start() may be called again.
std::expected<LogGuard, LoggingError> start(Options options) {
  if (installed.exchange(true))
    return std::unexpected(LoggingError{"a global logger has already been installed"});
  auto appender = DailyFileAppender::open(options.directory, options.prefix, options.max_files, options.clock);
  if (!appender) {
    installed = false;
    return std::unexpected(LoggingError{"cannot open the log file in " + options.directory.string() + ": " +
                                        appender.error().display()});
  }
  auto state = std::make_shared<detail::LogState>();
  state->filter = options.filter;
  // Shared with the lambda below, so the file lives as long as the writer that uses it.
  auto file = std::make_shared<DailyFileAppender>(std::move(*appender));
  // Write errors after start-up reach nobody: the writer thread swallows them.
  try {
    state->writer = std::make_unique<NonBlockingWriter>(
        options.queue_lines, [file](std::string_view line) { (void)file->write(line); });
  } catch (const std::system_error& e) {
    installed = false;
    return std::unexpected(LoggingError{std::string("cannot start the log writer: ") + e.what()});
  }
  // Published before the sweep: a logger made earlier is corrected by the sweep, and one made
  // later reads the new state. The other way round, a logger made in between would stay Off.
  dispatch().state_.store(state);

  std::lock_guard lock(logger_mutex());
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->set_level(to_spdlog(options.filter.level_for(l->name())));
  });
  // Made by hand, as logger() would lock the mutex that is already held here.
  for (std::string_view target : {performance_target, core_target}) {
    if (spdlog::get(std::string(target))) continue;
    auto made = std::make_shared<spdlog::logger>(std::string(target), dispatch_ptr());
    made->set_level(to_spdlog(options.filter.level_for(target)));
    spdlog::register_logger(made);
  }
  // Events of code that logs through the default logger carry the program's name.
  auto fallback = std::make_shared<spdlog::logger>("qel_launcher", dispatch_ptr());
  fallback->set_level(to_spdlog(options.filter.level_for("qel_launcher")));
  spdlog::set_default_logger(fallback);
  // What the foundation tells without failing a call goes to the same log.
  base::set_warning_sink([](std::string_view message) { spdlog::default_logger()->warn("{}", message); });
  return LogGuard(std::move(state));
}

// The usual set-up: only the directory and the filter are chosen here, the other options keep
// their defaults.
std::expected<LogGuard, LoggingError> init_logging(const AppPaths& paths) {
  Options options;
  options.directory = paths.logs;
  options.filter = LevelFilter::from_environment(process_environment());
  return start(std::move(options));
}

}  // namespace qel::core::logging
