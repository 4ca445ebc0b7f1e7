// The package store tests' second process.
//
//   store_helper hold FILE shared|exclusive   locks FILE (without waiting), prints
//                                             "ready" and keeps the lock until its
//                                             standard input ends
//   store_helper restore STORE PRIVATE REPO   restores the lock of core and render
//                                             from REPO into STORE, with its trust
//                                             state and archive cache below PRIVATE,
//                                             trying again (a bounded number of times)
//                                             while the store or a digest is busy;
//                                             prints "ok" or the last error
#include <unistd.h>
#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"

#include <cstdio>
#include <iostream>
#include <chrono>
#include <string>
#include <thread>

#include "store_fixture.hpp"

namespace {

using namespace qel::distribution;
namespace stdfs = std::filesystem;

int hold(const stdfs::path& file, const std::string& mode) {
  auto lock = qel::base::fs::FileLock::acquire(file, mode == "exclusive"
                                                         ? qel::base::fs::FileLock::Mode::Exclusive
                                                         : qel::base::fs::FileLock::Mode::Shared);
  if (!lock) {
    std::cout << DistributionError(lock.error()).display() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int restore(const stdfs::path& store_path, const stdfs::path& private_dir, const std::string& repository) {
  try {
    const PluginPackageStore store = testing::store::ok(PluginPackageStore::open(store_path), "open store");
    const DownloadCache cache = testing::store::ok(DownloadCache::open(private_dir / "cache"), "open cache");
    const TrustedProvider provider = testing::store::open_provider(private_dir, repository);
    const auto lock = testing::store::core_and_render(provider);
    auto restored = store.restore(lock, testing::store::build(), &provider, cache, false);
    for (int attempt = 0; attempt < 1000 && !restored; ++attempt) {
      const std::string text = restored.error().display();
      if (text.find("Resource temporarily unavailable") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      restored = store.restore(lock, testing::store::build(), &provider, cache, false);
    }
    std::cout << (restored ? std::string("ok") : restored.error().display()) << std::endl;
    return restored ? 0 : 1;
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "hold" && argc == 4) return hold(argv[2], argv[3]);
  if (verb == "restore" && argc == 5) return restore(argv[2], argv[3], argv[4]);
  std::cerr << "usage: store_helper hold FILE shared|exclusive | restore STORE PRIVATE REPO\n";
  return 2;
}
