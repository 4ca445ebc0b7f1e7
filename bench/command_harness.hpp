// A running application for command benchmarks: per-user directories under a temporary
// home, the application object on its real database, and a dispatcher holding the
// program's whole table, called the way the bridge calls it (JSON in, JSON text out).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_home.hpp"
#include "command_lists.hpp"
#include "qel/core/app/application.hpp"
#include "qel/desktop/answer.hpp"
#include "qel/desktop/dispatcher.hpp"
#include "qel/desktop/shared_state.hpp"
#include "qel/desktop/shell_host.hpp"

namespace qel::bench {

// A window system that shows nothing: notifications and hides succeed, exits are
// ignored, choosers answer with a closed channel.
class QuietHost : public desktop::ShellHost {
 public:
  std::expected<void, desktop::HideError> hide_main() override { return {}; }
  void exit(int) override {}
  void show_notification(std::string_view, std::string_view, desktop::NotificationAnswered answered) override {
    answered({});
  }
};

class CommandBench {
 public:
  // Opens the application below `home` (made if missing; the caller owns and
  // removes it) with the program's own command table. Ends the benchmark with a
  // message when the application cannot open.
  explicit CommandBench(const std::filesystem::path& home) : home_(home) {
    auto paths = core::testing::prepared_paths(home_);
    if (!paths) fail("the application's directories could not be made: " + paths.error().display());
    auto app = core::Application::open(*paths);
    if (!app) fail("the application did not open: " + app.error().display());
    app_ = std::make_shared<core::Application>(std::move(*app));
    state_ = std::make_shared<desktop::SharedState>(std::make_shared<QuietHost>(), inbox_);
    state_->set_application(app_);
    dispatcher_ = std::make_unique<desktop::Dispatcher>(
        state_, std::initializer_list<std::vector<desktop::Command>>{desktop::gtk::product_commands()});
  }

  ~CommandBench() { dispatcher_.reset(); }
  CommandBench(const CommandBench&) = delete;
  CommandBench& operator=(const CommandBench&) = delete;

  // One call through the dispatcher, waited for. `channel` receives the progress of a
  // command with a `{"__qelChannel": id}` argument.
  desktop::Answer call(std::string name, nlohmann::json args = nlohmann::json::object(),
                       desktop::ProgressSink channel = {}) {
    return start(std::move(name), std::move(args), std::move(channel)).get();
  }

  // One call through the dispatcher, left running: its answer arrives in the future,
  // so that the benchmark can act beside it (cancel it, watch its progress).
  std::future<desktop::Answer> start(std::string name, nlohmann::json args = nlohmann::json::object(),
                                     desktop::ProgressSink channel = {}) {
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    std::future<desktop::Answer> answer = promise->get_future();
    desktop::Invoke invoke;
    invoke.name = std::move(name);
    // As the bridge does: the page's text read once.
    invoke.args = *desktop::Arguments::read(args.dump());
    if (channel) invoke.open_channel = [channel](std::uint64_t) { return channel; };
    invoke.resolve = [promise](desktop::Answer a) { promise->set_value(std::move(a)); };
    if (!dispatcher_->dispatch(invoke)) promise->set_value(desktop::command_not_found(invoke.name));
    return answer;
  }

  // The parsed result of a call that must succeed; ends the benchmark otherwise.
  nlohmann::json result(std::string name, nlohmann::json args = nlohmann::json::object()) {
    desktop::Answer answer = call(name, std::move(args));
    if (!answer.ok) fail(name + " failed: " + answer.json);
    return nlohmann::json::parse(answer.json);
  }

  // Milliseconds one call takes, with its answer.
  std::pair<double, desktop::Answer> timed(std::string name, nlohmann::json args = nlohmann::json::object()) {
    const auto start = std::chrono::steady_clock::now();
    desktop::Answer answer = call(std::move(name), std::move(args));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return {took.count(), std::move(answer)};
  }

  core::Application& app() { return *app_; }
  const std::filesystem::path& home() const { return home_; }

  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", why.c_str());
    std::exit(1);
  }

 private:
  std::filesystem::path home_;
  desktop::platform::ActivationInbox inbox_;
  std::shared_ptr<core::Application> app_;
  std::shared_ptr<desktop::SharedState> state_;
  std::unique_ptr<desktop::Dispatcher> dispatcher_;
};

}  // namespace qel::bench
