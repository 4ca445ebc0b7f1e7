// qelrepo: a test driver over a trusted repository: REPOSITORY is a directory, or an
// HTTPS base URL whenever it contains "://" (the base's own checks then answer for
// any other scheme).
//
//   qelrepo targets REPOSITORY ROOT STATE   prints "path size sha256" per top-level target
//   qelrepo read REPOSITORY ROOT STATE NAME writes the verified bytes of one target;
//                                           nothing reaches stdout unless all verified
//   qelrepo fetch REPOSITORY ROOT STATE CACHE NAME...
//                                          fetches the targets into the archive cache
//                                          as one plan: "progress RECEIVED TOTAL" per
//                                          report sent, then "cached PATH" per archive
//   qelrepo cache-info CACHE               prints the cache summary as compact JSON
//   qelrepo cache-quota CACHE BYTES|unlimited
//   qelrepo cache-trim CACHE BYTES         change the cache, then print its summary
//
// QELREPO_RETRY_PAUSE_MS replaces the fetch's pause before a retry.
// Failures print the error's display text (on stderr for read, fetch and the cache
// verbs) and exit with 1.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <limits>
#include <string>

#include "driver.hpp"
#include "provider.hpp"

namespace {

using qel::distribution::DistributionError;
using qel::distribution::TrustedProvider;

int list(const TrustedProvider& provider) {
  auto all = provider.signed_targets("", "", std::numeric_limits<std::size_t>::max() - 1);
  if (!all) {
    std::cout << all.error().display() << "\n";
    return 1;
  }
  std::string out;
  for (const auto& t : *all) {
    out += t.path + " " + std::to_string(t.size) + " " + t.sha256 + "\n";
  }
  std::cout << out;
  return 0;
}

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int read(const TrustedProvider& provider, const std::string& name) {
  auto fail = [](const DistributionError& e) {
    std::cerr << e.display() << "\n";
    return 1;
  };
  auto target = provider.signed_target(name);
  if (!target) return fail(target.error());
  // Whole and verified before the first byte is written: a target that fails its
  // length or digest check leaves standard output empty.
  auto bytes = provider.read_target(*target, target->size);
  if (!bytes) return fail(bytes.error());
  if (!write_all(*bytes)) {
    std::cerr << "qelrepo: cannot write to standard output\n";
    return 1;
  }
  return 0;
}

int fail(const DistributionError& e) {
  std::cerr << e.display() << "\n";
  return 1;
}

int fetch(const TrustedProvider& provider, const char* cache_path, char** names, int count) {
  auto cache = qel::distribution::DownloadCache::open(cache_path);
  if (!cache) return fail(cache.error());
  qel::distribution::model::InstallPlan plan;
  for (int i = 0; i < count; ++i) {
    auto target = provider.signed_target(names[i]);
    if (!target) return fail(target.error());
    plan.archives.push_back(*target);
  }
  auto archives = qel::distribution::driver::fetch_printing_progress(*cache, provider, plan);
  if (!archives) return fail(archives.error());
  for (const auto& archive : *archives) std::cout << "cached " << archive.path().string() << "\n";
  return 0;
}

int cache_verb(const std::string& command, int argc, char** argv) {
  auto cache = qel::distribution::DownloadCache::open(argv[2]);
  if (!cache) return fail(cache.error());
  std::expected<qel::distribution::download::CacheInfo, DistributionError> info;
  if (command == "cache-info") {
    info = cache->info();
  } else {
    const std::string_view value = argc > 3 ? argv[3] : "";
    auto bytes = qel::distribution::driver::bytes_argument(value);
    if (!bytes && !(command == "cache-quota" && value == "unlimited")) {
      std::cerr << "qelrepo: BYTES must be a decimal byte count\n";
      return 2;
    }
    info = command == "cache-trim" ? cache->trim(*bytes) : cache->set_quota(bytes);
  }
  if (!info) return fail(info.error());
  std::cout << qel::distribution::download::to_json(*info, qel::base::json::Style::Compact) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if ((command == "cache-info" && argc == 3) || ((command == "cache-quota" || command == "cache-trim") && argc == 4))
    return cache_verb(command, argc, argv);
  const bool fetching = command == "fetch" && argc >= 7;
  if (!((command == "targets" && argc == 5) || (command == "read" && argc == 6) || fetching)) {
    std::cerr << "usage: qelrepo targets REPOSITORY ROOT STATE\n"
                 "       qelrepo read REPOSITORY ROOT STATE NAME\n"
                 "       qelrepo fetch REPOSITORY ROOT STATE CACHE NAME...\n"
                 "       qelrepo cache-info CACHE\n"
                 "       qelrepo cache-quota CACHE BYTES|unlimited\n"
                 "       qelrepo cache-trim CACHE BYTES\n";
    return 2;
  }
  const std::string_view repository = argv[2];
  auto provider = qel::distribution::driver::open_repository(repository, argv[3], argv[4]);
  if (!provider) {
    (command == "targets" ? std::cout : std::cerr) << provider.error().display() << "\n";
    return 1;
  }
  if (fetching) return fetch(*provider, argv[5], argv + 6, argc - 6);
  return command == "targets" ? list(*provider) : read(*provider, argv[5]);
}
