// The plugin lock: for one exact version of a project's requirements document, the
// outcome of plugin resolution per native engine target (selected plugins with their
// versions and dependencies, the artifacts that supply them, where each comes from).
//
// A lock is bound to the exact bytes of its requirements: `check_requirements`
// compares the SHA-256 of the bytes as given, so one byte of difference makes the
// lock stale. `to_json` writes the lock deterministically (equal locks give equal
// bytes, which callers hash as the lock's identity) and never returns bytes that
// `parse_plugin_lock` would refuse. Plain values and pure functions; any thread may
// use them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/identifiers.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/plugin/artifact.hpp"

namespace qel::distribution::plugin {

// The document kind tag, written "plugin-lock".
enum class LockKind : std::uint8_t { PluginLock };

struct LockedPlugin {
  PluginId id;
  Version version;
  std::vector<PluginId> requires_;  // JSON key "requires"

  bool operator==(const LockedPlugin&) const = default;
};

struct LockedArtifact {
  PluginId plugin;
  std::string package;
  std::string artifact;
  distribution::model::Target manifest;
  PluginProvenance provenance;

  bool operator==(const LockedArtifact&) const = default;
};

struct PluginResolution {
  NativeCompatibility native;
  std::vector<LockedPlugin> plugins;
  std::vector<LockedArtifact> artifacts;

  bool operator==(const PluginResolution&) const = default;
};

struct PluginLock {
  std::uint32_t schema_version = 1;
  LockKind kind = LockKind::PluginLock;
  std::string requirements_sha256;
  std::vector<PluginResolution> resolutions;

  // Fresh when `requirements` is a valid requirements document (its parse error is
  // returned otherwise) whose SHA-256 is `requirements_sha256`, else "stale plugin
  // lockfile".
  Status check_requirements(std::string_view requirements) const;

  // The lock document's bytes in the pretty form, checked by `parse_plugin_lock`
  // before they are returned.
  Result<std::string> to_json() const;

  bool operator==(const PluginLock&) const = default;
};

Result<PluginLock> parse_plugin_lock(std::string_view bytes);

// The structure of one resolution: list sizes and duplicates, one entry per selected
// plugin, an acyclic `requires` graph over the selected plugins, every artifact owned
// by a selected plugin with distinct package and artifact names and a consistent
// provenance, and every selected plugin owning an artifact.
Status validate_resolution(const PluginResolution& resolution);

}  // namespace qel::distribution::plugin

namespace qel::base::record {

template <>
struct Spellings<distribution::plugin::LockKind> {
  static constexpr std::array<std::string_view, 1> values{"plugin-lock"};
};

template <>
struct Fields<distribution::plugin::LockedPlugin> {
  using R = distribution::plugin::LockedPlugin;
  static constexpr std::string_view name = "LockedPlugin";
  static constexpr auto fields =
      std::tuple{required("id", &R::id), required("version", &R::version),
                 required("requires", &R::requires_)};
};

template <>
struct Fields<distribution::plugin::LockedArtifact> {
  using R = distribution::plugin::LockedArtifact;
  static constexpr std::string_view name = "LockedArtifact";
  static constexpr auto fields =
      std::tuple{required("plugin", &R::plugin), required("package", &R::package),
                 required("artifact", &R::artifact), required("manifest", &R::manifest),
                 required("provenance", &R::provenance)};
};

template <>
struct Fields<distribution::plugin::PluginResolution> {
  using R = distribution::plugin::PluginResolution;
  static constexpr std::string_view name = "PluginResolution";
  static constexpr auto fields =
      std::tuple{required("native", &R::native), required("plugins", &R::plugins),
                 required("artifacts", &R::artifacts)};
};

template <>
struct Fields<distribution::plugin::PluginLock> {
  using R = distribution::plugin::PluginLock;
  static constexpr std::string_view name = "PluginLock";
  static constexpr auto fields =
      std::tuple{required("schema_version", &R::schema_version), required("kind", &R::kind),
                 required("requirements_sha256", &R::requirements_sha256),
                 required("resolutions", &R::resolutions)};
};

}  // namespace qel::base::record
