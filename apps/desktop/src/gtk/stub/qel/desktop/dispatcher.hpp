// TEMPORARY stand-in for the dispatcher library until it lands; deleted then.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel/core/app/application.hpp"

namespace qel::desktop {
struct Answer {
  bool ok;
  std::string json;
};
using Resolver = std::function<void(Answer)>;
using ProgressSink = std::function<void(std::string json)>;
// dispatch hands `resolve` and the opened sink to another thread for some commands, so both must
// be callable off the calling thread.
struct Invoke {
  std::string name;
  nlohmann::json args;
  std::function<ProgressSink(std::uint64_t channel_id)> open_channel;
  Resolver resolve;
};
class Lifecycle {
 public:
  bool request_exit() { return true; }
  bool may_hide() { return false; }
};
class ActivationInbox {
 public:
  // Queues one item per argument, unparsed; without a working directory `cwd` is JSON null, as in
  // {"arg":"a","cwd":null}.
  void accept(const std::vector<std::string>& args, const std::optional<std::string>& cwd) {
    std::lock_guard lock(m);
    for (auto& a : args) items.push_back(nlohmann::json{{"arg", a}, {"cwd", cwd ? nlohmann::json(*cwd) : nlohmann::json()}});
  }
  std::mutex m;
  std::vector<nlohmann::json> items;
};
struct SharedState {
  std::shared_ptr<Lifecycle> lifecycle = std::make_shared<Lifecycle>();
  std::shared_ptr<ActivationInbox> inbox = std::make_shared<ActivationInbox>();
  std::shared_ptr<core::Application> application;
};
class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<SharedState> s) : state(std::move(s)) {}
  // True means the command was taken and its answer is given here or later from a thread; false
  // leaves `resolve` uncalled, so the caller still owes an answer.
  bool dispatch(Invoke& invoke) {
    if (invoke.name == "lifecycle_status") {
      invoke.resolve({true, R"({"active":[],"tray_ready":false,"close_to_tray":false,"notifications":false,"notice":null})"});
      return true;
    }
    if (invoke.name == "activation_next") {
      // Held until `resolve` returns, so a resolver must not call accept on this inbox. The items
      // are reported, not removed.
      std::lock_guard lock(state->inbox->m);
      invoke.resolve({true, nlohmann::json(state->inbox->items).dump()});
      return true;
    }
    if (invoke.name == "slow") {
      // The channel is opened here, before the thread starts, and the resolver is copied because
      // `invoke` may be gone by then. The sink gets "0", "1", "2", then the call ends with an
      // error answer.
      std::thread([r = invoke.resolve, sink = invoke.open_channel(invoke.args["progress"]["__qelChannel"].get<std::uint64_t>())] {
        for (int i = 0; i < 3; ++i) sink(std::to_string(i));
        r({false, R"({"code":"io","message":"x"})"});
      }).detach();
      return true;
    }
    return false;
  }
  std::shared_ptr<SharedState> state;
};
}  // namespace qel::desktop
