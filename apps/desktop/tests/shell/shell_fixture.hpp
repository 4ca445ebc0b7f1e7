// Test support: a window system that records what the shell asked of it, and calls
// through a real dispatcher whose answers can be awaited.
#pragma once

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "qel/core/base/logging.hpp"
#include "qel/desktop/dispatcher.hpp"
#include "qel/desktop/shell_commands.hpp"

namespace qel::desktop::testing {}  // namespace qel::desktop::testing

namespace qel::desktop {
inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.ok ? "ok " : "rejected ") << answer.json;
}
}  // namespace qel::desktop

namespace qel::desktop::testing {

class FakeHost : public ShellHost {
 public:
  std::expected<void, HideError> hide_main() override {
    std::lock_guard lock(mutex);
    ++hides;
    return hide_result;
  }
  void exit(int status) override {
    std::lock_guard lock(mutex);
    exits.push_back(status);
  }
  // Answered at once, with `notification_result`.
  void show_notification(std::string_view title, std::string_view body,
                         NotificationAnswered answered) override {
    std::expected<void, std::string> result;
    {
      std::lock_guard lock(mutex);
      notifications.push_back(std::string(title) + "|" + std::string(body));
      result = notification_result;
    }
    answered(std::move(result));
  }
  // Answers with `chooser` when one is set (called without the host's lock, so it may
  // wait), else with a closed channel; each chooser's description is recorded.
  platform::ChooserAnswer choose(const platform::ChooserSpec& spec) override {
    std::function<platform::ChooserAnswer(const platform::ChooserSpec&)> answer;
    {
      std::lock_guard lock(mutex);
      choosers.push_back(spec);
      answer = chooser;
    }
    if (!answer) return ShellHost::choose(spec);
    return answer(spec);
  }

  void inhibit_logout(bool inhibit) override {
    std::lock_guard lock(mutex);
    inhibits.push_back(inhibit);
  }

  std::mutex mutex;
  int hides = 0;
  std::vector<bool> inhibits;  // each call to inhibit_logout, in order
  std::expected<void, HideError> hide_result;
  std::vector<int> exits;
  std::vector<std::string> notifications;
  std::expected<void, std::string> notification_result;
  std::function<platform::ChooserAnswer(const platform::ChooserSpec&)> chooser;
  std::vector<platform::ChooserSpec> choosers;
};

// One call's answer, awaited with a bound so that a lost answer fails the test
// instead of hanging it.
struct Pending {
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = promise->get_future();
  std::thread::id caller = std::this_thread::get_id();

  Answer get() {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the call was never answered";
      return Answer{};
    }
    return future.get();
  }
};

inline Invoke make_invoke(std::string name, nlohmann::json args, Pending& pending) {
  Invoke invoke;
  invoke.name = std::move(name);
  // The bridge reads the page's text; tests write their arguments as that text.
  auto read = Arguments::read(args.dump());
  EXPECT_TRUE(read) << args.dump();
  if (read) invoke.args = std::move(*read);
  invoke.resolve = [promise = pending.promise](Answer answer) {
    promise->set_value(std::move(answer));
  };
  return invoke;
}

struct Shell {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  platform::ActivationInbox inbox;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>(host, inbox);

  const lifecycle::Lifecycle& lifecycle() const { return state->lifecycle(); }
};

// Where `value` has keys that `shape` does not name, or lacks one it requires, at
// `path`; nested records, lists and a tagged record's alternative included. A value
// without keys (null, a scalar) has nothing to hold.
inline void shape_faults(const ::qel::base::record::Shape& shape, const nlohmann::json& value,
                         const std::string& path, std::vector<std::string>& faults) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      shape_faults(shape, value[i], path + "[" + std::to_string(i) + "]", faults);
    return;
  }
  if (!value.is_object()) return;
  const ::qel::base::record::Shape::Alternative* alternative = &shape.alternatives.front();
  if (!shape.tag.empty()) {
    const auto tag = value.find(std::string(shape.tag));
    alternative = nullptr;
    for (const auto& each : shape.alternatives)
      if (tag != value.end() && tag->is_string() && tag->get<std::string>() == each.spelling) alternative = &each;
    if (!alternative) {
      faults.push_back(path + ": no alternative of the tag " + std::string(shape.tag));
      return;
    }
  }
  for (const auto& [key, member] : value.items()) {
    if (key == shape.tag) continue;
    const auto named = std::find_if(alternative->keys.begin(), alternative->keys.end(),
                                    [&key](const auto& k) { return k.key == key; });
    if (named == alternative->keys.end())
      faults.push_back(path + ": " + key + " is not a key of the row's answer");
    else if (named->shape)
      shape_faults(*named->shape, member, path + "." + key, faults);
  }
  for (const auto& k : alternative->keys)
    if (k.required && !value.contains(std::string(k.key)))
      faults.push_back(path + ": the row's answer requires " + std::string(k.key));
}

// Holds a successful answer against the answer its row names: the keys the page's
// contract test knows are the keys the command writes.
inline void expect_named_answer(const Dispatcher& dispatcher, const std::string& name, const Answer& answer) {
  const Command* row = dispatcher.find(name);
  if (!row || !row->answer || !answer.ok) return;
  const nlohmann::json value = nlohmann::json::parse(answer.json);
  std::vector<std::string> faults;
  if (!row->answer->shape) {
    if (value.is_object() || (value.is_array() && !row->answer->list))
      faults.push_back("the row names a plain answer");
  } else {
    if (row->answer->list != value.is_array()) faults.push_back(row->answer->list ? "the row names a list" : "the row names one record");
    shape_faults(*row->answer->shape, value, "answer", faults);
  }
  for (const std::string& fault : faults) ADD_FAILURE() << name << ": " << fault << " in " << answer.json;
}

// Dispatches and waits for the answer; a name the table does not hold answers as
// the shell would. A success is held against the answer its row names.
inline Answer call(Dispatcher& dispatcher, std::string name,
                   nlohmann::json args = nlohmann::json::object()) {
  Pending pending;
  Invoke invoke = make_invoke(name, std::move(args), pending);
  if (!dispatcher.dispatch(invoke)) return command_not_found(invoke.name);
  Answer answer = pending.get();
  expect_named_answer(dispatcher, name, answer);
  return answer;
}

// A probe's arguments by key, for the tests that look at what the dispatcher read:
// `keyed_row` is a row built by `row`, so its arguments are read as every row's are,
// and its handler finds their values by the keys the row's `Param`s name.
class KeyedArgs {
 public:
  KeyedArgs(std::string_view name, std::vector<std::string_view> keys, std::vector<std::any> values)
      : name_(name), keys_(std::move(keys)), values_(std::move(values)) {}

  // A required argument as its `Param`'s type. A key the row does not list throws,
  // and the call is answered as a failed task.
  template <class T>
  const T& get(std::string_view key) const {
    return std::any_cast<const T&>(value(key));
  }
  // An optional argument: null for none.
  template <class T>
  const T* find(std::string_view key) const {
    const auto& held = std::any_cast<const std::optional<T>&>(value(key));
    return held ? &*held : nullptr;
  }
  // Sends to a channel argument, required or optional; nothing for none.
  void send_progress(std::string_view key, std::string json) const {
    const std::any& held = value(key);
    const ProgressSink* sink = std::any_cast<ProgressSink>(&held);
    if (const auto* optional = std::any_cast<std::optional<ProgressSink>>(&held); optional && *optional)
      sink = &**optional;
    if (sink && *sink) (*sink)(std::move(json));
  }

 private:
  const std::any& value(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return values_[i];
    throw std::logic_error("command " + std::string(name_) + " has no argument " + std::string(key));
  }

  std::string_view name_;
  std::vector<std::string_view> keys_;
  std::vector<std::any> values_;
};

// A row whose handler, `CommandResult(const KeyedArgs&)`, reads its arguments by key.
template <class... T, class F>
Command keyed_row(std::string_view name, Mode mode, RowActivity activity, Params<T...> params, F handler) {
  std::vector<std::string_view> keys =
      std::apply([](const Param<T>&... each) { return std::vector<std::string_view>{each.key...}; }, params.params);
  return row(name, mode, activity, std::move(params),
             [name, keys = std::move(keys), handler = std::move(handler)](Call&, T... values) -> CommandResult {
               return handler(KeyedArgs(name, keys, {std::any(std::move(values))...}));
             });
}

// Collects the records of the shell's log target for one test.
class CapturedLog {
 public:
  CapturedLog()
      : logger_(core::logging::logger(log_target)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    previous_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~CapturedLog() {
    logger_->sinks().pop_back();
    logger_->set_level(previous_);
  }

  // "<level> <message>" per record.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& raw : sink_->last_raw()) {
      const auto level = spdlog::level::to_string_view(raw.level);
      out.push_back(std::string(level.data(), level.size()) + " " +
                    std::string(raw.payload.data(), raw.payload.size()));
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

inline Answer ok(std::string json) {
  return Answer{true, std::move(json)};
}
inline Answer rejected(std::string json) {
  return Answer{false, std::move(json)};
}

}  // namespace qel::desktop::testing
