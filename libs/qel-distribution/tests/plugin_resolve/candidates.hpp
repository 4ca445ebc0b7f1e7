// Test support for the resolver's tests and benchmark: an engine build and candidate
// artifacts for it, built as values with only what the resolver reads varied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/plugin_resolve/candidate.hpp"
#include "qel/base/record.hpp"
#include "build_fixture.hpp"

namespace qel::distribution::testing::plugins {

// Builds the inputs of plugin resolution as plain values: an engine build, ranges and
// dependencies, candidate artifacts and the bytes of a requirements document. A test describes an
// artifact with a Spec, and candidate() expands it into a manifest, an artifact document, a
// descriptor and a repository that agree with one another. Ids and versions are parsed from text
// and unwrapped at once, so the texts passed in must be well formed.
inline constexpr std::string_view kRepositoryA =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// A second repository identity, for candidates that must fall outside a pin on kRepositoryA.
inline constexpr std::string_view kRepositoryB =
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The Linux x86-64 shipping build "qel-5.4.0-linux" of engine version 5.4.0.
inline distribution::model::BuildManifest build(std::string id = "qel-5.4.0-linux") {
  return distribution::testing::build_manifest(std::move(id));
}

inline plugin::PluginId id(std::string_view text) { return plugin::PluginId::parse(text).value(); }
inline plugin::Version version(std::string_view text) { return plugin::Version::parse(text).value(); }

// [min, max) without pre-releases; empty texts leave a bound open.
inline plugin::VersionRange range(std::string_view min, std::string_view max = "",
                                  std::optional<bool> prerelease = std::nullopt) {
  plugin::VersionRange r;
  if (!min.empty()) r.min_inclusive = version(min);
  if (!max.empty()) r.max_exclusive = version(max);
  // Stays unset by default, which is not the same as false: debug() prints it as None, and
  // expected messages contain that text.
  r.allow_prerelease = prerelease;
  return r;
}
inline plugin::VersionRange exactly(std::string_view v) {
  plugin::VersionRange r;
  r.exact = version(v);
  return r;
}

inline plugin::PluginDependency dependency(
    std::string_view plugin, plugin::VersionRange r,
    plugin::DependencyMode mode = plugin::DependencyMode::Required,
    std::optional<std::vector<distribution::model::Platform>> platforms = std::nullopt) {
  plugin::PluginDependency d{id(plugin), std::move(r), mode, std::nullopt};
  // Without platforms there is no scope and the dependency applies everywhere. An empty vector
  // still sets a scope, one that matches no platform.
  if (platforms) d.scope = plugin::PluginScope{std::nullopt, std::move(platforms)};
  return d;
}

// One candidate artifact: plugin `plugin` at `v`, package "<plugin>-linux" unless
// given, descriptor "plugins/artifacts/qel-5.4.0-linux/<plugin>-<v>/artifact.json".
struct Spec {
  std::string plugin;
  std::string v;
  std::vector<plugin::PluginDependency> dependencies = {};
  std::vector<plugin::Capability> capabilities = {};
  std::vector<plugin::PackageDependency> packages = {};
  std::string package = {};
  std::string repository = std::string(kRepositoryA);
  std::string descriptor_path = {};
  // A fixed digest, not computed from any bytes. Two Specs with the same plugin and version
  // therefore describe the same artifact until a test changes a field.
  std::string sha256 = std::string(64, 'c');
  std::string engine_build = "qel-5.4.0-linux";
};

inline plugin::VerifiedPluginArtifact candidate(Spec s) {
  plugin::VerifiedPluginArtifact c;
  c.manifest.schema_version = 1;
  c.manifest.id = id(s.plugin);
  c.manifest.version = version(s.v);
  // Contains 5.4.0, the version of the default build, so the engine API does not rule a candidate
  // out.
  c.manifest.engine_api = range("5.0.0", "6.0.0");
  c.manifest.platforms = {distribution::model::Platform::Linux};
  c.manifest.architectures = {distribution::model::Architecture::X86_64};
  c.manifest.dependencies = std::move(s.dependencies);
  c.manifest.capabilities = std::move(s.capabilities);
  c.artifact.schema_version = 1;
  c.artifact.plugin = c.manifest.id;
  c.artifact.version = c.manifest.version;
  c.artifact.package = s.package.empty() ? s.plugin + "-linux" : s.package;
  c.artifact.artifact = s.plugin + "-" + s.v;
  // Build metadata must not put a '+' into the artifact name or the path made from it: 1.0.0+10 of
  // acme.tools.render becomes acme.tools.render-1.0.0-10.
  for (char& ch : c.artifact.artifact)
    if (ch == '+') ch = '-';
  c.artifact.native = {s.engine_build, "linux-x86_64-libstdcxx", distribution::model::Platform::Linux,
                       distribution::model::Architecture::X86_64,
                       distribution::model::Configuration::Shipping};
  c.artifact.dependencies = std::move(s.packages);
  c.descriptor.path = s.descriptor_path.empty()
                          ? "plugins/artifacts/" + s.engine_build + "/" + c.artifact.artifact + "/artifact.json"
                          : s.descriptor_path;
  // Spec has no size, so a test that needs another one changes the finished value.
  c.descriptor.size = 1000;
  c.descriptor.sha256 = s.sha256;
  c.repository = s.repository;
  return c;
}

// The requirements document's bytes in the stored form.
inline std::string requirements(std::vector<plugin::PluginDependency> plugins,
                                std::vector<std::string> capabilities = {}) {
  plugin::ProjectPluginRequirements r;
  r.plugins = std::move(plugins);
  r.required_capabilities = std::move(capabilities);
  // The resolver takes bytes and records their digest, so this exact text matters, not just the
  // parsed content.
  return base::record::pretty(r);
}

}  // namespace qel::distribution::testing::plugins
