// `PluginEnvironmentIndex`: the plugin environment index document of the local
// plugin environments, as the strict reader builds it (under
// `cap::plugin_environment`). Only the JSON shape is checked here; the
// checks that follow decoding belong to the plugin environments themselves.
// A plain value; any thread may use it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include "qel/distribution/documents/caps.hpp"

#include "qel/base/record.hpp"

namespace qel::distribution::plugin::local {

// The document's kind tag, written "plugin-environment".
enum class EnvironmentIndexKind : std::uint8_t { PluginEnvironment };

struct PluginEnvironmentIndex {
  std::uint32_t schema_version = 0;
  EnvironmentIndexKind kind = EnvironmentIndexKind::PluginEnvironment;
  std::vector<std::string> roots;
};

}  // namespace qel::distribution::plugin::local

namespace qel::base::record {

template <>
struct Spellings<distribution::plugin::local::EnvironmentIndexKind> {
  static constexpr std::array<std::string_view, 1> values{"plugin-environment"};
};

template <>
struct Fields<distribution::plugin::local::PluginEnvironmentIndex> {
  using R = distribution::plugin::local::PluginEnvironmentIndex;
  static constexpr std::string_view name = "PluginEnvironmentIndex";
  static constexpr auto fields =
      std::tuple{required("schema_version", &R::schema_version), required("kind", &R::kind),
                 required("roots", &R::roots)};
};

}  // namespace qel::base::record
