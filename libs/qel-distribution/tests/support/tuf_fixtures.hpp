// Test support for the update-framework tests and benchmarks: the signed repositories
// made by the independent generator (tuf-repo/make-repositories.js).
#pragma once

#include <cstddef>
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

// The open benchmark's repositories: consistent-snapshot repositories of `targets`
// small targets each (1,000, 4,000 or 15,000), made and renewed the same way.
fs::path bench_open_scenario(std::size_t targets);

// The package benchmark's repository (the generator's "bench-packages" mode:
// "root.json" and "repo-1" signing 5,000 plugin artifacts, 4,096 of them for the
// build "qel-5.4.0-linux"), made and renewed the same way.
fs::path bench_packages_scenario();

// Signs every file below `files` as a target (named by its path below `files`) of one
// new consistent-snapshot repository, written as `out`/"root.json" and `out`/"repo-1".
// Made afresh on each call.
void sign_repository(const fs::path& files, const fs::path& out);

// The demo repository of the generator's "demo" mode, which the README's command
// makes: `out`/"root.json" and `out`/"repository". Made afresh on each call.
void demo_repository(const fs::path& out);

}  // namespace qel::distribution::testing
