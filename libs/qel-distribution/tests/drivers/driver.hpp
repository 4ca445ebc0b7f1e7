// What the document drivers share: a verb's outcome and the one way a verb's outcome
// becomes output and an exit status (0 with its output, 1 with the error's display
// text, 2 with a usage or file problem on stderr).
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/distribution/error.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/download/progress.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::distribution::driver {

// Why a verb could not run at all (exit 2): an unreadable file, or with no text a
// usage error.
struct Problem {
  std::string text;
};
// What a verb printed on success, or the document error it reports (exit 1).
using Output = Result<std::string>;
using Run = std::expected<Output, Problem>;

// The whole file at `path`, or the problem "cannot read {path}".
inline std::expected<std::string, Problem> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Problem{"cannot read " + path});
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Verb {
  std::string_view name;
  Run (*run)(std::span<char*> args);
};

// Runs the verb named by argv[1]; `usage` prints the usage text and returns 2.
inline int run(std::string_view program, std::span<const Verb> verbs, int (*usage)(), int argc,
               char** argv) {
  if (argc < 2) return usage();
  const Verb* verb = nullptr;
  for (const Verb& v : verbs)
    if (v.name == argv[1]) verb = &v;
  if (!verb) return usage();
  const auto run = verb->run(std::span<char*>(argv + 2, static_cast<std::size_t>(argc - 2)));
  if (!run) {
    if (run.error().text.empty()) return usage();
    std::cerr << program << ": " << run.error().text << '\n';
    return 2;
  }
  if (!*run) {
    std::cout << run->error().display();
    return 1;
  }
  std::cout << **run;
  return 0;
}

// A repository argument: an HTTPS base URL whenever it contains "://" (the base's
// own checks then answer for any other scheme), else a directory.
inline Result<TrustedProvider> open_repository(std::string_view repository,
                                               const std::filesystem::path& root,
                                               const std::filesystem::path& state) {
  return repository.find("://") != std::string_view::npos
             ? TrustedProvider::open_https(repository, root, state)
             : TrustedProvider::open(repository, root, state);
}

// A canonical unsigned decimal.
inline std::optional<std::uint64_t> bytes_argument(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Fetches the plan's archives into the cache, writing "progress RECEIVED TOTAL" and a
// line end to standard output for every report the throttle lets through.
// QELREPO_RETRY_PAUSE_MS replaces the pause before a retry: tests that need a fetch to
// hold the cache's locks for a while lengthen it.
inline Result<std::vector<CachedArchive>> fetch_printing_progress(const DownloadCache& cache,
                                                                  const TrustedProvider& provider,
                                                                  const model::InstallPlan& plan) {
  download::FetchOptions options;
  if (const char* pause = std::getenv("QELREPO_RETRY_PAUSE_MS"))
    options.retry_pause = std::chrono::milliseconds(std::atoll(pause));
  download::ProgressThrottle throttle;
  return cache.fetch_plan(
      provider, plan,
      [&](const std::string&, std::uint64_t received, std::uint64_t total) {
        if (throttle.admit(received, total)) std::cout << "progress " << received << " " << total << "\n";
      },
      options);
}

}  // namespace qel::distribution::driver
