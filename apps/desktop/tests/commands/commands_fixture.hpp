// A running application for command tests: per-user directories under a temporary
// home, the application object opened on its real database, the shell's shared state
// and a dispatcher holding the shell's rows and the commands under test.
#pragma once

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_home.hpp"
#include "manager_fixture.hpp"
#include "manifest_fixture.hpp"
#include "qel/desktop/command_families.hpp"
#include "qel/base/json/value.hpp"
#include "qel/base/json/writer.hpp"
#include "shell_fixture.hpp"
#include "support.hpp"

namespace qel::desktop::testing {

namespace fs = std::filesystem;
using core::engine::Tool;
using core::engine::test::make_build;
using core::engine::test::make_sdk_root;
using distribution::testing::read_file;
using distribution::testing::TempDir;
using distribution::testing::write_file;
using json = nlohmann::json;

inline constexpr const char* kRowNotFound =
    "database operation failed: no rows returned by a query that expected to return at least one row";

inline std::string uuid_for(int n) {
  char buffer[37];
  std::snprintf(buffer, sizeof buffer, "0f8fad5b-d9cb-469f-a165-%012x", n);
  return buffer;
}

// The rejection value of a command error.
inline Answer command_error(std::string_view code, std::string_view message) {
  json value = json::object();
  value["code"] = code;
  value["message"] = message;
  return rejected(value.dump());
}

inline Answer argument_error(std::string_view text) { return rejected(json(text).dump()); }

// The refusal text of a command that needs a saved repository while none is saved.
inline constexpr const char* kNoRepository = "Configure a trusted distribution repository in Settings.";

namespace detail {
// Writes `value` again with the record writer into `w`, or says why no single write of
// that writer gives it: a key twice in one object, or a number that is not an integer
// (no record holds one). `at` is where `value` is, as a JSON pointer.
inline std::optional<std::string> write_again(base::json::Value value, base::json::Writer& w,
                                              const std::string& at) {
  using base::json::Kind;
  switch (value.kind()) {
    case Kind::Null: w.null(); break;
    case Kind::Bool: w.boolean(value.boolean()); break;
    case Kind::U64: w.u64(value.u64()); break;
    case Kind::I64: w.i64(value.i64()); break;
    case Kind::Double: return "a number that is not an integer at " + (at.empty() ? "/" : at);
    case Kind::String: w.string(value.string()); break;
    case Kind::Array:
      w.begin_array();
      for (std::size_t i = 0; i < value.size(); ++i)
        if (auto why = write_again(value.element(i), w, at + "/" + std::to_string(i))) return why;
      w.end_array();
      break;
    case Kind::Object: {
      std::set<std::string_view> keys;
      w.begin_object();
      for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string_view key = value.key(i);
        if (!keys.insert(key).second)
          return "key \"" + std::string(key) + "\" written twice at " + (at.empty() ? "/" : at);
        w.key(key);
        if (auto why = write_again(value.member(i), w, at + "/" + std::string(key))) return why;
      }
      w.end_object();
      break;
    }
  }
  return std::nullopt;
}
}  // namespace detail

// Whether an answer is one compact write of the record writer: one JSON value, no key
// twice in any object at any depth, and its bytes exactly those the writer gives for
// what they hold (its escapes, integers only, no whitespace). An answer with a key or a
// value written a second time fails, and so does one read and written again by another
// writer wherever that writer's bytes differ.
inline ::testing::AssertionResult written_once(const Answer& answer) {
  if (!answer.ok) return ::testing::AssertionFailure() << "refused: " << answer.json;
  // The stored reading keeps the members in document order and a repeated key as it is.
  auto document = base::json::Document::read(answer.json, base::json::Mode::Stored);
  if (!document) return ::testing::AssertionFailure() << document.error().display() << ": " << answer.json;
  base::json::Writer again(base::json::Style::Compact);
  if (auto why = detail::write_again(document->root(), again, ""))
    return ::testing::AssertionFailure() << *why << ": " << answer.json;
  if (again.text() == answer.json) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << answer.json << "\n  as the record writer writes it: " << again.text();
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(tmp_.path()) / "home";
    auto paths = core::testing::prepared_paths(home_);
    ASSERT_TRUE(paths) << paths.error().display();
    auto app = core::Application::open(*paths);
    ASSERT_TRUE(app) << app.error().display();
    app_ = std::make_shared<core::Application>(std::move(*app));
    shell_.state->set_application(app_);
    dispatcher_ = std::make_unique<Dispatcher>(
        shell_.state, std::initializer_list<std::vector<Command>>{shell_commands(), settings_commands(),
                                                                  engine_commands(), project_commands(),
                                                                  project_package_commands(), support_commands()});
  }

  void TearDown() override {
    // Never leave a fake tool running, whatever the test did.
    if (!app_) return;
    for (const auto& p : app_->engines()->processes())
      if (p.state == core::engine::ProcessState::Running && p.pid) ::kill(static_cast<pid_t>(*p.pid), SIGKILL);
    for (const auto& p : app_->engines()->processes())
      if (p.state == core::engine::ProcessState::Running) wait_for_end(p.id);
    dispatcher_.reset();
  }

  Answer run(std::string name, json args = json::object()) { return call(*dispatcher_, std::move(name), std::move(args)); }

  // The result of a call that must succeed.
  json result(std::string name, json args = json::object()) {
    const Answer answer = run(name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
    return answer.ok ? json::parse(answer.json) : json();
  }

  json status() { return result("lifecycle_status"); }

  // Dispatches every call at once; each answers through its slot of the result.
  std::vector<Pending> dispatch_all(const std::vector<std::pair<std::string, json>>& calls) {
    std::vector<Pending> pending(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      Invoke invoke = make_invoke(calls[i].first, calls[i].second, pending[i]);
      EXPECT_TRUE(dispatcher_->dispatch(invoke)) << calls[i].first;
    }
    return pending;
  }

  // The lifecycle's active activities once they read `expected`, or as they read
  // when 30 s have passed.
  json active_when(const json& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    json active = status()["active"];
    while (active != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      active = status()["active"];
    }
    return active;
  }

  // The process entry once the watcher recorded its end (bounded).
  json wait_for_end(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const json& p : result("engine_processes"))
        if (p["id"] == id && p["state"] != "running") return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "process did not end: " << id;
    return json();
  }

  // The arguments the fake tool printed into its log.
  static std::vector<std::string> arguments_in_log(const std::string& log) {
    std::vector<std::string> args;
    const std::string text = read_file(log);
    for (std::size_t at = text.find("arg="); at != std::string::npos; at = text.find("arg=", at)) {
      at += 4;
      const std::size_t end = text.find('\n', at);
      args.push_back(text.substr(at, end - at));
    }
    return args;
  }

  // A build of every tool below an SDK root of `version` ("" for none); canonical.
  fs::path make_engine(const std::string& name, std::string_view version) {
    const fs::path root = home_ / "engines-src" / name;
    if (!version.empty()) make_sdk_root(root, version);
    return fs::canonical(make_build(root / "Output" / "Bin" / "Dev",
                                    {Tool::Editor, Tool::Player, Tool::Inspector, Tool::Mcp, Tool::Fileserve}));
  }

  // Registers `bin` and answers its registry id.
  std::int64_t register_engine(const fs::path& bin) {
    EXPECT_EQ(run("engine_register", {{"path", bin.string()}}), ok("null"));
    for (const json& installation : result("engine_list"))
      if (installation["binary_dir"] == bin.string()) return installation["id"].get<std::int64_t>();
    ADD_FAILURE() << "not listed: " << bin;
    return 0;
  }

  // A project folder holding a manifest; answers the canonical manifest path.
  fs::path make_project(const fs::path& folder, const std::string& id, std::string_view name = "Demo") {
    fs::create_directories(folder);
    write_file(folder / "qelProject", core::project::testing::manifest_text("", id, name));
    return fs::canonical(folder / "qelProject");
  }

  // Every path below `root`, sorted; none for an absent root.
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> names;
    if (fs::exists(root))
      for (const auto& entry : fs::recursive_directory_iterator(root)) names.push_back(entry.path().string());
    std::ranges::sort(names);
    return names;
  }

  // Runs one SQL statement on the database file, as another program would.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(app_->paths().database.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // Holds every thread of the application's blocking pool until the answer is set
  // (or goes), so that each command started meanwhile waits inside its activity, if
  // it has one, for its work.
  std::promise<void> hold_blocking_pool() {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (std::size_t i = 0; i < core::Application::blocking_threads; ++i)
      held_.push_back(app_->blocking().submit([released] { released.wait(); }));
    return release;
  }

  TempDir tmp_;
  fs::path home_;
  Shell shell_;
  std::shared_ptr<core::Application> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::future<void>> held_;
};

}  // namespace qel::desktop::testing
