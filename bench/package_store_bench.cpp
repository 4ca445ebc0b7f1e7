// The package store: verifying one installed plugin object of 5,000 files and 500 MiB
// (`PluginPackageStore::verify_installed_package`: the exact-tree walk, every file's
// mode, size and SHA-256) side by side in one run with `sha256sum -c` over the same
// files, and one report-only maintenance run over a store of 2,000 objects (every
// object's descriptor and manifest read and hashed, its lease probed).
//
//   qel_package_store_bench [WORK_DIR]
//
// QEL_STORE_BENCH_SCALE=N divides the package's size and file count and the number of
// objects by N, for a loaded machine. Rounds alternate ours and the peer's, three
// each; the figures are medians. Both read from the page cache after a warm-up round.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "qel/distribution/error.hpp"

#include "arguments.hpp"
#include "compare.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/fs.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "support.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace qel::distribution;

struct Made {
  std::string digest;
  std::string name;  // the object directory's name
  std::vector<std::string> files;
  std::vector<std::string> hashes;
  std::uint64_t bytes = 0;
};

std::string target_json(const std::string& path, const std::string& bytes) {
  return "{\"path\":\"" + path + "\",\"size\":" + std::to_string(bytes.size()) + ",\"sha256\":\"" +
         qel::base::sha256_hex(bytes) + "\"}";
}

// A plugin object written straight into the store (the bytes an installation would
// leave there), recorded as current, with its lease file.
Made make_object(const PluginPackageStore& store, std::size_t files, std::uint64_t total) {
  const std::string uuid = "0b7c5c3e-4f2a-4d0b-9c1e-2f3a4b5c6d7e";
  const std::string manifest_path = "plugin/plugin.json";
  const std::string manifest =
      R"({"schema_version":1,"kind":"plugin-manifest","id":"acme.store.bench","version":"1.0.0","publisher":"acme.store",)"
      R"("display_name":"Bench","description":"Bench plugin.","category":"tools","license":"MIT",)"
      R"("engine_api":{"min_inclusive":"5.0.0","max_exclusive":"6.0.0"},"platforms":["linux"],)"
      R"("architectures":["x86_64"],"capabilities":[],"modules":[{"id":"main","build_target":"Main","hosts":["runtime"]}]})";
  Made made;
  const stdfs::path staging = store.root() / "objects" / "bench-staging";
  stdfs::create_directories(staging / "plugin");
  testing::write_file(staging / manifest_path, manifest);
  const std::uint64_t each = total / files;
  std::string content(each, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::string inventory;
  for (std::size_t i = 0; i < files; ++i) {
    for (auto& c : content) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      c = static_cast<char>(state);
    }
    const std::string path = i == 0 ? "bin/libmain.so" : "data/d" + std::to_string(i % 50) + "/f" + std::to_string(i);
    stdfs::create_directories((staging / path).parent_path());
    testing::write_file(staging / path, content);
    stdfs::permissions(staging / path, stdfs::perms(0644));
    made.files.push_back(path);
    made.hashes.push_back(qel::base::sha256_hex(content));
    made.bytes += content.size();
    if (i) inventory += ",";
    inventory += "{\"path\":\"" + path + "\",\"size\":" + std::to_string(content.size()) + ",\"sha256\":\"" +
                 made.hashes.back() + "\",\"mode\":420}";
  }
  const std::string descriptor =
      R"({"schema_version":1,"kind":"plugin-artifact","plugin":"acme.store.bench","version":"1.0.0","package":"acme.store.bench-linux",)"
      R"("artifact":"bench-1.0.0-linux","plugin_manifest":)" +
      target_json(manifest_path, manifest) +
      R"(,"source_revision":"0123456789abcdef0123456789abcdef01234567","plugin_build":"build-1",)"
      R"("native":{"engine_build":"qel-5.4.0-linux","abi":"linux-x86_64-libstdcxx","platform":"linux","architecture":"x86_64","configuration":"shipping"},)"
      R"("dependencies":[],"modules":[{"id":"main","path":"bin/libmain.so"}],"resources":[],)"
      R"("archive":{"format":"zip","target":{"path":"plugins/bench/payload.zip","size":1,"sha256":")" +
      std::string(64, 'a') + R"("}},"inventory":[)" + inventory + "]}";
  testing::write_file(staging / "qelPluginArtifact.json", descriptor);
  made.digest = qel::base::sha256_hex(descriptor);
  made.name = made.digest + "-" + uuid;
  stdfs::rename(staging, store.root() / "objects" / made.name);
  testing::write_file(store.root() / "leases" / made.name, "");
  if (!store.write_inventory_record(made.digest, {uuid, {std::string(64, 'b')}})) throw std::runtime_error("record");
  return made;
}

std::size_t scale() {
  const char* text = std::getenv("QEL_STORE_BENCH_SCALE");
  if (text == nullptr || *text == '\0') return 1;
  return bench::count_argument(text, 1, 1000, "[QEL_STORE_BENCH_SCALE=N] qel_package_store_bench [WORK_DIR]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) bench::usage("[QEL_STORE_BENCH_SCALE=N] qel_package_store_bench [WORK_DIR]");
  const std::size_t divide = scale();
  testing::TempDir temporary;
  const stdfs::path work = argc > 1 ? stdfs::path(argv[1]) : temporary.path();
  const std::size_t files = 5'000 / divide;
  const std::uint64_t total = 500ull * 1024 * 1024 / divide;
  const std::size_t objects = 2'000 / divide;
  std::printf("package store benchmark, scale 1/%zu: %zu files, %.0f MiB; %zu objects\n", divide, files,
              static_cast<double>(total) / bench::kMiB, objects);

  // Verification of one large object beside sha256sum -c of the same files.
  {
    stdfs::remove_all(work / "verify");
    const PluginPackageStore store = *PluginPackageStore::open(work / "verify");
    const Made made = make_object(store, files, total);
    const stdfs::path object = store.root() / "objects" / made.name;
    std::string list;
    for (std::size_t i = 0; i < made.files.size(); ++i) list += made.hashes[i] + "  " + (object / made.files[i]).string() + "\n";
    testing::write_file(work / "sha256sums", list);
    const std::vector<std::string> peer_argv{"sha256sum", "-c", "--quiet", (work / "sha256sums").string()};
    if (auto ok = store.verify_installed_package(made.digest); !ok) {
      std::fprintf(stderr, "verification failed: %s\n", ok.error().display().c_str());
      return 1;
    }
    bench::run_measured(peer_argv);
    bench::Row ours, peer;
    for (int round = 0; round < 3; ++round) {
      ours.rounds.push_back(bench::measure([&] {
        if (!store.verify_installed_package(made.digest)) std::abort();
      }));
      peer.rounds.push_back(bench::run_measured(peer_argv).cost);
    }
    bench::print_throughput("verify package", ours, "sha256sum -c", peer, made.bytes);
  }

  // One report-only maintenance run over many objects of small plugins.
  {
    stdfs::remove_all(work / "maintain");
    const PluginPackageStore store = *PluginPackageStore::open(work / "maintain");
    const Made made = make_object(store, 3, 3 * 4096);
    const stdfs::path first = store.root() / "objects" / made.name;
    for (std::size_t i = 1; i < objects; ++i) {
      char uuid[37];
      std::snprintf(uuid, sizeof uuid, "0b7c5c3e-4f2a-4d0b-9c1e-%012zx", i);
      const std::string name = made.digest + "-" + uuid;
      stdfs::copy(first, store.root() / "objects" / name, stdfs::copy_options::recursive);
      testing::write_file(store.root() / "leases" / name, "");
    }
    auto references = [] { return Result<plugin::store::PackageReferences>(plugin::store::PackageReferences{}); };
    bench::Row row;
    std::size_t listed = 0;
    for (int round = 0; round < 3; ++round) {
      row.rounds.push_back(bench::measure([&] {
        auto report = store.maintain(std::nullopt, false, 256, references);
        if (!report) {
          std::fprintf(stderr, "maintenance failed: %s\n", report.error().display().c_str());
          std::abort();
        }
        listed = report->objects.size();
      }));
    }
    std::printf("  %-16s %zu objects: %.1f ms median (CPU %.1f ms); target under 1000 ms\n", "maintain (report)",
                listed, row.wall() * 1e3, row.cpu() * 1e3);
  }
  return 0;
}
