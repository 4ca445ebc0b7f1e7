// The engine build manifest the fixtures start from: a valid Linux x86-64 shipping
// build of version 5.4.0 with the ABI "linux-x86_64-libstdcxx" and nothing else set.
// A fixture sets what its case is about (compiler, features, entry points) on a copy.
#pragma once

#include <string>
#include <utility>

#include "qel/distribution/documents/model/build.hpp"

namespace qel::distribution::testing {

inline model::BuildManifest build_manifest(std::string id = "qel-5.4.0-linux") {
  model::BuildManifest b;
  b.schema_version = 1;
  b.build_id = std::move(id);
  b.version = "5.4.0";
  b.abi.id = "linux-x86_64-libstdcxx";
  return b;
}

}  // namespace qel::distribution::testing
