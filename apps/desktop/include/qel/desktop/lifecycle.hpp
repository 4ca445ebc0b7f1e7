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
// The shell learns when the registry turns busy (its first activity begins) and idle
// again (its last one ends) through `on_busy_change`, so that it can hold off the
// desktop session's logout meanwhile.
// Safe to use from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct LifecycleStatus {
  std::vector<ActivityStatus> active;  // byte order of the labels
  bool tray_ready = false;
  bool close_to_tray = false;
  bool notifications = false;
  std::optional<std::string> notice;

  // {"active":[{"label","count"}...],"tray_ready","close_to_tray","notifications",
  // "notice"}, compact, no notice as null.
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

 private:
  friend class Lifecycle;
  Activity(std::shared_ptr<detail::Record> record, std::string_view label, bool exclusive)
      : record_(std::move(record)), label_(label), exclusive_(exclusive) {}
  void end();

  std::shared_ptr<detail::Record> record_;
  std::string label_;
  bool exclusive_ = false;
};

class Lifecycle {
 public:
  // Nothing running; tray, close to tray, notifications, exiting and exclusive off.
  Lifecycle();

  // `label` is one of the fixed activity labels.
  std::expected<Activity, CommandError> begin(std::string_view label) const;
  std::expected<Activity, CommandError> begin_exclusive(std::string_view label) const;
  // True when the exit is granted: the caller then ends the process with status 0.
  bool request_exit() const;
  std::expected<LifecycleStatus, CommandError> snapshot() const;
  // Shows the notification through `host` when notifications are on; a failure is
  // logged as the warning "native notification unavailable error=<text>".
  void notify(ShellHost& host, std::string_view title, std::string_view body) const;

  // `observer` is told true when the first activity begins and false when the last
  // one ends, once per turn, on the thread that made the turn, outside the registry's
  // lock; it must return quickly (post its work elsewhere). Told the current state at
  // once when that is busy. Replaces any earlier observer.
  void on_busy_change(std::function<void(bool busy)> observer) const;

  // The tray was built (never cleared).
  void mark_tray_ready() const;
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
struct Fields<desktop::lifecycle::LifecycleStatus> {
  using R = desktop::lifecycle::LifecycleStatus;
  static constexpr std::string_view name = "LifecycleStatus";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("active", &R::active), required("tray_ready", &R::tray_ready),
                 required("close_to_tray", &R::close_to_tray), required("notifications", &R::notifications),
                 nullable("notice", &R::notice)};
};

}  // namespace qel::base::record
