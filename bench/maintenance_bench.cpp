// The maintenance panel's commands through the dispatcher, on a real application home.
//
// 1. `maintenance_snapshot`, which the panel polls every 4 s, over 100 registered
//    engine builds (each inspected on every poll), 1,000 download jobs, 50 removal jobs
//    and an archive cache of 5,000 archives: the median, 90th percentile and worst of
//    the polls. Target: median under 20 ms.
// 2. `maintenance_replace` repair of an installed signed release (about 1 GiB in
//    10,000 files) beside a fresh `distribution_install` of the same release, taking
//    turns round after round, each with an empty archive cache, so that both fetch,
//    verify, stage, publish and register the same bytes; the repair also reads the
//    installation's journal twice. Figures are medians; the ratio is the fresh
//    install's time over the repair's (1 means the repair costs what an install does).
//    Then one repair whose archive is still cached, which transfers nothing.
//
//   qel_maintenance_bench [POLLS] [ROUNDS] [WORK_DIR]   defaults: 100 polls, 3 rounds,
//                                                        /tmp/qel-maintenance-bench
//
// QEL_BENCH_REPAIR_MIB (default 1024) and QEL_BENCH_REPAIR_FILES (default 10000) set the
// release. WORK_DIR keeps the generated archive between runs; everything else made
// there is removed.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "command_harness.hpp"
#include "compare.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/storage/download_jobs.hpp"
#include "signed_release.hpp"
#include "synthetic.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `snapshot_polls` compares the first snapshot with the engine, download and removal counts, so
// `seed` must create exactly this many of each. The archives are not counted there; the cache
// entry only has to be present.
constexpr int kEngines = 100;
constexpr int kDownloads = 1000;
constexpr int kRemovals = 50;
constexpr int kArchives = 5000;

// An empty variable counts as unset, so `QEL_BENCH_REPAIR_MIB=` still gives the fallback "1024".
std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Takes the first three fields of /proc/loadavg, the 1, 5 and 15 minute averages. If the file
// cannot be read the strings stay empty and the result is two spaces.
std::string load_average() {
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Builds a fixed, repeatable id: `uuid(2, 5)` is "00000002-0000-4000-8000-000000000005". `kind`
// keeps the families apart (1 for download jobs, 2 for removal jobs, 3 for removed directories),
// so equal indexes do not collide. The 36 characters and the terminator fit in the buffer.
std::string uuid(unsigned kind, unsigned index) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", kind, index);
  return id;
}

void write_text(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // The stream buffers, so a full disk may only show at the flush; checking before it could miss a
  // failed write.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Runs SQL on the application's database file, as another program would.
void sql(const fs::path& database, const std::string& statement) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open the database");
  // The application has the same database open while this runs, so wait up to 5 s for its lock
  // instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
  // Copy the message before it is freed, and close the connection before throwing, so that a
  // failed statement leaks neither.
  const std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + text);
}

// The panel's state: engine builds registered through the engine manager, download
// jobs through the store, removal jobs in the database as the removal workflow leaves
// them, archives in the cache directory.
void seed(qel::bench::CommandBench& bench, const fs::path& work) {
  qel::core::Application& app = bench.app();
  // Each build gets a directory of its own with a version file and an executable stub; build 37
  // has version "1.7.37". What is registered is the binary directory, three levels below the
  // build's root.
  for (int i = 0; i < kEngines; ++i) {
    const fs::path sdk = work / "builds" / ("QEL-" + std::to_string(i));
    const fs::path bin = sdk / "Output" / "Bin" / "Linux";
    fs::create_directories(bin);
    fs::create_directories(sdk / "Data");
    write_text(sdk / "version.txt", "1." + std::to_string(i % 10) + "." + std::to_string(i) + "\n");
    write_text(bin / "qelEditor", "#!/bin/sh\nexit 0\n");
    ::chmod((bin / "qelEditor").c_str(), 0755);
    if (auto registered = app.engines()->register_build(bin); !registered)
      throw std::runtime_error(registered.error().display());
  }
  for (int i = 0; i < kDownloads; ++i) {
    const std::string release = "qel-5.4." + std::to_string(i) + "-linux";
    // `.invalid` is a reserved top-level domain, so this address cannot lead to a real server.
    const json request = {{"repository", "https://downloads.example.invalid/qel/"},
                          {"https", true},
                          {"trusted_root", "/home/user/.config/qel/root.json"},
                          {"channel", "stable"},
                          {"release", release},
                          {"components", json::array({"runtime", "tools", "editor"})}};
    if (auto job = qel::storage::download_jobs::enqueue_download(app.store(), uuid(1, i), request.dump(), release, 3,
                                                                 1'073'741'824);
        !job)
      throw std::runtime_error(job.error().display());
  }
  // All rows go into one transaction, which spares a commit for each insert and leaves no partial
  // set behind.
  std::string removals = "BEGIN;";
  static constexpr const char* states[] = {"quarantined", "restored", "purged", "pending", "purging"};
  // The states repeat every five rows, so 50 jobs give ten of each; job 7 has `7 % 5 = 2`,
  // "purged". The root paths are only text in the rows: no directories are made for them here.
  for (int i = 0; i < kRemovals; ++i)
    removals += "INSERT INTO removal_jobs (id, registry_id, root_path, release_id, state) VALUES ('" + uuid(2, i) +
                "', " + std::to_string(1000 + i) + ", '" + (work / "removed" / uuid(3, i)).string() +
                "', 'qel-5.3." + std::to_string(i) + "-linux', '" + states[i % 5] + "');";
  sql(app.paths().database, removals + "COMMIT;");
  const fs::path cache = app.paths().archive_cache();
  fs::create_directories(cache);
  const std::string bytes(4096, 'z');
  // Every archive holds the same 4 KiB and only the names differ, so 5,000 of them take about 20
  // MB.
  for (int i = 0; i < kArchives; ++i) write_text(cache / (bench::digest(static_cast<std::uint64_t>(i) + 1) + ".zip"), bytes);
}

// Seeds a home of its own, checks one unmeasured snapshot against the seeded counts, then times
// `polls` more. `polls` must be at least 1, because the percentile and the worst value index into
// the sorted times.
void snapshot_polls(const fs::path& work, int polls) {
  const fs::path home = work / "snapshot-home";
  // A run that ended with an error may have left its home behind, and old rows would change the
  // counts checked below.
  fs::remove_all(home);
  {
    // The inner scope destroys the harness, and with it the open application, before the home is
    // deleted. `seed` gets the same directory for its builds, so they go with it.
    qel::bench::CommandBench bench(home);
    seed(bench, home);
    const json first = bench.result("maintenance_snapshot");
    // The snapshot lists over a thousand entries, so the error text is cut to its first 400
    // characters.
    if (first["engines"].size() != kEngines || first["downloads"].size() != kDownloads ||
        first["removals"].size() != kRemovals || first["cache"].is_null())
      throw std::runtime_error("the snapshot does not show the seeded state: " + first.dump().substr(0, 400));
    std::printf("maintenance_snapshot: %d engines, %d download jobs, %d removals, cache %s\n", kEngines, kDownloads,
                kRemovals, first["cache"].dump().c_str());
    bench::Row row;
    for (int i = 0; i < polls; ++i) {
      // Declared outside the timed lambda so that the check for success is not part of the
      // measured time.
      qel::desktop::Answer answer;
      row.rounds.push_back(bench::measure([&] { answer = bench.call("maintenance_snapshot"); }));
      if (!answer.ok) throw std::runtime_error("maintenance_snapshot failed: " + answer.json);
    }
    std::vector<double> walls;
    for (const auto& r : row.rounds) walls.push_back(r.wall);
    // `row` keeps the polls in the order they ran; the percentile needs a sorted copy. With 100
    // polls the index is `100 * 9 / 10 = 90`, and with one poll it is 0.
    std::sort(walls.begin(), walls.end());
    std::printf("  %d polls: median %.2f ms (CPU %.2f ms), 90th percentile %.2f ms, worst %.2f ms (target: median < 20 ms)\n",
                polls, row.wall() * 1e3, row.cpu() * 1e3, walls[walls.size() * 9 / 10] * 1e3, walls.back() * 1e3);
    std::fflush(stdout);
  }
  fs::remove_all(home);
}

// What `drop` needs to undo an installation: the id to unregister and the tree to delete.
struct Installed {
  std::int64_t id = 0;
  fs::path root;
};

// The installation of registry id `id`, as the engine list shows it.
Installed listed(qel::bench::CommandBench& bench, std::int64_t id) {
  // The root is taken as the parent of the binary directory, so "/x/bin" gives "/x". This holds
  // only for installations whose binaries lie directly below their root, and `drop` deletes
  // whatever is returned here.
  for (const json& installation : bench.result("engine_list"))
    if (installation["id"] == id) return {id, fs::path(installation["binary_dir"].get<std::string>()).parent_path()};
  throw std::runtime_error("installation " + std::to_string(id) + " is not listed");
}

// Unregisters an installation a round made and removes its tree.
void drop(qel::bench::CommandBench& bench, const Installed& installed) {
  bench.result("engine_unregister", {{"id", installed.id}});
  fs::remove_all(installed.root);
}

// Installs the release once as `original`, then in each round times a fresh install and a repair
// of that original. The result of each is dropped before the next step, so every round starts with
// `original` as the only installation.
void repair_beside_install(const fs::path& work, int rounds, std::uint64_t mib, std::uint64_t files) {
  const bench::SignedRepository repo = bench::make_signed_repository(work, {{"qel-5.4.0", mib, files}});
  const bench::SignedRelease& release = repo.releases[0];
  const fs::path home = work / "repair-home";
  fs::remove_all(home);
  {
    qel::bench::CommandBench bench(home);
    const json repository = {{"kind", "local"}, {"path", repo.repository.string()}};
    const qel::desktop::ProgressSink sink = [](std::string) {};
    // The limit of `1 << 40` bytes is 1 TiB, equal to the largest size `main` passes as the upper
    // bound for QEL_BENCH_REPAIR_MIB (`1 << 20` MiB).
    const json install_args = {{"repository", repository},
                               {"trustedRoot", repo.root.string()},
                               {"channel", "stable"},
                               {"release", release.id},
                               {"expectedSha256", release.manifest.sha256},
                               {"components", json::array({"runtime"})},
                               {"maximumInstalledBytes", std::uint64_t{1} << 40},
                               {"progress", {{"__qelChannel", 1}}}};
    // Serves both the original and the timed installs. The answer carries the id and the root, so
    // no second command is needed.
    const auto install = [&]() -> Installed {
      const qel::desktop::Answer answer = bench.call("distribution_install", install_args, sink);
      if (!answer.ok) throw std::runtime_error("distribution_install failed: " + answer.json);
      const json installed = json::parse(answer.json);
      return {installed["registry"]["id"].get<std::int64_t>(),
              fs::path(installed["installation"]["root"].get<std::string>())};
    };
    const Installed original = install();
    // Every repair names the id of `original`, which must therefore stay registered until the last
    // one is done. The nested source spells its key `trusted_root`, while the install arguments
    // use `trustedRoot`.
    const json replace_args = {{"id", original.id},
                               {"source",
                                {{"repository", repository},
                                 {"trusted_root", repo.root.string()},
                                 {"channel", "stable"}}},
                               {"replacement", {{"kind", "repair"}}},
                               {"maximumInstalledBytes", std::uint64_t{1} << 40},
                               {"progress", {{"__qelChannel", 1}}}};
    const auto repair = [&](bench::Cost& cost) -> Installed {
      qel::desktop::Answer answer;
      // Only the command is timed. Its answer is used for the registry id alone, and looking up
      // the root through `listed` happens after the clock has stopped.
      cost = bench::measure([&] { answer = bench.call("maintenance_replace", replace_args, sink); });
      if (!answer.ok) throw std::runtime_error("maintenance_replace failed: " + answer.json);
      return listed(bench, json::parse(answer.json)["registry_id"].get<std::int64_t>());
    };
    const fs::path cache = bench.app().paths().archive_cache();

    bench::Row repairs, installs;
    for (int round = 0; round < rounds; ++round) {
      fs::remove_all(cache);
      Installed fresh;
      installs.rounds.push_back(bench::measure([&] { fresh = install(); }));
      drop(bench, fresh);
      // The install just filled the cache again; without this the repair would find the archive
      // there and skip the fetch that the install had to pay for.
      fs::remove_all(cache);
      bench::Cost cost;
      // `repair` sets `cost` before `drop` runs, so the clean-up is not measured.
      drop(bench, repair(cost));
      repairs.rounds.push_back(cost);
    }
    // The cache is deliberately not emptied here: the last round's repair has left the archive in
    // it.
    bench::Cost cached;
    drop(bench, repair(cached));

    std::printf("repair of %s: %.1f MiB installed in %llu files (scale %llu MiB; 1024 / 10000 is full), %d rounds\n",
                release.id.c_str(), static_cast<double>(release.installed_bytes) / bench::kMiB,
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(mib), rounds);
    bench::print_latency("maintenance_replace repair", repairs, "distribution_install", installs);
    for (int round = 0; round < rounds; ++round) {
      // Both rows get one entry per round, so the same index pairs a repair with the install
      // measured just before it.
      const auto at = static_cast<std::size_t>(round);
      std::printf("    round %d: repair %.3f s (CPU %.3f), fresh install %.3f s (CPU %.3f)\n", round,
                  repairs.rounds[at].wall, repairs.rounds[at].cpu, installs.rounds[at].wall, installs.rounds[at].cpu);
    }
    std::printf("  repair with the archive still cached: %.3f s (CPU %.3f)\n", cached.wall, cached.cpu);
    std::fflush(stdout);
    // Needs the open harness, so it comes before the end of the scope, and after the last repair
    // that refers to this id.
    drop(bench, original);
  }
  fs::remove_all(home);
  fs::remove_all(work / "signed");
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage =
      "[QEL_BENCH_REPAIR_MIB=N] [QEL_BENCH_REPAIR_FILES=N] qel_maintenance_bench [POLLS] [ROUNDS] [WORK_DIR]";
  if (argc > 4) bench::usage(usage);
  // The arguments are positional: to set the rounds the polls must be given too, as in `200 5` for
  // 200 polls and 5 rounds.
  const int polls = argc > 1 ? static_cast<int>(bench::count_argument(argv[1], 1, 100'000, usage)) : 100;
  const int rounds = argc > 2 ? static_cast<int>(bench::count_argument(argv[2], 1, 100, usage)) : 3;
  const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "qel-maintenance-bench";
  const std::uint64_t mib = bench::count_argument(setting("QEL_BENCH_REPAIR_MIB", "1024"), 1, 1 << 20, usage);
  const std::uint64_t files = bench::count_argument(setting("QEL_BENCH_REPAIR_FILES", "10000"), 1, 1'000'000, usage);
  try {
    std::printf("load average at start: %s\n", load_average().c_str());
    std::fflush(stdout);
    fs::create_directories(work);
    // The two parts use separate homes, so the thousands of seeded rows and archives do not weigh
    // on the repair timings.
    snapshot_polls(work, polls);
    repair_beside_install(work, rounds, mib, files);
    std::printf("load average at end: %s\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
