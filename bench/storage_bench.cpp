// Latency of the store on real database files in the temporary directory: a fresh
// open with all migrations (beside the same scripts on a plain SQLite connection), the
// listing of 10,000 projects in order, and download-job claims and finishes (each a
// committed write).
//
//   qel_storage_bench [--open-rounds=N] [benchmark options]   (default 50 rounds)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "compare.hpp"
#include "support.hpp"
#include "qel/storage/download_jobs.hpp"
#include "qel/storage/projects.hpp"
#include "qel/storage/store.hpp"
#include "storage_testing.hpp"

namespace {

using namespace qel::storage;

// A database file in a directory of its own, removed afterwards.
struct TempDir : qel::distribution::testing::TempDir {
  std::filesystem::path file() const { return path() / "launcher.sqlite3"; }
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

// The same nine scripts on a plain SQLite connection with the store's connection
// settings, each in its own transaction: the work of a fresh open without the store's
// bookkeeping, checksums, pool and logging.
sqlite3* open_raw(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    throw std::runtime_error("raw open failed");
  sqlite3_busy_timeout(db, 5000);
  std::string script = "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;";
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error("raw settings failed");
  for (const std::string_view sql : qel::storage::testing::migration_scripts()) {
    script = "BEGIN;" + std::string(sql) + "COMMIT;";
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("raw migration failed");
  }
  return db;
}

// A fresh open with all migrations, timed without the close; the close timed apart.
// Printed before the other rows, beside the plain SQLite peer.
void compare_fresh_open(int rounds) {
  bench::Row open, close, raw_open, raw_close;
  for (int round = 0; round < rounds; ++round) {
    {
      TempDir dir;
      std::optional<Store> store;
      open.rounds.push_back(bench::measure([&] { store.emplace(must_open(dir.file())); }));
      close.rounds.push_back(bench::measure([&] { store.reset(); }));
    }
    {
      TempDir dir;
      sqlite3* db = nullptr;
      raw_open.rounds.push_back(bench::measure([&] { db = open_raw(dir.file()); }));
      raw_close.rounds.push_back(bench::measure([&] { sqlite3_close(db); }));
    }
  }
  std::printf("Fresh store open with the nine migrations, median of %d rounds\n", rounds);
  bench::print_latency("Store::open", open, "plain SQLite, same scripts", raw_open);
  bench::print_latency("closing the store", close, "sqlite3_close", raw_close);
  std::fflush(stdout);
}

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
    if (!finished || finished->state != qel::storage::DownloadState::Completed) throw std::runtime_error("finish failed");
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

int main(int argc, char** argv) {
  const char* const usage = "qel_storage_bench [--open-rounds=N] [benchmark options]";
  int rounds = 50;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--open-rounds=")) {
      rounds = static_cast<int>(bench::count_argument(arg.substr(14), 1, 100000, usage));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) bench::usage(usage);
  try {
    compare_fresh_open(rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
