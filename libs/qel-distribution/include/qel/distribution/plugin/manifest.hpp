// The plugin manifest: the authored description of one logical version of a plugin
// (publisher, names, supported engine versions and targets, dependencies,
// capabilities, native modules, resource mounts, legacy migration).
//
// `parse_plugin_manifest` reads the bytes strictly under 1 MiB and then checks the
// fields in a fixed order, returning the first fault; no partial manifest survives.
// The system writes a manifest only in the compact form (`base::record::compact`), an
// absent `migration` left out. Plain values and pure functions; any thread may use
// them.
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
#include "qel/distribution/plugin/dependencies.hpp"
#include "qel/distribution/plugin/modules.hpp"
#include "qel/distribution/plugin/rules.hpp"

namespace qel::distribution::plugin::model {

// The document kind tag, written "plugin-manifest".
enum class ManifestKind : std::uint8_t { PluginManifest };

}  // namespace qel::distribution::plugin::model

namespace qel::distribution::plugin {

struct PluginManifest {
  std::uint32_t schema_version = 0;
  model::ManifestKind kind = model::ManifestKind::PluginManifest;
  PluginId id;
  Version version;
  std::string publisher;
  std::string display_name;
  std::string description;
  std::string category;
  std::string license;
  std::vector<std::string> documentation;
  VersionRange engine_api;
  std::vector<distribution::model::Platform> platforms;
  std::vector<distribution::model::Architecture> architectures;
  std::vector<PluginDependency> dependencies;
  std::vector<Capability> capabilities;
  std::vector<PluginModule> modules;
  std::vector<ResourceMount> resources;
  std::vector<std::string> sdk_components;
  std::vector<std::string> system_dependencies;
  std::optional<LegacyMigration> migration;

  // Whether the plugin supports `build`: its platform and architecture listed, and
  // its version inside `engine_api`. Every miss is "plugin does not support Engine
  // API or target"; a build version that is not a version returns that error.
  Status check_build(const distribution::model::BuildManifest& build) const;

  bool operator==(const PluginManifest&) const = default;
};

Result<PluginManifest> parse_plugin_manifest(std::string_view bytes);

}  // namespace qel::distribution::plugin

namespace qel::base::record {

template <>
struct Spellings<distribution::plugin::model::ManifestKind> {
  static constexpr std::array<std::string_view, 1> values{"plugin-manifest"};
};

template <>
struct Fields<distribution::plugin::PluginManifest> {
  using R = distribution::plugin::PluginManifest;
  static constexpr std::string_view name = "PluginManifest";
  static constexpr auto fields =
      std::tuple{required("schema_version", &R::schema_version),
                 required("kind", &R::kind),
                 required("id", &R::id),
                 required("version", &R::version),
                 required("publisher", &R::publisher),
                 required("display_name", &R::display_name),
                 required("description", &R::description),
                 required("category", &R::category),
                 required("license", &R::license),
                 defaulted("documentation", &R::documentation),
                 required("engine_api", &R::engine_api),
                 required("platforms", &R::platforms),
                 required("architectures", &R::architectures),
                 defaulted("dependencies", &R::dependencies),
                 defaulted("capabilities", &R::capabilities),
                 required("modules", &R::modules),
                 defaulted("resources", &R::resources),
                 defaulted("sdk_components", &R::sdk_components),
                 defaulted("system_dependencies", &R::system_dependencies),
                 optional("migration", &R::migration)};
};

}  // namespace qel::base::record
