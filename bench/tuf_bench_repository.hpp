// The signed repository the update-framework benchmarks share: made once by the
// tests' independent generator (a consistent-snapshot repository with 15,000 small
// targets and one of 256 MiB, "archives/big.zip"), then reused by every run.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qel::bench {

// The scenario directory ("root.json", "repo-1"); generates it on first use and
// exits the process if the generator fails.
const std::filesystem::path& tuf_bench_repository();

// Runs a program without a shell; returns its wait status and standard output.
std::pair<int, std::string> run_child(const std::vector<std::string>& argv);

std::string slurp(const std::filesystem::path& path);

}  // namespace qel::bench
