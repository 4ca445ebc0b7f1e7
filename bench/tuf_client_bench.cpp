// The update-framework client beside its peers, on repositories made by the generator of
// the tests before anything is timed:
//
// - open: the trusted provider's open of a consistent-snapshot repository of 1,000,
//   4,000 and 15,000 targets with a fresh and with a warm trust state (the client's
//   datastore inside it), beside the tuf-js client doing the same refresh (the time
//   tuf-js measures itself, without the start of Node.js);
// - read: the verified read of the 256 MiB target from a local repository beside the
//   one-core SHA-256 limit measured in the same run (`openssl speed -evp sha256` with
//   1 MiB blocks, the read's own piece size) and beside `sha256sum` of the same file.
//
// Each figure is the median of the rounds; every round runs the rows in turn.
//
//   tuf_client_bench [open|read] [ROUNDS]   (default: both, 3 rounds)
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "compare.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "stored_target.hpp"
#include "tuf_fixtures.hpp"

namespace {

namespace sfs = std::filesystem;
using namespace qel::distribution;

const std::string kBigTarget = "archives/big.zip";
// This run's trust states, apart from those of any other run.
const sfs::path kWork = sfs::path(QEL_TUF_BENCH_DIR) / ("run-" + std::to_string(getpid()));

// A scenario directory: "root.json" and the repository "repo-1".
struct Scenario {
  sfs::path dir;
  sfs::path repository() const { return dir / "repo-1"; }
};

Scenario scenario(const sfs::path& dir) { return {dir}; }

// The provider of the scenario's repository over the trust state below `trust`.
TrustedProvider open_provider(const Scenario& s, const sfs::path& trust) {
  auto provider = TrustedProvider::open(s.repository(), s.dir / "root.json", trust);
  if (!provider) throw std::runtime_error(provider.error().display());
  return std::move(*provider);
}

// tuf-js's refresh of the same repository into `store`; its own measurement.
bench::Cost tufjs(const Scenario& s, const sfs::path& store) {
  auto run = bench::run_measured(
      {"node", (sfs::path(QEL_TUF_NODE_PROJECT) / "tufjs-open.js").string(),
       (s.dir / "root.json").string(), s.repository().string(), store.string()});
  return {std::stod(run.out) / 1000.0, run.cost.cpu};
}

void open_section(int rounds) {
  std::printf(
      "Opening a local consistent-snapshot repository, median of %d rounds "
      "(tuf-js: 1 round at 15,000 targets; its time is the refresh it measures itself, its "
      "CPU time that of the whole Node.js process)\n",
      rounds);
  for (const std::size_t count : {1000u, 4000u, 15000u}) {
    // Built (or found fresh) here, outside every timed region.
    const Scenario s = scenario(testing::bench_open_scenario(count));
    const sfs::path base = kWork / ("open-" + std::to_string(count));
    const sfs::path ours_fresh = base / "trust-fresh", ours_warm = base / "trust-warm";
    const sfs::path js_fresh = base / "tufjs-fresh", js_warm = base / "tufjs-warm";
    sfs::remove_all(base);
    open_provider(s, ours_warm);

    bench::Row fresh, warm, js_fresh_row, js_warm_row;
    const int js_rounds = count >= 15000 ? 1 : rounds;
    for (int round = 0; round < rounds; ++round) {
      sfs::remove_all(ours_fresh);
      fresh.rounds.push_back(bench::measure([&] { open_provider(s, ours_fresh); }));
      warm.rounds.push_back(bench::measure([&] { open_provider(s, ours_warm); }));
      if (round < js_rounds) {
        // The first fresh refresh also makes the warm datastore (a 15,000-target
        // refresh of tuf-js takes minutes).
        const sfs::path& store = round == 0 ? js_warm : js_fresh;
        sfs::remove_all(store);
        js_fresh_row.rounds.push_back(tufjs(s, store));
        js_warm_row.rounds.push_back(tufjs(s, js_warm));
      }
    }
    std::printf(" %zu targets\n", count);
    bench::print_latency("provider open, fresh trust state", fresh, "tuf-js refresh, fresh",
                         js_fresh_row);
    bench::print_latency("provider open, warm trust state", warm, "tuf-js refresh, warm",
                         js_warm_row);
    std::fflush(stdout);
  }
}

// The one-core SHA-256 limit in bytes per second: `openssl speed` over 1 MiB blocks.
double sha256_limit() {
  const auto run = bench::run_measured(
      {"openssl", "speed", "-evp", "sha256", "-bytes", "1048576", "-seconds", "2", "-mr"},
      /*quiet=*/true);
  // The result line: "+F:<n>:sha256:<bytes per second>".
  const auto at = run.out.find(":sha256:");
  if (at == std::string::npos) throw std::runtime_error("unexpected openssl speed output");
  return std::stod(run.out.substr(at + 8));
}

void read_section(int rounds) {
  const Scenario s = scenario(testing::bench_scenario());
  const TrustedProvider provider = open_provider(s, kWork / "trust-read");
  auto target = provider.signed_target(kBigTarget);
  if (!target) throw std::runtime_error(target.error().display());
  const std::uint64_t size = target->size;
  const std::string url = bench::stored_target_url(provider, *target);
  const std::string file = (s.repository() / "targets").string() + "/" +
                           url.substr(provider.targets().size());
  auto read = [&] {
    auto stream = provider.stream_target(*target);
    if (!stream) throw std::runtime_error(stream.error().display());
    std::uint64_t bytes = 0;
    while (auto piece = (*stream)->next()) {
      if (!*piece) throw std::runtime_error(piece->error().display());
      bytes += (*piece)->size();
    }
    if (bytes != size) throw std::runtime_error("short read");
  };
  read();  // the file in the page cache
  bench::Row ours, limit, sha256sum;
  for (int round = 0; round < rounds; ++round) {
    ours.rounds.push_back(bench::measure(read));
    const double seconds = static_cast<double>(size) / sha256_limit();
    limit.rounds.push_back({seconds, seconds});
    sha256sum.rounds.push_back(bench::run_measured({"sha256sum", file}).cost);
  }
  std::printf("Verified read of a %.0f MiB target from a local repository, median of %d rounds\n",
              static_cast<double>(size) / bench::kMiB, rounds);
  bench::print_throughput("verified read", ours, "SHA-256 limit (openssl speed)", limit, size);
  bench::print_throughput("verified read", ours, "sha256sum", sha256sum, size);
  std::printf("  target: verified read / SHA-256 limit >= 0.9\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage = "tuf_client_bench [open|read] [ROUNDS]";
  const std::string only = argc > 1 ? argv[1] : "";
  if (argc > 3 || (argc > 1 && only != "open" && only != "read")) bench::usage(usage);
  const int rounds = argc > 2 ? static_cast<int>(bench::count_argument(argv[2], 1, 1000, usage)) : 3;
  int status = 0;
  try {
    if (only.empty() || only == "open") open_section(rounds);
    if (only.empty() || only == "read") read_section(rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  sfs::remove_all(kWork);
  return status;
}
