// Signed engine releases for the benchmarks that install through the dispatcher: each
// release one "runtime" archive written by make_engine_archive.py (about MIB MiB in
// FILES files of mixed sizes, as the verification benchmark's), its manifest, and the
// stable catalog naming every release, all signed by the tests' independent generator
// (its "sign" mode) into `work`/"signed"/"root.json" and `work`/"signed"/"repo-1".
//
// The archives are kept in `work`/"made" between runs (they take a while to write) and
// linked, not copied, into the repository, so that one release costs its size on disk
// once. Everything is made before anything is timed. Throws std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_release.hpp"
#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/record.hpp"
#include "support.hpp"

namespace bench {

struct ReleaseSpec {
  std::string id;         // the release identifier
  std::uint64_t mib = 0;  // about this many MiB installed
  std::uint64_t files = 0;
};

struct SignedRelease {
  std::string id;
  qel::distribution::model::Target manifest;  // the signed release document
  qel::distribution::model::Target archive;   // its one archive
  std::uint64_t installed_bytes = 0;
  std::filesystem::path archive_file;  // the archive's file in the repository
};

struct SignedRepository {
  std::filesystem::path root;        // the trusted root to provision
  std::filesystem::path repository;  // "metadata/" and "targets/"
  std::vector<SignedRelease> releases;
};

// An archive's SHA-256, in pieces.
inline std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  qel::base::Sha256 hash;
  std::string piece(1 << 20, '\0');
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    hash.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
  return hash.hex();
}

inline SignedRepository make_signed_repository(const std::filesystem::path& work,
                                               const std::vector<ReleaseSpec>& specs) {
  namespace fs = std::filesystem;
  namespace model = qel::distribution::model;
  namespace record = qel::base::record;
  namespace testing = qel::distribution::testing;
  const fs::path made = work / "made";
  const fs::path files = work / "files";
  const fs::path signed_dir = work / "signed";
  fs::remove_all(files);
  fs::remove_all(signed_dir);
  fs::create_directories(made);
  fs::create_directories(files / "releases");
  fs::create_directories(files / "catalog");

  const model::BuildManifest build = engine_build();
  testing::write_file(made / "build.json", record::pretty(build));
  model::Catalog catalog;
  catalog.schema_version = 1;
  SignedRepository out{signed_dir / "root.json", signed_dir / "repo-1", {}};
  for (const ReleaseSpec& spec : specs) {
    const std::string stem = "engine-" + std::to_string(spec.mib) + "-" + std::to_string(spec.files);
    const fs::path archive = made / (stem + ".zip");
    const fs::path inventory_file = made / (stem + ".json");
    if (!fs::exists(inventory_file)) {
      const auto written = testing::run({"python3", QEL_MAKE_ENGINE_ARCHIVE, archive.string(), inventory_file.string(),
                                         (made / "build.json").string(), std::to_string(spec.mib),
                                         std::to_string(spec.files)});
      if (written.status != 0) throw std::runtime_error("archive generator failed: " + written.err);
    }
    auto inventory =
        qel::base::decode::stored<std::vector<model::FileEntry>>(testing::read_file(inventory_file));
    if (!inventory)
      throw std::runtime_error(qel::distribution::DistributionError(inventory.error()).display());
    const model::Target archive_target{"archives/" + spec.id + "/runtime.zip", fs::file_size(archive),
                                       file_sha256(archive)};
    model::ReleaseManifest release = engine_release(build, archive_target, *inventory).manifest;
    release.release_id = spec.id;
    const std::string document = record::pretty(release) + "\n";
    const model::Target manifest{"releases/" + spec.id + ".json", document.size(),
                                 qel::base::sha256_hex(document)};
    testing::write_file(files / manifest.path, document);
    fs::create_directories((files / archive_target.path).parent_path());
    fs::create_hard_link(archive, files / archive_target.path);
    catalog.releases.push_back({spec.id, build.version, build.platform, build.architecture, build.configuration,
                                manifest});

    SignedRelease signed_release{spec.id, manifest, archive_target, 0,
                                 out.repository / "targets" / "archives" / spec.id /
                                     (archive_target.sha256 + ".runtime.zip")};
    auto plan = release.plan(std::vector<std::string>{"runtime"});
    if (!plan) throw std::runtime_error(plan.error().display());
    signed_release.installed_bytes = plan->installed_bytes;
    out.releases.push_back(std::move(signed_release));
  }
  testing::write_file(files / "catalog" / "stable.json", record::compact(catalog));
  const auto signed_run = testing::run({"node", QEL_TUF_GENERATOR, signed_dir.string(), "sign", files.string()});
  if (signed_run.status != 0) throw std::runtime_error("repository signing failed: " + signed_run.err);
  fs::remove_all(files);
  return out;
}

}  // namespace bench
