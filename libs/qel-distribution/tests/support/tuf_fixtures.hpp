// Test support for the update-framework tests and benchmarks: the signed repositories
// made by the independent generator (tuf-repo/make-repositories.js).
#pragma once

#include <filesystem>
#include <string_view>

#include "support.hpp"

namespace qel::distribution::testing {

// The directory of one scenario ("root.json", "repo-1", ...). The generator runs once
// per version of its script and the result is shared by every test process; it is
// made again when older than a few hours, since expiries are relative to its run.
fs::path scenario(std::string_view name);

// The benchmarks' repository (the generator's "bench" mode: a consistent-snapshot
// repository with 15,000 small targets and one of 256 MiB, "archives/big.zip"), made
// and renewed the same way.
fs::path bench_scenario();

}  // namespace qel::distribution::testing
