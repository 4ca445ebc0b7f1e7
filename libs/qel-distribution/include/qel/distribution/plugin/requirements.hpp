// A project's plugin requirements: its direct plugin dependencies, the capabilities
// some selected plugin must provide, and the plugin manifests kept in the project.
//
// The document's bytes are the anchor of the project's lock, which stores their
// SHA-256: nothing normalises them, so the writers are fixed byte for byte.
// `base::record::pretty(requirements)` gives the bytes stored as the document (two-space
// indentation, keys in table order, empty lists as "[]", no final newline);
// `base::record::compact(requirements)` the bytes in-memory flows hand to the resolver.
// Plain values and pure functions; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/plugin/dependencies.hpp"

namespace qel::distribution::plugin {

// The document kind tag, written "plugin-requirements".
enum class RequirementsKind : std::uint8_t { PluginRequirements };

struct ProjectPluginRequirements {
  std::uint32_t schema_version = 1;
  RequirementsKind kind = RequirementsKind::PluginRequirements;
  std::vector<PluginDependency> plugins;
  std::vector<std::string> required_capabilities;
  std::vector<std::string> local_manifests;

  bool operator==(const ProjectPluginRequirements&) const = default;
};

// Strict reading under 1 MiB, then: schema 1, the dependency-list rule without an
// owner, no "incompatible" entry, the capabilities (list rule, then each a namespace
// of two or more labels), the local manifests (list rule, then each a safe relative
// path not colliding with an earlier one ignoring ASCII case).
Result<ProjectPluginRequirements> parse_plugin_requirements(std::string_view bytes);

}  // namespace qel::distribution::plugin

namespace qel::base::record {

template <>
struct Spellings<distribution::plugin::RequirementsKind> {
  static constexpr std::array<std::string_view, 1> values{"plugin-requirements"};
};

template <>
struct Fields<distribution::plugin::ProjectPluginRequirements> {
  using R = distribution::plugin::ProjectPluginRequirements;
  static constexpr std::string_view name = "ProjectPluginRequirements";
  static constexpr auto fields =
      std::tuple{required("schema_version", &R::schema_version), required("kind", &R::kind),
                 required("plugins", &R::plugins),
                 required("required_capabilities", &R::required_capabilities),
                 required("local_manifests", &R::local_manifests)};
};

}  // namespace qel::base::record
