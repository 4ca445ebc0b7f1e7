// Latency of the store on real database files in the temporary directory: a fresh
// open with all migrations, the listing of 10,000 projects in order, and download-job
// claims and finishes (each a committed write).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "qel/storage/download_jobs.hpp"
#include "qel/storage/projects.hpp"
#include "qel/storage/store.hpp"

namespace {

using namespace qel::storage;

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qel-storage-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path file() const { return path_ / "launcher.sqlite3"; }

 private:
  std::filesystem::path path_;
};

Store must_open(const std::filesystem::path& file) {
  auto store = Store::open(file);
  if (!store) throw std::runtime_error(store.error().display());
  return std::move(*store);
}

// Fills the file through a plain connection in one transaction: setup, not measured.
void exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("setup failed");
}

void OpenAndMigrateFresh(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempDir dir;
      state.ResumeTiming();
      benchmark::DoNotOptimize(must_open(dir.file()));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(OpenAndMigrateFresh)->Unit(benchmark::kMillisecond)->Iterations(50);

void ListTenThousandProjects(benchmark::State& state) {
  TempDir dir;
  Store store = must_open(dir.file());
  exec(dir.file(),
       "BEGIN;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)"
       " INSERT INTO projects (id, manifest_path, name, engine_version, favorite, last_launched)"
       " SELECT printf('%08x-0000-4000-8000-%012x', abs(random()) % 4294967295, i), "
       "printf('/home/u/p%d/qelProject', i),"
       " printf('Project %d', abs(random()) % 5000), '1.2.0', i % 10 = 0,"
       " CASE WHEN i % 3 = 0 THEN NULL ELSE 1700000000 + abs(random()) % 1000000 END FROM n;"
       "COMMIT;");
  std::size_t rows = 0;
  for (auto _ : state) {
    auto listed = projects::list(store);
    if (!listed) throw std::runtime_error(listed.error().display());
    rows = listed->size();
    benchmark::DoNotOptimize(listed);
  }
  if (rows != 10000) throw std::runtime_error("wrong listing size");
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(ListTenThousandProjects)->Unit(benchmark::kMillisecond);

// One iteration claims the oldest queued job, counts its one archive and finishes it.
void ClaimAndFinishDownload(benchmark::State& state) {
  TempDir dir;
  Store store = must_open(dir.file());
  exec(dir.file(),
       "BEGIN;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
       " INSERT INTO download_jobs (id, request_json, release_id, state, total_archives, "
       "total_bytes)"
       " SELECT printf('job-%04d', i), '{\"kind\":\"download-intent\"}', 'r', 'queued', 1, 4096 "
       "FROM n;"
       "COMMIT;");
  using Clock = std::chrono::steady_clock;
  Clock::duration claims{}, finishes{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto job = download_jobs::claim_download(store, std::nullopt);
    if (!job || !*job) throw std::runtime_error("no job claimed");
    const auto claimed = Clock::now();
    if (!download_jobs::advance_download(store, (*job)->id, 4096))
      throw std::runtime_error("advance failed");
    auto finished = download_jobs::finish_download(store, (*job)->id, true, std::nullopt);
    if (!finished || finished->state != "completed") throw std::runtime_error("finish failed");
    claims += claimed - start;
    finishes += Clock::now() - claimed;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["claim_us"] = std::chrono::duration<double, std::micro>(claims).count() / n;
  state.counters["advance_finish_us"] =
      std::chrono::duration<double, std::micro>(finishes).count() / n;
}
BENCHMARK(ClaimAndFinishDownload)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
