// The plugin artifact: the descriptor of one built package of one plugin version,
// tying it to an engine build, ABI and target, naming its manifest and archive by
// signed target, and listing every file of the unpacked package.
//
// `parse_plugin_artifact` reads the bytes strictly under 16 MiB and checks them in a
// fixed order (the inventory's running size total before each entry's digest and
// mode); `check_compatibility` decides whether an artifact may be used with an
// engine build. The system never writes an artifact; `NativeCompatibility` and
// `PluginProvenance` are written inside locks and command results. Plain values and
// pure functions; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/identifiers.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/documents/provenance.hpp"
#include "qel/distribution/plugin/rules.hpp"

namespace qel::distribution::plugin {

struct PluginManifest;

// The document kind tag, written "plugin-artifact".
enum class ArtifactKind : std::uint8_t { PluginArtifact };

// The engine build, ABI and target native binaries were built for.
struct NativeCompatibility {
  std::string engine_build;
  std::string abi;
  distribution::model::Platform platform = distribution::model::Platform::Windows;
  distribution::model::Architecture architecture = distribution::model::Architecture::X86_64;
  distribution::model::Configuration configuration = distribution::model::Configuration::Debug;

  // The engine build, then the ABI, by the identifier rule.
  Status validate() const;
  // All five fields equal to the build's, else "native plugin artifact does not match
  // Engine build, ABI and target".
  Status check_build(const distribution::model::BuildManifest& build) const;

  bool operator==(const NativeCompatibility&) const = default;
};

struct ModuleFile {
  std::string id;
  std::string path;

  bool operator==(const ModuleFile&) const = default;
};

struct PackageDependency {
  std::string package;
  VersionRange version;

  bool operator==(const PackageDependency&) const = default;
};

// Where a locked artifact was taken from; `repository` (the pinned trust root's
// digest) is checked by the lock, not when read.
struct PluginProvenance {
  Provenance mode = Provenance::TrustedTuf;
  std::optional<std::string> repository;

  bool operator==(const PluginProvenance&) const = default;
};

struct PluginArtifact {
  std::uint32_t schema_version = 0;
  ArtifactKind kind = ArtifactKind::PluginArtifact;
  PluginId plugin;
  Version version;
  std::string package;
  std::string artifact;
  distribution::model::Target plugin_manifest;
  std::string source_revision;
  std::string plugin_build;
  NativeCompatibility native;
  std::vector<PackageDependency> dependencies;
  std::vector<ModuleFile> modules;
  std::vector<ResourceMount> resources;
  distribution::model::Archive archive;
  std::vector<distribution::model::FileEntry> inventory;

  // The artifact against its manifest (same plugin and exact version), the manifest
  // against the build, the native target against the build, then every module and
  // mount the artifact supplies declared by the manifest.
  Status check_compatibility(const PluginManifest& manifest,
                             const distribution::model::BuildManifest& build) const;
};

Result<PluginArtifact> parse_plugin_artifact(std::string_view bytes);

}  // namespace qel::distribution::plugin

namespace qel::base::record {

template <>
struct Spellings<distribution::plugin::ArtifactKind> {
  static constexpr std::array<std::string_view, 1> values{"plugin-artifact"};
};

template <>
struct Fields<distribution::plugin::NativeCompatibility> {
  using R = distribution::plugin::NativeCompatibility;
  static constexpr std::string_view name = "NativeCompatibility";
  static constexpr auto fields =
      std::tuple{required("engine_build", &R::engine_build), required("abi", &R::abi),
                 required("platform", &R::platform), required("architecture", &R::architecture),
                 required("configuration", &R::configuration)};
};

template <>
struct Fields<distribution::plugin::ModuleFile> {
  using R = distribution::plugin::ModuleFile;
  static constexpr std::string_view name = "ModuleFile";
  static constexpr auto fields = std::tuple{required("id", &R::id), required("path", &R::path)};
};

template <>
struct Fields<distribution::plugin::PackageDependency> {
  using R = distribution::plugin::PackageDependency;
  static constexpr std::string_view name = "PackageDependency";
  static constexpr auto fields =
      std::tuple{required("package", &R::package), required("version", &R::version)};
};

template <>
struct Fields<distribution::plugin::PluginProvenance> {
  using R = distribution::plugin::PluginProvenance;
  static constexpr std::string_view name = "PluginProvenance";
  static constexpr auto fields =
      std::tuple{required("mode", &R::mode), optional("repository", &R::repository)};
};

template <>
struct Fields<distribution::plugin::PluginArtifact> {
  using R = distribution::plugin::PluginArtifact;
  static constexpr std::string_view name = "PluginArtifact";
  static constexpr auto fields = std::tuple{required("schema_version", &R::schema_version),
                                            required("kind", &R::kind),
                                            required("plugin", &R::plugin),
                                            required("version", &R::version),
                                            required("package", &R::package),
                                            required("artifact", &R::artifact),
                                            required("plugin_manifest", &R::plugin_manifest),
                                            required("source_revision", &R::source_revision),
                                            required("plugin_build", &R::plugin_build),
                                            required("native", &R::native),
                                            required("dependencies", &R::dependencies),
                                            required("modules", &R::modules),
                                            required("resources", &R::resources),
                                            required("archive", &R::archive),
                                            required("inventory", &R::inventory)};
};

}  // namespace qel::base::record
