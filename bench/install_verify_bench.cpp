// Verification of a managed installation (about 1 GiB in 10,000 files) through
// `Application::verify_managed`, side by side in one run with `sha256sum -c` over the
// same files. Ours also takes the installation transaction lock, reads the journal and
// the registration, proves the tree's identity (marker, signed release copy) and
// checks every file's size and mode and that nothing else is in the tree, which the
// peer does not. Both run warm (one unmeasured round each first), then three measured
// rounds each; figures are medians.
//
//   qel_install_verify_bench [WORK_DIR]
//
// The size and file count come from QEL_BENCH_VERIFY_MIB (default 1024) and
// QEL_BENCH_VERIFY_FILES (default 10000), to scale the run down on a loaded machine;
// the run prints the scale it used.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "compare.hpp"
#include "engine_release.hpp"
#include "qel/core/app/application.hpp"
#include "qel/core/app/install.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/installation/publish.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = qel::distribution::model;
namespace testing = qel::distribution::testing;
using qel::core::AppPaths;
using qel::core::Application;

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage =
      "[QEL_BENCH_VERIFY_MIB=N] [QEL_BENCH_VERIFY_FILES=N] qel_install_verify_bench [WORK_DIR]";
  if (argc > 2) bench::usage(usage);
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qel-install-verify-bench";
  const std::string total_mib =
      std::to_string(bench::count_argument(setting("QEL_BENCH_VERIFY_MIB", "1024"), 1, 1 << 20, usage));
  const std::string files =
      std::to_string(bench::count_argument(setting("QEL_BENCH_VERIFY_FILES", "10000"), 1, 10'000'000, usage));
  fs::create_directories(work);
  const fs::path archive = work / ("engine-" + total_mib + "-" + files + ".zip");
  const fs::path inventory_file = work / ("engine-" + total_mib + "-" + files + ".json");

  const model::BuildManifest build = bench::engine_build();
  if (!fs::exists(inventory_file)) {
    testing::write_file(work / "build.json", qel::base::record::pretty(build));
    const auto made = testing::run({"python3", QEL_MAKE_ENGINE_ARCHIVE, archive.string(), inventory_file.string(),
                                    (work / "build.json").string(), total_mib, files});
    if (made.status != 0) return fail("archive generator failed: " + made.err);
  }
  auto inventory = qel::base::decode::stored<std::vector<model::FileEntry>>(testing::read_file(inventory_file));
  if (!inventory) return fail(qel::distribution::DistributionError(inventory.error()).display());
  const std::string archive_bytes = testing::read_file(archive);
  const model::Target target{"archives/engine.zip", archive_bytes.size(), qel::base::sha256_hex(archive_bytes)};
  std::uint64_t total = 0;
  for (const auto& f : *inventory) total += f.size;

  const qel::distribution::VerifiedRelease release = bench::engine_release(build, target, *inventory);

  // A fresh application home with the release journaled, published and registered,
  // as the install workflow leaves it.
  const fs::path home = work / "home";
  fs::remove_all(home);
  AppPaths paths{home / "data", home / "config", home / "cache", home / "data" / "logs",
                 home / "data" / "launcher.sqlite3"};
  if (auto prepared = paths.prepare(); !prepared) return fail(prepared.error().display());
  auto app = Application::open(paths);
  if (!app) return fail(app.error().display());
  const model::Uuid uuid{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<std::string> components{"runtime"};
  if (auto row = qel::storage::installation_jobs::begin_installation(app->store(), model::canonical_uuid(uuid),
                                                                      release.manifest.release_id,
                                                                      qel::base::record::compact(release.target),
                                                                      components);
      !row)
    return fail(row.error().display());
  const std::vector<qel::distribution::staging::ArchiveFile> archives{{target, archive}};
  auto published = qel::distribution::installation::publish_verified_with_id(
      release, components, archives, paths.data / "engines", std::uint64_t{1} << 40, uuid);
  if (!published) return fail(published.error().display());
  auto registered = qel::core::install::complete_published(*app, *published);
  if (!registered) return fail(registered.error().display());

  std::string sums;
  for (const auto& f : *inventory) sums += f.sha256 + "  " + published->root + "/" + f.path + "\n";
  testing::write_file(work / "sums", sums);
  const std::vector<std::string> peer{"sha256sum", "-c", "--quiet", (work / "sums").string()};

  bool clean = true;
  const auto verify = [&] {
    auto result = qel::core::maintenance::verify_managed(*app, registered->id);
    clean = clean && result && result->clean;
  };
  verify();
  bench::run_measured(peer);
  bench::Row ours, theirs;
  for (int round = 0; round < 3; ++round) {
    ours.rounds.push_back(bench::measure(verify));
    theirs.rounds.push_back(bench::run_measured(peer).cost);
  }
  if (!clean) return fail("verification did not come out clean");

  std::printf("managed installation: %.1f MiB in %zu files (scale %s MiB / %s files; 1024 / 10000 is full)\n",
              static_cast<double>(total) / bench::kMiB, inventory->size(), total_mib.c_str(), files.c_str());
  bench::print_throughput("verify_managed", ours, "sha256sum -c", theirs, total);
  std::printf("  median wall: verify_managed %.3f s, sha256sum -c %.3f s\n", ours.wall(), theirs.wall());
  fs::remove_all(home);
  return 0;
}
