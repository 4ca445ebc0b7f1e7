// Test support: a window system that records what the shell asked of it, and calls
// through a real dispatcher whose answers can be awaited.
#pragma once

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
  std::expected<void, std::string> show_notification(std::string_view title,
                                                     std::string_view body) override {
    std::lock_guard lock(mutex);
    notifications.push_back(std::string(title) + "|" + std::string(body));
    return notification_result;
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

// Dispatches and waits for the answer; a name the table does not hold answers as
// the shell would.
inline Answer call(Dispatcher& dispatcher, std::string name,
                   nlohmann::json args = nlohmann::json::object()) {
  Pending pending;
  Invoke invoke = make_invoke(std::move(name), std::move(args), pending);
  if (!dispatcher.dispatch(invoke)) return command_not_found(invoke.name);
  return pending.get();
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
