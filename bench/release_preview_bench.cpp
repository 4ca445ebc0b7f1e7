// `distribution_release` through the dispatcher, the preview the engine page shows
// before an install: the repository opened and verified, the release and its manifest
// verified, and each of its 20 installation profiles resolved against the 200 signed
// plugin artifacts of its build (candidates read and verified, resolution, package
// plan, fingerprint). The repository is the generator's "bench-profiles" mode, made
// before anything is timed. One unmeasured call first, then the measured calls;
// figures are medians. Target: median under 500 ms.
//
//   qel_release_preview_bench [CALLS]      default: 20 calls
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "command_harness.hpp"
#include "compare.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string load_average() {
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage = "qel_release_preview_bench [CALLS]";
  if (argc > 2) bench::usage(usage);
  const int calls = argc > 1 ? static_cast<int>(bench::count_argument(argv[1], 1, 10'000, usage)) : 20;
  const fs::path work = fs::temp_directory_path() / ("qel-release-preview-bench-" + std::to_string(::getpid()));
  int status = 0;
  try {
    std::printf("load average at start: %s\n", load_average().c_str());
    fs::create_directories(work);
    const auto made = qel::distribution::testing::run({"node", QEL_TUF_GENERATOR, work.string(), "bench-profiles"});
    if (made.status != 0) throw std::runtime_error("generator failed: " + made.err);
    const fs::path scenario = work / "bench-profiles";
    {
      qel::bench::CommandBench bench(work / "home");
      const json args = {{"repository", {{"kind", "local"}, {"path", (scenario / "repo-1").string()}}},
                         {"trustedRoot", (scenario / "root.json").string()},
                         {"channel", "stable"},
                         {"release", "qel-5.4.0-linux"}};
      const json preview = bench.result("distribution_release", args);
      std::size_t plugins = 0;
      for (const json& offer : preview["profiles"]) plugins += offer["plugins"].size();
      if (preview["profiles"].size() != 20 || plugins != 200)
        throw std::runtime_error("unexpected preview: " + std::to_string(preview["profiles"].size()) +
                                 " profiles, " + std::to_string(plugins) + " plugins");
      bench::Row row;
      for (int i = 0; i < calls; ++i) {
        qel::desktop::Answer answer;
        row.rounds.push_back(bench::measure([&] { answer = bench.call("distribution_release", args); }));
        if (!answer.ok) throw std::runtime_error("distribution_release failed: " + answer.json);
      }
      std::vector<double> walls;
      for (const auto& r : row.rounds) walls.push_back(r.wall);
      std::sort(walls.begin(), walls.end());
      std::printf("distribution_release, 20 profiles resolving 200 plugins (10 each), %d calls:\n", calls);
      std::printf("  median %.1f ms (CPU %.1f ms), best %.1f ms, worst %.1f ms (target: median < 500 ms)\n",
                  row.wall() * 1e3, row.cpu() * 1e3, walls.front() * 1e3, walls.back() * 1e3);
    }
    std::printf("load average at end: %s\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  fs::remove_all(work);
  return status;
}
