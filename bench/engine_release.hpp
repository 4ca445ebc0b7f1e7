// The one-component engine release the staging and verification benchmarks publish:
// the build of the archive made by make_engine_archive.py, and a release whose
// "runtime" component is that archive with its inventory.
#pragma once

#include <string>
#include <vector>

#include "qel/base/digest.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "build_fixture.hpp"

namespace bench {

inline qel::distribution::model::BuildManifest engine_build() {
  namespace model = qel::distribution::model;
  model::BuildManifest b = qel::distribution::testing::build_manifest("qel-5.4.0");
  b.revision = std::string(40, 'b');
  b.compiler = {model::CompilerId::Gcc, "12.2"};
  b.abi = {"linux-x86_64", 23, model::StandardLibrary::Libstdcxx, "glibc"};
  b.entry_points = {{"player", {"qelPlayer", "runtime"}}};
  return b;
}

// The release "qel-5.4.0" of `build` with the archive `target` holding `inventory`,
// "signed" in the sense that its `Target` is its exact size and SHA-256.
inline qel::distribution::VerifiedRelease engine_release(const qel::distribution::model::BuildManifest& build,
                                                         const qel::distribution::model::Target& target,
                                                         const std::vector<qel::distribution::model::FileEntry>& inventory) {
  namespace model = qel::distribution::model;
  qel::distribution::VerifiedRelease release;
  model::ReleaseManifest& r = release.manifest;
  r.schema_version = 1;
  r.release_id = "qel-5.4.0";
  r.build = build;
  r.binary_directory = "bin";
  r.requirements = {"glibc 2.36", {}};
  r.default_components = {"runtime"};
  model::Component runtime;
  runtime.id = "runtime";
  runtime.archive.target = target;
  runtime.files = inventory;
  r.components.push_back(std::move(runtime));
  release.bytes = qel::base::record::compact(r);
  release.target = {"releases/qel-5.4.0.json", release.bytes.size(), qel::base::sha256_hex(release.bytes)};
  return release;
}

}  // namespace bench
