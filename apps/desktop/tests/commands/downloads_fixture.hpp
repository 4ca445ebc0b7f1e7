// The download family over a real application: a copy of the signed "engine-releases"
// repository that a test may republish, calls with a progress channel that collect
// what they receive, and calls left running while the test acts beside them.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "commands_fixture.hpp"
#include "qel/core/app/downloads.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "qel/storage/json.hpp"
#include "tuf_fixtures.hpp"

namespace qel::desktop::testing {

inline constexpr const char* kRelease = "qel-5.4.0-linux";

// The progress records a call received, in order.
struct Received {
  std::mutex mutex;
  std::vector<json> records;

  std::vector<json> all() {
    std::lock_guard lock(mutex);
    return records;
  }
};

// A call dispatched with its progress channel, answered later.
struct Running {
  std::shared_ptr<Received> progress = std::make_shared<Received>();
  Pending pending;
};

class DownloadsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    dispatcher_ = std::make_unique<Dispatcher>(
        shell_.state, std::initializer_list<std::vector<Command>>{shell_commands(), download_commands()});
    fs::copy(distribution::testing::scenario("engine-releases"), scenario_, fs::copy_options::recursive);
    cache_ = app_->paths().cache / "distribution-archives";
  }

  // Starts a call whose `progress` argument is a channel.
  std::unique_ptr<Running> start(std::string name, json args) {
    auto running = std::make_unique<Running>();
    args["progress"] = {{"__qelChannel", 7}};
    Invoke invoke = make_invoke(std::move(name), std::move(args), running->pending);
    invoke.open_channel = [progress = running->progress](std::uint64_t) -> ProgressSink {
      return [progress](std::string text) {
        std::lock_guard lock(progress->mutex);
        progress->records.push_back(json::parse(text));
      };
    };
    EXPECT_TRUE(dispatcher_->dispatch(invoke));
    return running;
  }

  // The release's signed manifest digest, as the catalog names it.
  std::string release_digest(const fs::path& repository, const fs::path& root) {
    auto provider = distribution::TrustedProvider::open(repository, root, app_->trust_base());
    EXPECT_TRUE(provider) << provider.error().display();
    if (!provider) return {};
    auto release = provider->verified_release(distribution::model::Channel::Stable, kRelease);
    EXPECT_TRUE(release) << release.error().display();
    return release ? release->target.sha256 : std::string();
  }

  // The signed targets of the release's archives, in plan order for `components`.
  std::vector<distribution::model::Target> archives(const std::vector<std::string>& components) {
    auto provider = distribution::TrustedProvider::open(repo(), root(), app_->trust_base());
    EXPECT_TRUE(provider);
    auto release = provider->verified_release(distribution::model::Channel::Stable, kRelease);
    auto plan = release->manifest.plan(components);
    EXPECT_TRUE(plan);
    return plan ? plan->archives : std::vector<distribution::model::Target>();
  }

  json request(std::string repository, bool https, std::vector<std::string> components = {}) {
    return {{"repository", std::move(repository)}, {"https", https}, {"trusted_root", root().string()},
            {"channel", "stable"}, {"release", kRelease}, {"components", components}};
  }

  // Queues the release of the local copy.
  json enqueue(std::vector<std::string> components = {}) {
    return result("download_enqueue", {{"request", request(repo().string(), false, std::move(components))},
                                       {"expectedSha256", release_digest(repo(), root())}});
  }

  fs::path repo() const { return scenario_ / "repo-1"; }
  fs::path root() const { return scenario_ / "root.json"; }

  // "<digest>.zip" and "<digest>.partial" files in the archive cache.
  std::vector<std::string> cached(std::string_view suffix) const {
    std::vector<std::string> names;
    if (!fs::exists(cache_)) return names;
    for (const auto& entry : fs::directory_iterator(cache_))
      if (entry.path().extension() == suffix) names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The stored intent of a job.
  json intent_of(const std::string& id) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(app_->paths().database.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT request_json FROM download_jobs WHERE id = ?", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    json intent;
    if (sqlite3_step(statement) == SQLITE_ROW)
      intent = json::parse(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return intent;
  }

  void notifications_on() { ASSERT_TRUE(shell_.lifecycle().set_preferences(false, true)); }
  std::vector<std::string> notifications() {
    std::lock_guard lock(shell_.host->mutex);
    return shell_.host->notifications;
  }

  // Waits (bounded) until `ready` holds.
  template <class F>
  bool eventually(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The job's row as the interface sees it, read without the worker lease.
  json job(const std::string& id) {
    auto jobs = storage::download_jobs::list(app_->store());
    EXPECT_TRUE(jobs);
    for (const auto& each : *jobs)
      if (each.id == id) return json::parse(base::record::compact(each));
    return json();
  }

  const fs::path scenario_ = fs::path(tmp_.path()) / "scenario";
  fs::path cache_;
};

}  // namespace qel::desktop::testing
