// Extraction and inspection of an engine-like archive (about 1 GiB in 10,000 files,
// deflated), side by side in one run with their peers on the same bytes:
// `staging::extract_archive` against `unzip -q` and `bsdtar -xf`, then
// `recovery::inspect_published` of the published tree against `sha256sum -c` over
// the same files. Each is run twice; the better time counts. The extractor also
// re-hashes the archive, checks its structure, hashes every file while writing it
// and flushes each file to disk, which the peers do not.
//
//   qel_staging_bench [WORK_DIR [TOTAL_MIB [FILES]]]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/installation/publish.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "qel/distribution/staging/staging.hpp"
#include "arguments.hpp"
#include "engine_release.hpp"
#include "support.hpp"

namespace {

namespace sfs = std::filesystem;
using namespace qel::distribution;

// Takes the smaller wall time of two rounds, so 4.0 s and 3.5 s give 3.5. `reset` runs before the
// clock starts, which keeps its cost out of the figure. A `run` that returns false ends the series
// at once with -1.
double seconds(const std::function<bool()>& run, const std::function<void()>& reset) {
  double best = 1e30;
  for (int i = 0; i < 2; ++i) {
    reset();
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Success means a wait for the program ended with status 0; its error output is shown only
// otherwise. `argv` must not be empty, since its first entry names the program in the message.
bool command(const std::vector<std::string>& argv) {
  const auto r = testing::run(argv);
  if (r.status != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
  return r.status == 0;
}

// Both rates divide the same `mib`, and the ratio is the peer's time over ours, so above 1 ours is
// faster: 1024 MiB in 4 s against 6 s prints 256.0 and 170.7 MiB/s and 1.50x.
void report(const char* what, double ours, const char* peer, double theirs, double mib) {
  std::printf("%-28s %8.2f s %8.1f MiB/s | %-14s %8.2f s %8.1f MiB/s | ratio %.2fx\n", what, ours,
              mib / ours, peer, theirs, mib / theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const sfs::path work = argc > 1 ? sfs::path(argv[1]) : sfs::temp_directory_path() / "qel-staging-bench";
  const char* const usage = "qel_staging_bench [WORK_DIR] [TOTAL_MIB] [FILES]";
  if (argc > 4) bench::usage(usage);
  const std::string total_mib =
      argc > 2 ? std::to_string(bench::count_argument(argv[2], 1, 1 << 20, usage)) : "1024";
  const std::string files =
      argc > 3 ? std::to_string(bench::count_argument(argv[3], 1, 10'000'000, usage)) : "10000";
  sfs::create_directories(work);
  // Both numbers are part of the names, so one work directory can hold archives of several shapes
  // and a run picks up only its own.
  const sfs::path archive = work / ("engine-" + total_mib + "-" + files + ".zip");
  const sfs::path inventory_file = work / ("engine-" + total_mib + "-" + files + ".json");
  const model::BuildManifest build = bench::engine_build();
  // The inventory alone decides whether the generator runs, so removing just the archive does not
  // bring it back.
  if (!sfs::exists(inventory_file)) {
    testing::write_file(work / "build.json", qel::base::record::pretty(build));
    if (!command({"python3", QEL_MAKE_ENGINE_ARCHIVE, archive.string(), inventory_file.string(),
                  (work / "build.json").string(), total_mib, files}))
      return 1;
  }
  auto inventory =
      qel::base::decode::stored<std::vector<model::FileEntry>>(testing::read_file(inventory_file));
  if (!inventory)
    return std::fprintf(stderr, "%s\n",
                        qel::distribution::DistributionError(inventory.error()).display().c_str()),
           1;
  // Size and digest come from the archive file itself, so the target given to the extraction and
  // the publish describes exactly these bytes.
  const std::string archive_bytes = testing::read_file(archive);
  const model::Target target{"archives/engine.zip", archive_bytes.size(),
                             qel::base::sha256_hex(archive_bytes)};
  // The rates count the unpacked sizes from the inventory, not the deflated size of the archive.
  std::uint64_t total = 0;
  for (const auto& f : *inventory) total += f.size;
  const double mib = static_cast<double>(total) / (1 << 20);
  std::printf("archive: %.1f MiB stored, %.1f MiB in %zu files\n",
              static_cast<double>(archive_bytes.size()) / (1 << 20), mib, inventory->size());

  const sfs::path out = work / "out";
  // Each extraction starts in an existing, empty directory, so no tool meets files left by the one
  // before; the deletion is not timed.
  auto reset = [&] {
    sfs::remove_all(out);
    sfs::create_directory(out);
  };
  const double ours = seconds(
      [&] {
        const Status s = staging::extract_archive(target, *inventory, archive, out);
        if (!s) std::fprintf(stderr, "%s\n", s.error().display().c_str());
        return s.has_value();
      },
      reset);
  const double unzip = seconds([&] { return command({"unzip", "-q", archive.string(), "-d", out.string()}); }, reset);
  const double bsdtar = seconds([&] { return command({"bsdtar", "-xf", archive.string(), "-C", out.string()}); }, reset);
  sfs::remove_all(out);
  report("extract_archive", ours, "unzip -q", unzip, mib);
  report("extract_archive", ours, "bsdtar -xf", bsdtar, mib);

  // Publish once, then inspect the tree.
  const VerifiedRelease release = bench::engine_release(build, target, *inventory);
  // A fixed identifier lets the inspection below ask for the same installation that the publish
  // makes.
  const model::Uuid uuid{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  // The identifier repeats from run to run, so a tree left by an interrupted run has to go before
  // publishing.
  sfs::remove_all(work / "engines");
  const std::vector<std::string> components{"runtime"};
  const std::vector<staging::ArchiveFile> archives{{target, archive}};
  auto published = installation::publish_verified_with_id(release, components, archives, work / "engines",
                                                          std::uint64_t{1} << 40, uuid);
  if (!published) return std::fprintf(stderr, "%s\n", published.error().display().c_str()), 1;
  // One line per file in the format `sha256sum -c` reads: digest, two spaces, path. The paths
  // start at the published root, so the peer hashes the same files as the inspection.
  std::string sums;
  for (const auto& f : *inventory) sums += f.sha256 + "  " + published->root + "/" + f.path + "\n";
  testing::write_file(work / "sums", sums);
  // An inspection that returns a report still counts as failed if the report holds issues. The
  // reset is empty here and for the peer, as both go over the one published tree.
  const double inspect = seconds(
      [&] {
        auto i = recovery::inspect_published(work / "engines", uuid, release.target, components);
        if (!i || i->report.issue_count != 0) std::fprintf(stderr, "inspection failed\n");
        return i && i->report.issue_count == 0;
      },
      [] {});
  const double sha = seconds([&] { return command({"sha256sum", "-c", "--quiet", (work / "sums").string()}); }, [] {});
  report("inspect_published", inspect, "sha256sum -c", sha, mib);
  // The archive and its inventory stay in the work directory for the next run.
  sfs::remove_all(work / "engines");
  return 0;
}
