// Test support for release profiles: an application under a temporary home, the
// generator's "release-profiles" repositories (the release "qel-5.4.0-linux" with the
// profiles "minimal", "minimal-renamed", "studio" and "samples"; "repo-2" signs the
// render plugin again as another artifact, "repo-3" also the sample under another
// name), and the fingerprint of a profile as Python computes it from the signed
// release document, the lock text and the content manifests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "install_fixture.hpp"
#include "python_check.hpp"
#include "qel/core/app/application.hpp"
#include "qel/core/app/release_profiles.hpp"
#include "qel/core/project/packages.hpp"
#include "support.hpp"
#include "tuf_fixtures.hpp"

namespace qel::core::release_profiles::testing {

namespace fs = std::filesystem;
namespace model = distribution::model;
using distribution::testing::TempDir;
using distribution::testing::write_file;

inline constexpr std::string_view kRelease = "qel-5.4.0-linux";

inline fs::path repositories() { return distribution::testing::scenario("release-profiles"); }

// The fingerprint of profile `id` of the release document `release`, followed by the
// digests of `files` (the lock text, then the content manifests), computed by Python.
inline constexpr std::string_view kFingerprintScript = R"(import hashlib, json, sys
release = json.load(open(sys.argv[1], encoding="utf-8"))
p = next(x for x in release["profiles"] if x["id"] == sys.argv[2])
profile = {"id": p["id"], "name": p["name"], "components": p["components"]}
if p.get("plugins"):
    profile["plugins"] = [{"id": x["id"], "version": x["version"]} for x in p["plugins"]]
if p.get("content"):
    profile["content"] = [{"type": x["type"], "id": x["id"], "version": x["version"]} for x in p["content"]]
head = [release["release_id"], release["build"]["build_id"], profile]
h = hashlib.sha256(json.dumps(head, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
for f in sys.argv[3:]:
    h.update(hashlib.sha256(open(f, "rb").read()).hexdigest().encode("ascii"))
print(h.hexdigest())
)";

struct World {
  TempDir dir;
  std::optional<Application> app;

  World() {
    auto opened = install_test::open_home(dir.path());
    EXPECT_TRUE(opened) << opened.error();
    app.emplace(std::move(*opened));
  }

  distribution::TrustedProvider provider(std::string_view repository = "repo-1") const {
    auto opened = distribution::TrustedProvider::open(repositories() / repository, repositories() / "root.json",
                                                      app->trust_base());
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }

  fs::path store_root() const { return app->paths().data / "package-store"; }
  distribution::PluginPackageStore store() const {
    auto store = project_packages::package_store(app->paths().data);
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  // The installed objects of the store.
  std::size_t objects() const {
    if (!fs::exists(store_root() / "objects")) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(store_root() / "objects"), {}));
  }
  bool lease_free() const { return store().operation_lease(true).has_value(); }

  std::string python_fingerprint(const distribution::VerifiedRelease& release, std::string_view id,
                                 const ResolvedProfile& resolved) const {
    const fs::path script = dir / "fingerprint.py";
    write_file(script, kFingerprintScript);
    write_file(dir / "release.json", release.bytes);
    std::string command = "python3 '" + script.string() + "' '" + (dir / "release.json").string() + "' '" +
                          std::string(id) + "'";
    if (resolved.lock) {
      write_file(dir / "lock.json", resolved.lock->to_json().value());
      command += " '" + (dir / "lock.json").string() + "'";
    }
    for (std::size_t i = 0; i < resolved.content.size(); ++i) {
      const fs::path file = dir / ("content-" + std::to_string(i) + ".json");
      write_file(file, resolved.content[i].bytes);
      command += " '" + file.string() + "'";
    }
    return core::testing::command_output(command);
  }
};

inline distribution::VerifiedRelease release_of(const distribution::TrustedProvider& provider,
                                         std::string_view id = kRelease) {
  auto release = provider.verified_release(model::Channel::Stable, id);
  EXPECT_TRUE(release) << release.error().display();
  return std::move(*release);
}

inline const model::InstallationProfile& profile_of(const distribution::VerifiedRelease& release, std::string_view id) {
  const auto found = std::ranges::find(release.manifest.profiles, id, &model::InstallationProfile::id);
  EXPECT_NE(found, release.manifest.profiles.end()) << id;
  return *found;
}

// The offers of the release, by profile id.
inline std::map<std::string, ProfileOffer> offers_of(const World& world, std::string_view repository = "repo-1") {
  auto provider = world.provider(repository);
  auto offers = release_profiles(*world.app, provider, release_of(provider).manifest);
  EXPECT_TRUE(offers) << offers.error().display();
  std::map<std::string, ProfileOffer> by_id;
  for (auto& offer : *offers) by_id.emplace(offer.profile.id, std::move(offer));
  return by_id;
}

// Releases a lease the stage handed back.
template <class L>
void drop(L& lease) {
  [[maybe_unused]] auto released = std::move(*lease);
}

inline std::string ids(const std::vector<distribution::plugin::LockedPlugin>& plugins) {
  std::string out;
  for (const auto& p : plugins) out += (out.empty() ? "" : ",") + p.id.text() + "@" + p.version.to_string();
  return out;
}

}  // namespace qel::core::release_profiles::testing
