// The move of an installation tree of many small files into quarantine, then its
// purge, side by side in one run with `mv` and `rm -rf` of an identical tree. The move
// looks for a process using the tree (all of /proc), renames it and flushes the
// directory: its cost does not grow with the tree. The purge lists the tree without
// following links, writes and reads back its journal, lists it again, compares, and
// deletes every entry relative to directory descriptors, the second listing checked
// against the journal before anything goes; `rm -rf` only deletes. Three rounds,
// medians; each round makes both trees afresh.
//
//   qel_removal_bench [WORK_DIR]   (QEL_BENCH_PURGE_FILES: files per tree, default 100000)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "compare.hpp"
#include "qel/core/app/removal.hpp"

namespace {

namespace fs = std::filesystem;
namespace removal = qel::core::removal;

// `files` files of 64 bytes in directories of 1,000.
void make_tree(const fs::path& root, std::size_t files) {
  const std::string bytes(64, 'q');
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i))) << bytes;
  }
}

bool purge(const fs::path& quarantine) {
  auto listed = removal::check_purge_tree(quarantine);
  if (!listed) return std::fprintf(stderr, "%s\n", listed.error().display().c_str()), false;
  auto journal = removal::parse_purge_journal(removal::purge_journal_json(*listed));
  if (!journal) return false;
  auto deleted = removal::delete_journaled(quarantine, *journal);
  if (!deleted) return std::fprintf(stderr, "%s\n", deleted.error().display().c_str()), false;
  return !fs::exists(quarantine);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qel-removal-bench";
  const char* env = std::getenv("QEL_BENCH_PURGE_FILES");
  const std::size_t files = env ? std::strtoull(env, nullptr, 10) : 100'000;
  fs::remove_all(work);
  fs::create_directories(work);

  bench::Row moved, peer_moved, ours, peer;
  for (int round = 0; round < 3; ++round) {
    const fs::path root = work / "bench";
    const fs::path quarantine = work / ".qel-removed-bench";
    const fs::path copy = work / "copy";
    make_tree(root, files);
    make_tree(copy, files);
    bool ok = true;
    moved.rounds.push_back(bench::measure([&] {
      auto done = removal::quarantine(root, quarantine);
      if (!done) std::fprintf(stderr, "%s\n", done.error().display().c_str());
      ok = done.has_value();
    }));
    if (!ok) return 1;
    peer_moved.rounds.push_back(bench::run_measured({"mv", copy.string(), (work / "copy-moved").string()}).cost);
    fs::rename(work / "copy-moved", copy);
    ours.rounds.push_back(bench::measure([&] { ok = purge(quarantine); }));
    if (!ok) {
      std::fprintf(stderr, "purge failed\n");
      return 1;
    }
    peer.rounds.push_back(bench::run_measured({"rm", "-rf", copy.string()}).cost);
  }
  std::printf("quarantine and purge of a tree: %zu files in %zu directories, 3 rounds, medians\n", files,
              (files + 999) / 1000);
  bench::print_latency("quarantine (idle check, move)", moved, "mv", peer_moved);
  bench::print_latency("purge (list, journal, delete)", ours, "rm -rf", peer);
  std::printf("  ratio purge/rm -rf (wall): %.2f\n", ours.wall() / peer.wall());
  fs::remove_all(work);
  return 0;
}
