/*
 * Keeps one locked record of running activities, recent commands, the exit flag and the shell
 * preferences. Starting work yields an Activity that shares the record; ending or destroying it
 * takes back the count and closes its entry, with the outcome that settle left on it. The activity
 * counts decide whether an exclusive start or an exit is allowed and what the busy observer is
 * told. Those reports take the report mutex before the record's lock, so they are made after the
 * record's lock is released.
 */
#include "qel/desktop/lifecycle.hpp"

#include <algorithm>

#include "qel/base/json/writer.hpp"
#include "qel/core/base/logging.hpp"

namespace qel::desktop::lifecycle {

// The error for a record whose lock could not be had. Methods that return an expected value pass
// it on; the others give up quietly, and request_exit then answers false.
CommandError failure() {
  return CommandError::module(lifecycle_code, std::string(poisoned_lock_message));
}
CommandError failure(std::string_view message) {
  return CommandError::module(lifecycle_code, std::string(message));
}

std::string LifecycleStatus::to_json() const { return ::qel::base::record::compact(*this); }

namespace {

// Tells the observer the registry's state when it differs from the last one told.
// Called after every begin and end, once the record's lock is released: reports may
// then come from several threads, and each reads the state afresh under the report
// mutex, so the last report always matches the registry.
void report_busy(detail::Record& record) {
  std::lock_guard serial(record.busy.mutex);
  if (!record.busy.observer) return;
  bool busy = false;
  {
    auto inner = record.lock();
    if (!inner) return;
    busy = !(*inner)->activities.empty();
  }
  // With one activity running, a second begin finds the state already reported and stays silent;
  // the observer hears again when the last one ends.
  if (busy == record.busy.reported) return;
  record.busy.reported = busy;
  // Runs under the report mutex, so an observer must not begin or end an activity on this thread:
  // that would come back here and lock the mutex again.
  record.busy.observer(busy);
}

// A new running entry for `command` among the recent activities, under the lock;
// its id, or 0 when no command was named (nothing is kept).
std::uint64_t keep_running(detail::Inner& inner, std::string_view command,
                           std::optional<std::string> label) {
  if (command.empty()) return 0;
  // Counted up before use, because 0 stands for nothing kept.
  const std::uint64_t id = ++inner.last_id;
  inner.recent.push_back({id, std::string(command), std::move(label), ActivityState::running, false, {}, {}, 0, {}});
  return id;
}

// The entry `id` ended with `outcome` (none: abandoned); beyond the kept number,
// the entries that ended first go.
void keep_ended(detail::Inner& inner, std::uint64_t id, std::optional<Answer> outcome) {
  auto& recent = inner.recent;
  auto entry = std::find_if(recent.begin(), recent.end(),
                            [id](const ActivityRecord& kept) { return kept.id == id; });
  if (entry == recent.end()) return;
  entry->state = ActivityState::ended;
  // Numbers the ends in order, apart from the ids; snapshot compares it with what the caller has
  // already been told.
  entry->ended = ++inner.last_end;
  entry->progress.reset();
  if (outcome && outcome->ok) {
    // A result over the limit is left out, so its entry ends with neither result nor error, as an
    // abandoned one does. Errors are kept whatever their size.
    if (outcome->json.size() <= kept_result_bytes) entry->result = AnswerText{std::move(outcome->json)};
  } else if (outcome) {
    entry->error = AnswerText{std::move(outcome->json)};
  }
  inner.ended_order.push_back(id);
  // Running entries are not in this queue, so trimming cannot remove them, however old they are.
  while (inner.ended_order.size() > kept_ended) {
    const std::uint64_t oldest = inner.ended_order.front();
    inner.ended_order.pop_front();
    std::erase_if(recent, [oldest](const ActivityRecord& kept) { return kept.id == oldest; });
  }
}

}  // namespace

// Moving empties the other handle's record pointer, and its end then does nothing; the activity is
// not counted down twice.
Activity::Activity(Activity&& other) noexcept
    : record_(std::move(other.record_)),
      label_(std::move(other.label_)),
      exclusive_(other.exclusive_),
      counted_(other.counted_),
      id_(other.id_),
      outcome_(std::move(other.outcome_)) {}

Activity& Activity::operator=(Activity&& other) noexcept {
  if (this != &other) {
    // Ends the activity held so far; overwriting it would leave its count in the record and block
    // exit.
    end();
    record_ = std::move(other.record_);
    label_ = std::move(other.label_);
    exclusive_ = other.exclusive_;
    counted_ = other.counted_;
    id_ = other.id_;
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

// Stays on the handle until end writes it to the record; a later call replaces an earlier one.
// Ending without it marks the entry abandoned.
void Activity::settle(const Answer& answer) {
  if (record_ && id_ != 0) outcome_ = answer;
}

Activity::~Activity() {
  end();
}

void Activity::end() {
  if (!record_) return;
  // Empties the member first, so a second end returns at once, while the local pointer keeps the
  // record alive for the report below.
  auto record = std::move(record_);
  {
    auto inner = record->lock();
    if (!inner) return;
    // Comes before the counted test, because followed commands have an entry to close but no count
    // to take back.
    if (id_ != 0) keep_ended(**inner, id_, std::move(outcome_));
    if (!counted_) return;
    if (exclusive_) (*inner)->exclusive = false;
    auto& activities = (*inner)->activities;
    // Two activities may share a label: with a count of 2 the first end leaves 1 and the second
    // removes the label, so an empty map means nothing runs.
    if (auto found = activities.find(label_); found != activities.end()) {
      if (--found->second == 0) activities.erase(found);
    }
    // The notice of a refused exit is void once nothing blocks the exit.
    if (activities.empty()) (*inner)->notice.reset();
  }
  report_busy(*record);
}

Lifecycle::Lifecycle() : record_(std::make_shared<detail::Record>()) {}

std::expected<Activity, CommandError> Lifecycle::begin(std::string_view label,
                                                       std::string_view command) const {
  std::uint64_t id = 0;
  {
    auto inner = record_->lock();
    if (!inner) return std::unexpected(failure());
    // Tested under the same lock that adds the count, so an exit or exclusive start cannot slip in
    // between.
    if ((*inner)->exiting || (*inner)->exclusive) return std::unexpected(failure(exiting_message));
    auto& activities = (*inner)->activities;
    if (auto found = activities.find(label); found != activities.end())
      ++found->second;
    else
      activities.emplace(std::string(label), 1);
    (*inner)->notice.reset();
    id = keep_running(**inner, command, std::string(label));
  }
  Activity activity(record_, label, false, true, id);
  report_busy(*record_);
  return activity;
}

// Needs an empty record, so even an activity with the same label refuses it. While it runs, begin
// is refused as well.
std::expected<Activity, CommandError> Lifecycle::begin_exclusive(std::string_view label,
                                                                 std::string_view command) const {
  std::uint64_t id = 0;
  {
    auto inner = record_->lock();
    if (!inner) return std::unexpected(failure());
    if ((*inner)->exiting || (*inner)->exclusive || !(*inner)->activities.empty())
      return std::unexpected(failure(exclusive_message));
    (*inner)->exclusive = true;
    (*inner)->activities.emplace(std::string(label), 1);
    (*inner)->notice.reset();
    id = keep_running(**inner, command, std::string(label));
  }
  Activity activity(record_, label, true, true, id);
  report_busy(*record_);
  return activity;
}

Activity Lifecycle::follow(std::string_view command) const {
  std::uint64_t id = 0;
  // If the lock fails or no command is named, the id stays 0 and the returned handle does nothing
  // when it ends.
  if (auto inner = record_->lock()) id = keep_running(**inner, command, std::nullopt);
  return Activity(record_, {}, false, false, id);
}

// Marks each running entry of the command, since it is given no id. It sets a flag for the status
// and does not itself stop the handler.
void Lifecycle::mark_cancel_requested(std::string_view command) const {
  auto inner = record_->lock();
  if (!inner) return;
  for (auto& kept : (*inner)->recent)
    if (kept.command == command && kept.state == ActivityState::running) kept.cancel_requested = true;
}

void Lifecycle::note_progress(std::uint64_t id, std::string_view json) const {
  // An oversized payload is dropped and the previous one stays.
  if (id == 0 || json.size() > kept_progress_bytes) return;
  auto inner = record_->lock();
  if (!inner) return;
  // A payload that arrives after the entry ended is ignored; otherwise the latest replaces the one
  // before.
  for (auto& kept : (*inner)->recent)
    if (kept.id == id && kept.state == ActivityState::running) kept.progress = AnswerText{std::string(json)};
}

void Lifecycle::report_progress(std::string_view command, std::string_view line) const {
  ::qel::base::json::Writer payload(::qel::base::json::Style::Compact);
  payload.begin_object();
  payload.key("line");
  payload.string(line);
  payload.end_object();
  // Measures the finished JSON, so the wrapper and escapes count too: the line "ok" becomes
  // {"line":"ok"}, 13 bytes.
  if (payload.text().size() > kept_progress_bytes) return;
  auto inner = record_->lock();
  if (!inner) return;
  for (auto& kept : (*inner)->recent)
    if (kept.command == command && kept.state == ActivityState::running) kept.progress = AnswerText{payload.text()};
}

void Lifecycle::on_busy_change(std::function<void(bool busy)> observer) const {
  {
    std::lock_guard serial(record_->busy.mutex);
    record_->busy.observer = std::move(observer);
    // A new observer is assumed to start from idle, so it is called at once if something runs and
    // not at all if nothing does.
    record_->busy.reported = false;
  }
  report_busy(*record_);
}

// True also sets the exit flag under the same lock, so later begins are refused. Followed commands
// are not counted and do not hold up an exit.
bool Lifecycle::request_exit() const {
  auto inner = record_->lock();
  if (!inner) return false;
  if ((*inner)->activities.empty()) {
    (*inner)->exiting = true;
    return true;
  }
  (*inner)->notice = std::string(quit_blocked_notice);
  return false;
}

std::expected<LifecycleStatus, CommandError> Lifecycle::snapshot(std::uint64_t told) const {
  auto inner = record_->lock();
  if (!inner) return std::unexpected(failure());
  LifecycleStatus status;
  status.active.reserve((*inner)->activities.size());
  for (const auto& [label, count] : (*inner)->activities) status.active.push_back({label, count});
  status.tray_ready = (*inner)->tray_ready;
  status.close_to_tray = (*inner)->close_to_tray;
  status.notifications = (*inner)->notifications;
  status.notice = (*inner)->notice;
  status.recent.reserve((*inner)->recent.size());
  for (const ActivityRecord& kept : (*inner)->recent) {
    // With told at 5, an entry that ended as number 5 is sent without its result or error and
    // number 6 in full. Running entries have 0 and are sent whole.
    if (kept.ended != 0 && kept.ended <= told) {
      status.recent.push_back(
          {kept.id, kept.command, kept.label, kept.state, kept.cancel_requested, {}, {}, kept.ended, {}});
      continue;
    }
    status.recent.push_back(kept);
  }
  return status;
}

void Lifecycle::notify(ShellHost& host, std::string_view title, std::string_view body) const {
  bool enabled = false;
  {
    auto inner = record_->lock();
    if (!inner) return;
    enabled = (*inner)->notifications;
  }
  // The setting was copied under the lock, and the host is called after its release, so a callback
  // may use the record again.
  if (!enabled) return;
  host.show_notification(title, body, [](std::expected<void, std::string> shown) {
    if (!shown)
      core::logging::logger(log_target)
          ->warn("native notification unavailable error={}", shown.error());
  });
}

void Lifecycle::mark_tray_ready() const {
  if (auto inner = record_->lock()) (*inner)->tray_ready = true;
}

void Lifecycle::mark_tray_gone() const {
  // Clears both flags together to keep the rule of set_preferences that closing to the tray needs
  // a tray.
  if (auto inner = record_->lock()) {
    (*inner)->tray_ready = false;
    (*inner)->close_to_tray = false;
  }
}

std::expected<void, CommandError> Lifecycle::set_preferences(bool close_to_tray,
                                                             bool notifications) const {
  auto inner = record_->lock();
  if (!inner) return std::unexpected(failure());
  // Refuses before either value is stored, so the notification setting stays unchanged too.
  if (close_to_tray && !(*inner)->tray_ready)
    return std::unexpected(failure(tray_unavailable_message));
  (*inner)->close_to_tray = close_to_tray;
  (*inner)->notifications = notifications;
  return {};
}

}  // namespace qel::desktop::lifecycle
