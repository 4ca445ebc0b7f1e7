// The update-framework client beside its peers, on repositories made by the generator of
// the tests before anything is timed:
//
// - open: loading a consistent-snapshot repository of 1,000, 4,000 and 15,000 targets
//   with a fresh and with a warm datastore, beside the tuf-js client doing the same
//   refresh (the time tuf-js measures itself, without the start of Node.js), and the
//   trusted provider's warm open beside tuf-js's warm refresh;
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
#include "tuf/client.hpp"
#include "qel/distribution/transport/repository_transport.hpp"
#include "qel/distribution/transport/tuf/file_transport.hpp"
#include "tuf_fixtures.hpp"

namespace {

namespace sfs = std::filesystem;
using namespace qel::distribution;

const std::string kBigTarget = "archives/big.zip";
// This run's datastores, apart from those of any other run.
const sfs::path kWork = sfs::path(QEL_TUF_BENCH_DIR) / ("run-" + std::to_string(getpid()));

std::string file_url(const sfs::path& dir) {
  return *trusted::directory_url(dir);
}

// A scenario directory: "root.json" and the repository "repo-1".
struct Scenario {
  sfs::path dir;
  std::string root;  // the bytes of root.json, read before timing
  sfs::path repository() const { return dir / "repo-1"; }
};

Scenario scenario(const sfs::path& dir) {
  return {dir, testing::read_file(dir / "root.json")};
}

tuf::Repository open_client(const Scenario& s, const sfs::path& store) {
  sfs::create_directories(store);
  tuf::LoadOptions o;
  o.root = s.root;
  o.metadata_base = file_url(s.repository() / "metadata");
  o.targets_base = file_url(s.repository() / "targets");
  // Through the repository transport, as the provider reads: it turns the client's
  // plain consistent-snapshot names into the stored ones once the flag is set.
  auto targets = url::Url::parse(o.targets_base);
  if (!targets) throw std::runtime_error("bad targets URL");
  RepositoryTransport wrapper(std::make_unique<tuf::FileTransport>(), *targets);
  o.transport = wrapper.clone();
  o.datastore = store;
  auto repo = tuf::Repository::load(std::move(o));
  if (!repo) throw std::runtime_error(repo.error().display());
  wrapper.set_consistent(repo->consistent_snapshot());
  return std::move(*repo);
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
    const sfs::path ours_fresh = base / "store-fresh", ours_warm = base / "store-warm";
    const sfs::path js_fresh = base / "tufjs-fresh", js_warm = base / "tufjs-warm";
    const sfs::path trust = base / "trust";
    sfs::remove_all(base);
    open_client(s, ours_warm);
    if (auto p = TrustedProvider::open(s.repository(), s.dir / "root.json", trust); !p)
      throw std::runtime_error(p.error().display());

    bench::Row fresh, warm, provider, js_fresh_row, js_warm_row;
    const int js_rounds = count >= 15000 ? 1 : rounds;
    for (int round = 0; round < rounds; ++round) {
      sfs::remove_all(ours_fresh);
      fresh.rounds.push_back(bench::measure([&] { open_client(s, ours_fresh); }));
      warm.rounds.push_back(bench::measure([&] { open_client(s, ours_warm); }));
      provider.rounds.push_back(bench::measure([&] {
        auto p = TrustedProvider::open(s.repository(), s.dir / "root.json", trust);
        if (!p) throw std::runtime_error(p.error().display());
      }));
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
    bench::print_latency("client open, fresh datastore", fresh, "tuf-js refresh, fresh",
                         js_fresh_row);
    bench::print_latency("client open, warm datastore", warm, "tuf-js refresh, warm", js_warm_row);
    bench::print_latency("provider open, warm", provider, "tuf-js refresh, warm", js_warm_row);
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
  auto repo = open_client(s, kWork / "store-read");
  const std::uint64_t size = repo.targets().at(kBigTarget).length;
  // The stored name: the client's plain URL as the repository transport rewrites it.
  const std::string url = repository_transport::target_url(
      *url::Url::parse(*repo.target_url(kBigTarget)),
      *url::Url::parse(file_url(s.repository() / "targets"))).as_string();
  const std::string file = (s.repository() / "targets").string() + "/" +
                           url.substr(file_url(s.repository() / "targets").size());
  auto read = [&] {
    auto stream = repo.read_target(kBigTarget);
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
