/*
 * Reads a project's plugin requirements document. It applies the same dependency rules as a plugin
 * manifest, then adds the project's own limits on modes, capabilities and local manifest paths.
 */
#include "qel/distribution/plugin/requirements.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <set>

#include "qel/base/decode.hpp"
#include "qel/distribution/documents/validation.hpp"
#include "qel/distribution/plugin/rules.hpp"

namespace qel::distribution::plugin {

namespace {

constexpr std::size_t kMaxEntries = 256;

Status validate_requirements(const ProjectPluginRequirements& r) {
  QEL_TRY(validation::require(r.schema_version == 1, "unsupported plugin schema version"));
  // A project has no plugin ID of its own, so the null owner skips the self-dependency test.
  QEL_TRY(dependencies(r.plugins, nullptr));
  // The shared dependency rules accept the Incompatible mode, so it has to be ruled out separately
  // here.
  const bool conflicts = std::ranges::any_of(
      r.plugins, [](const PluginDependency& d) { return d.mode == DependencyMode::Incompatible; });
  QEL_TRY(validation::require(!conflicts, "project requirements cannot declare conflicts"));
  QEL_TRY(items(r.required_capabilities, 0, kMaxEntries));
  for (const std::string& capability : r.required_capabilities) {
    QEL_TRY(validation::require(namespace_(capability, 2), "invalid required capability ID"));
  }
  QEL_TRY(items(r.local_manifests, 0, kMaxEntries));
  std::set<std::string> folded;
  for (const std::string& path : r.local_manifests) {
    QEL_TRY(validation::relative_path(path));
    // "Plugins/A.json" and "plugins/a.json" both fold to "plugins/a.json" and collide, since they
    // would be one file on a case-insensitive file system.
    QEL_TRY(validation::require(folded.insert(validation::ascii_lower(path)).second,
                                "case-colliding local manifest path"));
  }
  return {};
}

}  // namespace

Result<ProjectPluginRequirements> parse_plugin_requirements(std::string_view bytes) {
  return base::decode::checked<ProjectPluginRequirements>(bytes, cap::plugin_requirements,
                                                          validate_requirements);
}

}  // namespace qel::distribution::plugin
