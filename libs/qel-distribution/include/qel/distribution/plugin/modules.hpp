// The native modules a plugin manifest declares, the hosts they are loaded into, and
// the legacy migration section that maps a plugin onto the older per-project plugin
// configuration.
//
// `validate_modules` and `validate_migration` are the manifest parser's last steps;
// both are pure functions that return their first fault as
// `DistributionError::Invalid`. Plain values; any thread may use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

namespace qel::distribution::plugin {

struct PluginManifest;

// Where a module is loaded. Only the first three may be named by a legacy
// configuration.
enum class PluginHost : std::uint8_t {
  Runtime,
  Editor,
  EditorEngine,
  AssetProcessor,
  Headless,
  Tool
};

struct PluginModule {
  std::string id;
  std::string build_target;
  std::vector<PluginHost> hosts;
  std::vector<std::string> requires_;  // JSON key "requires"
  std::vector<std::string> optional_;  // JSON key "optional"
  std::vector<std::string> engine_modules;
  std::vector<std::string> resources;

  bool operator==(const PluginModule&) const = default;
};

struct LegacyModule {
  std::string module_;  // JSON key "module"
  std::vector<PluginHost> hosts;

  bool operator==(const LegacyModule&) const = default;
};

struct LegacyMigration {
  std::string bundle;
  std::vector<std::string> required_bundles;
  std::vector<std::string> presets;
  std::vector<std::string> direct_link_files;
  std::vector<std::string> editor_preload;
  std::vector<LegacyModule> explicit_hosts;

  bool operator==(const LegacyMigration&) const = default;
};

// The native name rule of build targets, engine modules, bundles, presets and
// preloads: 1 to `max` bytes, an ASCII letter first, then ASCII letters, digits and
// '_'. Fails with "invalid native target: {text}".
Status native_name(std::string_view text, std::size_t max);

// The modules of a manifest against its resource mounts: the list, each module's
// fields and lists in list order, then each module's dependencies in ascending order
// of its ID (existence, no name in both lists, host compatibility), then the module
// graph (no self-dependency, no cycle).
Status validate_modules(const PluginManifest& manifest);

// The legacy section against the manifest's modules; its checks run in their own
// order (`editor_preload` before `direct_link_files`), then each `explicit_hosts`
// entry in list order.
Status validate_migration(const LegacyMigration& migration, std::span<const PluginModule> modules);

}  // namespace qel::distribution::plugin

namespace qel::base::record {

template <>
struct Spellings<distribution::plugin::PluginHost> {
  static constexpr std::array<std::string_view, 6> values{
      "runtime", "editor", "editor-engine", "asset-processor", "headless", "tool"};
};

template <>
struct Fields<distribution::plugin::PluginModule> {
  using R = distribution::plugin::PluginModule;
  static constexpr std::string_view name = "PluginModule";
  static constexpr auto fields = std::tuple{required("id", &R::id),
                                            required("build_target", &R::build_target),
                                            required("hosts", &R::hosts),
                                            defaulted("requires", &R::requires_),
                                            defaulted("optional", &R::optional_),
                                            defaulted("engine_modules", &R::engine_modules),
                                            defaulted("resources", &R::resources)};
};

template <>
struct Fields<distribution::plugin::LegacyModule> {
  using R = distribution::plugin::LegacyModule;
  static constexpr std::string_view name = "LegacyModule";
  static constexpr auto fields =
      std::tuple{required("module", &R::module_), required("hosts", &R::hosts)};
};

template <>
struct Fields<distribution::plugin::LegacyMigration> {
  using R = distribution::plugin::LegacyMigration;
  static constexpr std::string_view name = "LegacyMigration";
  static constexpr auto fields = std::tuple{required("bundle", &R::bundle),
                                            required("required_bundles", &R::required_bundles),
                                            required("presets", &R::presets),
                                            required("direct_link_files", &R::direct_link_files),
                                            defaulted("editor_preload", &R::editor_preload),
                                            required("explicit_hosts", &R::explicit_hosts)};
};

}  // namespace qel::base::record
