// The lifecycle registry: which long operations run, whether the process may exit,
// and the two per-run preferences for the tray and desktop notifications.
//
// `Lifecycle` is a cheap, copyable handle to one record behind one leaf mutex; every
// copy and every live `Activity` share it. An activity is a move-only guard that a
// command holds for the whole of its work: ending it (destroying the guard) ends the
// operation exactly once, on success, failure or abandonment. Running activities are
// counted per label and reported in byte order of the labels.
//
// Rules:
//   - `begin` is refused while the process is exiting or an exclusive activity runs;
//   - `begin_exclusive` is refused while exiting, while an exclusive activity runs and
//     while any activity runs;
//   - an exit is granted only while nothing runs; once granted the process stays
//     exiting, and a refusal sets the quit-blocked notice;
//   - the notice is cleared by every successful begin and when the last activity ends;
//   - after a poisoned lock begins, snapshots and preference changes fail with the
//     "lifecycle" poisoned-lock error, exits are refused without a notice, and ending
//     activities and notifications do nothing.
//
// The record also keeps the session's recent activities, each by the command that
// holds it, so that a page built afresh (another page shown, a reload) learns what
// still runs and how what ended came out: every running one, and the last
// `kept_ended` that ended, each with the answer its command gave (the result as
// written for the page, or the error). A result longer than `kept_result_bytes` is
// kept as null: the page reads what it shows again. Ids grow by one per activity
// from 1 for the whole run; each end takes the next number of a second sequence
// (`ended`, from 1), so that a page that follows the record asks only for the
// outcomes that ended after the last it has (`snapshot(told)`): every record still
// comes with its id, command, state and end, but the result and error of those that
// ended at or before `told` stay out, and a page polling every second is sent each
// outcome once. A running activity whose command reports progress keeps the last
// payload it reported (`note_progress`, up to `kept_progress_bytes`), so that a page
// loaded while it runs shows where it stands before the next payload comes. A command that holds no activity may still be followed
// (`follow`): it is kept in that list the same way, but counts in no label, so it
// never blocks an exit.
//
// The shell learns when the registry turns busy (its first activity begins) and idle
// again (its last one ends) through `on_busy_change`, so that it can hold off the
// desktop session's logout meanwhile.
// Safe to use from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/desktop/answer.hpp"
#include "qel/desktop/command_error.hpp"
#include "qel/desktop/guarded.hpp"
#include "qel/desktop/shell_host.hpp"
#include "qel/base/record.hpp"

namespace qel::desktop::lifecycle {

inline constexpr std::string_view exiting_message =
    "Launcher is exiting or applying an application update";
inline constexpr std::string_view exclusive_message =
    "Close or finish active Launcher operations before updating";
inline constexpr std::string_view quit_blocked_message =
    "Quit blocked while Launcher operations are active";
inline constexpr std::string_view tray_unavailable_message = "The system tray is unavailable";
inline constexpr std::string_view window_unavailable_message = "Launcher window unavailable";
inline constexpr std::string_view quit_blocked_notice =
    "Quit blocked while Launcher operations are active. Wait for completion or cancel a "
    "cancellable download.";

struct ActivityStatus {
  std::string label;
  std::uint64_t count = 0;
  bool operator==(const ActivityStatus&) const = default;
};

inline constexpr std::size_t kept_ended = 32;
inline constexpr std::size_t kept_result_bytes = 64 * 1024;
inline constexpr std::size_t kept_progress_bytes = 4 * 1024;

enum class ActivityState : std::uint8_t { running, ended };

// An answer's JSON, kept as the page received it and written back as it is.
struct AnswerText {
  std::string json;
  bool operator==(const AnswerText&) const = default;
};

// One activity of the session: while running, neither `result` nor `error`; once
// ended, the one its command answered with (a result kept as null when too long).
// `cancel_requested` once a cancel of it was asked for, so that a page loaded
// afterwards shows the cancel under way and its ending as the cancel's. `ended` is
// its number in the order of ends, 0 while it runs. `progress`: while it runs, the
// last progress payload its command reported, if any: a progress channel's, or,
// for the commands with no channel of their own (an uninstall, a purge), {"line"}
// telling how far it is, so that they are followed through the status the page
// reads anyway.
struct ActivityRecord {
  std::uint64_t id = 0;
  std::string command;
  std::optional<std::string> label;  // none for a followed command without activity
  ActivityState state = ActivityState::running;
  bool cancel_requested = false;
  std::optional<AnswerText> result;
  std::optional<AnswerText> error;
  std::uint64_t ended = 0;
  std::optional<AnswerText> progress;
  bool operator==(const ActivityRecord&) const = default;
};

struct LifecycleStatus {
  std::vector<ActivityStatus> active;  // byte order of the labels
  bool tray_ready = false;
  bool close_to_tray = false;
  bool notifications = false;
  std::optional<std::string> notice;
  std::vector<ActivityRecord> recent;  // by id

  // {"active":[{"label","count"}...],"tray_ready","close_to_tray","notifications",
  // "notice","recent":[{"id","command","label","state","cancel_requested","result","error","ended",
  // "progress" (only while there is one)}...]},
  // compact, no notice, label, result or error as null.
  std::string to_json() const;
  bool operator==(const LifecycleStatus&) const = default;
};

namespace detail {
struct Inner {
  std::optional<std::string> notice;
  std::map<std::string, std::uint64_t, std::less<>> activities;
  bool tray_ready = false;
  bool close_to_tray = false;
  bool notifications = false;
  bool exiting = false;
  bool exclusive = false;
  std::vector<ActivityRecord> recent;  // by id: the running ones, the last ended
  std::deque<std::uint64_t> ended_order;  // the ids of the ended ones, in order of end
  std::uint64_t last_id = 0;
  std::uint64_t last_end = 0;  // the `ended` number of the last end
};
// The reports of busy and idle turns: one per turn, alternating, in the order the
// turns happened. Its mutex orders the reports; it is taken only outside the
// record's lock and takes that lock only briefly, so the record's stays a leaf.
struct BusyReports {
  std::mutex mutex;
  std::function<void(bool busy)> observer;
  bool reported = false;  // the state last told
};
struct Record : Guarded<Inner> {
  BusyReports busy;
};
}  // namespace detail

class Activity {
 public:
  Activity(Activity&& other) noexcept;
  Activity& operator=(Activity&& other) noexcept;
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
  ~Activity();

  std::string_view label() const { return label_; }
  bool exclusive() const { return exclusive_; }
  // The id of its entry among the recent activities; 0 when its command was not named.
  std::uint64_t id() const { return id_; }

  // The answer its command gives, kept as its outcome once it ends. An activity
  // that ends unsettled (its task abandoned) ended with no result and no error.
  void settle(const Answer& answer);

 private:
  friend class Lifecycle;
  Activity(std::shared_ptr<detail::Record> record, std::string_view label, bool exclusive,
           bool counted, std::uint64_t id)
      : record_(std::move(record)),
        label_(label),
        exclusive_(exclusive),
        counted_(counted),
        id_(id) {}
  void end();

  std::shared_ptr<detail::Record> record_;
  std::string label_;
  bool exclusive_ = false;
  bool counted_ = true;  // in the label's count (not a followed command)
  std::uint64_t id_ = 0;
  std::optional<Answer> outcome_;
};

class Lifecycle {
 public:
  // Nothing running; tray, close to tray, notifications, exiting and exclusive off.
  Lifecycle();

  // `label` is one of the fixed activity labels; `command`, when given, the command
  // that holds it, under which the recent activities keep it.
  std::expected<Activity, CommandError> begin(std::string_view label,
                                              std::string_view command = {}) const;
  std::expected<Activity, CommandError> begin_exclusive(std::string_view label,
                                                        std::string_view command = {}) const;
  // Keeps `command`, which holds no activity, among the recent activities until the
  // guard ends; it counts in no label, blocks no exit and is never refused (a
  // poisoned record keeps nothing).
  Activity follow(std::string_view command) const;
  // The running activities of `command` were asked to cancel (a poisoned record
  // keeps nothing).
  void mark_cancel_requested(std::string_view command) const;
  // The running activity `id` reported the progress payload `json` (kept while it
  // runs, when not longer than `kept_progress_bytes`; a poisoned record keeps nothing).
  void note_progress(std::uint64_t id, std::string_view json) const;
  // The running activities of `command` are as far as `line` says: their progress
  // is {"line": line} (a poisoned record keeps nothing); it goes when they end.
  void report_progress(std::string_view command, std::string_view line) const;
  // True when the exit is granted: the caller then ends the process with status 0.
  bool request_exit() const;
  // `told`: the `ended` number up to which the caller has the outcomes already
  // (0: none); theirs are left out of the records.
  std::expected<LifecycleStatus, CommandError> snapshot(std::uint64_t told = 0) const;
  // Hands the notification to `host` when notifications are on, without waiting for
  // it to be shown; a failure is logged, when the host learns of it, as the warning
  // "native notification unavailable error=<text>".
  void notify(ShellHost& host, std::string_view title, std::string_view body) const;

  // `observer` is told true when the first activity begins and false when the last
  // one ends, once per turn, on the thread that made the turn, outside the registry's
  // lock; it must return quickly (post its work elsewhere). Told the current state at
  // once when that is busy. Replaces any earlier observer.
  void on_busy_change(std::function<void(bool busy)> observer) const;

  // The tray is shown by the desktop.
  void mark_tray_ready() const;
  // The desktop no longer shows the tray: closing to the tray is switched off with it,
  // as it cannot be switched on without one.
  void mark_tray_gone() const;
  // Stores both preferences; refused (storing nothing) when `close_to_tray` is asked
  // for without a tray.
  std::expected<void, CommandError> set_preferences(bool close_to_tray, bool notifications) const;

 private:
  std::shared_ptr<detail::Record> record_;
};

// Code "lifecycle" with the poisoned-lock message.
CommandError failure();
// Code "lifecycle" with a fixed message.
CommandError failure(std::string_view message);

}  // namespace qel::desktop::lifecycle

namespace qel::base::record {

template <>
struct Fields<desktop::lifecycle::ActivityStatus> {
  using R = desktop::lifecycle::ActivityStatus;
  static constexpr std::string_view name = "ActivityStatus";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("label", &R::label), required("count", &R::count)};
};

template <>
struct Spellings<desktop::lifecycle::ActivityState> {
  static constexpr std::array<std::string_view, 2> values{"running", "ended"};
};

template <>
struct Codec<desktop::lifecycle::AnswerText> {
  static void write(json::Writer& w, const desktop::lifecycle::AnswerText& x) { w.compact_value(x.json); }
};

template <>
struct Fields<desktop::lifecycle::ActivityRecord> {
  using R = desktop::lifecycle::ActivityRecord;
  static constexpr std::string_view name = "ActivityRecord";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("id", &R::id), required("command", &R::command), nullable("label", &R::label),
                 required("state", &R::state), required("cancel_requested", &R::cancel_requested),
                 nullable("result", &R::result), nullable("error", &R::error), required("ended", &R::ended),
                 optional("progress", &R::progress)};
};

template <>
struct Fields<desktop::lifecycle::LifecycleStatus> {
  using R = desktop::lifecycle::LifecycleStatus;
  static constexpr std::string_view name = "LifecycleStatus";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("active", &R::active), required("tray_ready", &R::tray_ready),
                 required("close_to_tray", &R::close_to_tray), required("notifications", &R::notifications),
                 nullable("notice", &R::notice), required("recent", &R::recent)};
};

}  // namespace qel::base::record
