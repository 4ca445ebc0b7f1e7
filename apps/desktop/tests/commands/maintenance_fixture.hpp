// The maintenance commands over a real application: the dispatcher with the
// maintenance family, one managed installation of "qel-1.4.2-linux" installed for
// real from the signed "maintenance-releases" repository (several releases that are
// or are not its updates), and readers of the journals as another program sees them.
#pragma once

#include <mutex>

#include "commands_fixture.hpp"
#include "install_fixture.hpp"
#include "removal_fixture.hpp"
#include "tuf_fixtures.hpp"

namespace qel::desktop::testing {

// Sets up a test that drives the maintenance commands against an installation made on disk, then
// reads the outcome back from the answers and the database. Set-up installs the release and keeps
// its registry id, root and UUID, which the helpers use as defaults in command arguments and
// queries. Calls go through the dispatcher, either plainly or with a progress channel that
// collects messages. Removal state is read over a separate SQLite connection, so a test sees what
// has been committed, not what the application holds in memory.
inline constexpr const char* kInstalled = "qel-1.4.2-linux";

class Maintenance : public CommandsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the dispatcher needs shell_ and the install needs app_.
    CommandsTest::SetUp();
    dispatcher_ = std::make_unique<Dispatcher>(
        shell_.state, std::initializer_list<std::vector<Command>>{shell_commands(), settings_commands(),
                                                                  engine_commands(), project_commands(),
                                                                  maintenance_commands()});
    const auto installed = install({"editor"});
    id_ = installed.registry.id;
    root_ = installed.installation.root;
    uuid_ = installed.installation.manifest.installation_id;
  }

  // Installs the 1.4.2 release with `selection` the way a signed install does.
  core::install::InstalledRelease install(const std::vector<std::string>& selection) {
    auto provider = core::install_test::open_repository(*app_, scenario_);
    EXPECT_TRUE(provider) << provider.error().display();
    auto fetched = core::install_test::fetch_release(*app_, *provider, selection, kInstalled);
    EXPECT_TRUE(fetched) << fetched.error().display();
    auto installed = core::install::install_verified(*app_, fetched->release, selection, fetched->archives, 1 << 30);
    EXPECT_TRUE(installed) << installed.error().display();
    return *installed;
  }

  json source(std::string_view repository = "repo-1", std::string_view channel = "stable") const {
    return {{"repository", {{"kind", "local"}, {"path", (scenario_ / repository).string()}}},
            {"trusted_root", (scenario_ / "root.json").string()},
            {"channel", channel}};
  }

  // A sibling of the installation root named after the UUID: a root of /a/b gives
  // /a/.qel-removed-<uuid>.
  fs::path quarantine() const { return root_.parent_path() / (".qel-removed-" + uuid_); }

  // One column of the removal row (null when absent), as another program reads it.
  json removal_column(const std::string& column) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(app_->paths().database.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // A column name cannot be a bound parameter, so it is joined into the text; the id is bound.
    const std::string query = "SELECT " + column + " FROM removal_jobs WHERE id = ?";
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_text(statement, 1, uuid_.c_str(), -1, SQLITE_TRANSIENT);
    json value;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      // A NULL column falls through both branches, so it reads as null just as a missing row does.
      if (sqlite3_column_type(statement, 0) == SQLITE_TEXT)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      else if (sqlite3_column_type(statement, 0) == SQLITE_INTEGER)
        value = sqlite3_column_int64(statement, 0);
    }
    // The statement is finalized first, since sqlite3_close refuses a connection that still has
    // one.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
  }
  json removal_state() { return removal_column("state"); }

  Answer uninstall(std::int64_t id) { return run("maintenance_uninstall", {{"id", id}, {"confirmedClosed", true}}); }
  // An empty id stands for the fixture's own installation; pass another id to address a different
  // job.
  Answer removal(std::string_view action, std::string id = "", bool permanent = true) {
    return run("maintenance_removal", {{"id", id.empty() ? uuid_ : id},
                                       {"action", action},
                                       {"confirmedClosed", true},
                                       {"confirmedPermanent", permanent}});
  }

  // A call with a progress channel; the messages it sent are collected.
  Answer run_with_progress(std::string name, json args, std::vector<json>& messages) {
    args["progress"] = {{"__qelChannel", 1}};
    Pending pending;
    Invoke invoke = make_invoke(name, std::move(args), pending);
    // The sinks share ownership of the mutex, but messages is captured by reference, so the
    // caller's vector must outlive every sink call.
    auto guard = std::make_shared<std::mutex>();
    invoke.open_channel = [guard, &messages](std::uint64_t) -> ProgressSink {
      return [guard, &messages](std::string text) {
        std::lock_guard lock(*guard);
        messages.push_back(json::parse(text));
      };
    };
    // When dispatch returns false, nothing is waited for: the not-found answer is returned at
    // once.
    if (!dispatcher_->dispatch(invoke)) return command_not_found(invoke.name);
    Answer answer = pending.get();
    expect_named_answer(*dispatcher_, name, answer);
    return answer;
  }

  Answer replace(std::int64_t id, json replacement, std::uint64_t budget, std::vector<json>& messages,
                 json from = nullptr) {
    return run_with_progress("maintenance_replace",
                             {{"id", id},
                              {"source", from.is_null() ? source() : from},
                              {"replacement", std::move(replacement)},
                              {"maximumInstalledBytes", budget}},
                             messages);
  }

  // The code and message of a refused call.
  static std::pair<std::string, std::string> refusal(const Answer& answer) {
    // Three outcomes share one pair: success gives "(ok)", an error that is not a JSON object
    // gives "(argument)" with its text, and an error object gives its own code and message.
    if (answer.ok) return {"(ok)", answer.json};
    const json error = json::parse(answer.json);
    if (!error.is_object()) return {"(argument)", error.dump()};
    return {error["code"], error["message"]};
  }

  const fs::path scenario_ = distribution::testing::scenario("maintenance-releases");
  std::int64_t id_ = 0;
  fs::path root_;
  std::string uuid_;
};

}  // namespace qel::desktop::testing
