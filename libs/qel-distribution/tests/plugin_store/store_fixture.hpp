// Test support for the package store: the signed repositories of the generator's
// "package-store" scenario (real ZIP payloads), an engine build they fit, locks made
// from their candidates, and a data directory per test with the store, the archive
// cache and the trust state in it. Shared by the tests and their helper process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "qel/distribution/error.hpp"

#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/plugin_resolve/candidate.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "support.hpp"
#include "tuf_fixtures.hpp"

namespace qel::distribution::testing::store {

inline constexpr std::string_view kCore = "plugins/artifacts/qel-5.4.0-linux/core-1.0.0-linux/artifact.json";
inline constexpr std::string_view kRender = "plugins/artifacts/qel-5.4.0-linux/render-1.2.0-linux/artifact.json";

inline fs::path repositories() { return scenario("package-store"); }

// The Linux x86-64 shipping build the scenario's artifacts are made for; with
// `leases`, it declares the object-lease feature.
inline model::BuildManifest build(bool leases = true) {
  model::BuildManifest b = testing::build_manifest();
  if (leases) b.features = {"package-object-leases"};
  return b;
}

using testing::display;

template <class T>
T ok(Result<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display());
  return std::move(*result);
}

// `repository` of the scenario under `root` ("root.json" or "root-b.json"), with its
// trust state below `private_dir`.
inline TrustedProvider open_provider(const fs::path& private_dir, std::string_view repository = "repo-1",
                                     std::string_view root = "root.json") {
  return ok(TrustedProvider::open(repositories() / repository, repositories() / root,
                                  private_dir / ("trust-" + std::string(root))),
            "open repository");
}

// A data directory: "package-store", "cache" and one trust state per root.
struct Data {
  TempDir dir;
  fs::path store_path() const { return dir / "package-store"; }
  PluginPackageStore store() const { return ok(PluginPackageStore::open(store_path()), "open store"); }
  DownloadCache cache() const { return ok(DownloadCache::open(dir / "cache"), "open cache"); }
  TrustedProvider provider(std::string_view repository = "repo-1", std::string_view root = "root.json") const {
    return open_provider(dir.path(), repository, root);
  }
};

inline plugin::VerifiedPluginArtifact candidate(const TrustedProvider& provider, std::string_view descriptor) {
  const model::Target target = ok(provider.signed_target(descriptor), "signed descriptor");
  return ok(plugin::trust::read_plugin_candidate(provider, target), "candidate");
}

// A data directory with its store, cache and provider open and the candidates of the
// two plugins read: where most store tests start.
struct Opened {
  Data data;
  PluginPackageStore store = data.store();
  DownloadCache cache = data.cache();
  TrustedProvider provider = data.provider();
  plugin::VerifiedPluginArtifact core = candidate(provider, kCore);
  plugin::VerifiedPluginArtifact render = candidate(provider, kRender);
};

inline CachedArchive fetch(const DownloadCache& cache, const TrustedProvider& provider,
                           const model::Target& target) {
  return ok(cache.fetch(provider, target, [](std::uint64_t, std::uint64_t) {}), "fetch");
}

// One resolution for `build` selecting the candidates in order; each plugin requires
// the plugins before it.
inline plugin::PluginResolution resolution(const std::vector<plugin::VerifiedPluginArtifact>& candidates,
                                           const model::BuildManifest& b = build()) {
  plugin::PluginResolution r;
  r.native = {b.build_id, b.abi.id, b.platform, b.architecture, b.configuration};
  for (const auto& c : candidates) {
    plugin::LockedPlugin p{c.artifact.plugin, c.artifact.version, {}};
    for (const auto& earlier : r.plugins) p.requires_.push_back(earlier.id);
    r.plugins.push_back(std::move(p));
    r.artifacts.push_back(c.selection());
  }
  return r;
}

inline plugin::PluginLock lock_of(std::vector<plugin::PluginResolution> resolutions) {
  plugin::PluginLock lock;
  lock.requirements_sha256 = std::string(64, '0');
  lock.resolutions = std::move(resolutions);
  return lock;
}

// The lock of core and render from `provider`.
inline plugin::PluginLock core_and_render(const TrustedProvider& provider) {
  return lock_of({resolution({candidate(provider, kCore), candidate(provider, kRender)})});
}

}  // namespace qel::distribution::testing::store
