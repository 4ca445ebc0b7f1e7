// What a plugin needs from other plugins and what it offers: dependencies with their
// version ranges, modes and scopes, and capabilities. Plugin manifests carry both;
// project requirements carry a list of dependencies.
//
// `dependencies` is the one check every dependency list passes. Equality is
// member-wise (an empty scope is not equal to an absent one, an absent `exclusive`
// is not equal to false). Plain values and pure functions; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/documents/identifiers.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/plugin/modules.hpp"

namespace qel::distribution::plugin {

enum class DependencyMode : std::uint8_t { Required, Optional, Incompatible };

// "Required", "Optional" or "Incompatible": how the resolver names a mode.
std::string_view text_form(DependencyMode mode);

// A restriction of a dependency to some hosts and some platforms; an absent list
// restricts nothing.
struct PluginScope {
  std::optional<std::vector<PluginHost>> hosts;
  std::optional<std::vector<model::Platform>> platforms;

  bool operator==(const PluginScope&) const = default;
};

struct PluginDependency {
  PluginId plugin;
  VersionRange version;
  DependencyMode mode = DependencyMode::Required;
  std::optional<PluginScope> scope;  // absent: everywhere

  bool operator==(const PluginDependency&) const = default;
};

struct Capability {
  std::string id;
  std::optional<bool> exclusive;  // absent counts as false in resolution

  bool operator==(const Capability&) const = default;
};

// At most 256 entries ("invalid list size"), none equal to an earlier one ("duplicate
// list item"), then each entry in order: not on `owner` ("plugin depends on itself"),
// its range valid, its scope's hosts (1 to 6) and platforms (1 to 3) by the list
// rule, and not overlapping an earlier entry on the same plugin ("overlapping
// dependencies on {plugin}"). Two entries on one plugin are disjoint only when both
// scopes list hosts and share none, or both list platforms and share none.
Status dependencies(std::span<const PluginDependency> list, const PluginId* owner);

}  // namespace qel::distribution::plugin

namespace qel::base::record {

template <>
struct Spellings<distribution::plugin::DependencyMode> {
  static constexpr std::array<std::string_view, 3> values{"required", "optional", "incompatible"};
};

template <>
struct Fields<distribution::plugin::PluginScope> {
  using R = distribution::plugin::PluginScope;
  static constexpr std::string_view name = "PluginScope";
  static constexpr auto fields =
      std::tuple{optional("hosts", &R::hosts), optional("platforms", &R::platforms)};
};

template <>
struct Fields<distribution::plugin::PluginDependency> {
  using R = distribution::plugin::PluginDependency;
  static constexpr std::string_view name = "PluginDependency";
  static constexpr auto fields =
      std::tuple{required("plugin", &R::plugin), required("version", &R::version),
                 required("mode", &R::mode), optional("scope", &R::scope)};
};

template <>
struct Fields<distribution::plugin::Capability> {
  using R = distribution::plugin::Capability;
  static constexpr std::string_view name = "Capability";
  static constexpr auto fields =
      std::tuple{required("id", &R::id), optional("exclusive", &R::exclusive)};
};

}  // namespace qel::base::record
