/*
 * Reads a plugin manifest and tests whether the plugin supports a given engine build. Validation
 * takes the plain fields first and the parts that refer to each other last: modules look up
 * resource mounts, and the migration data looks up modules. The first failure is returned, so the
 * order of the checks decides which error a caller sees.
 */
#include "qel/distribution/plugin/manifest.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <set>

#include "qel/base/decode.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::plugin {

namespace {

constexpr std::size_t kMaxPlatforms = 3;
constexpr std::size_t kMaxArchitectures = 2;
constexpr std::size_t kMaxDocumentation = 32;
constexpr std::size_t kMaxSdkComponents = 32;
constexpr std::size_t kMaxSystemDependencies = 64;
constexpr std::size_t kMaxCapabilities = 256;

// The list rule, then the descriptive text rule on each entry.
Status texts(const std::vector<std::string>& list, std::size_t max_entries,
             std::size_t max_characters) {
  QEL_TRY(items(list, 0, max_entries));
  for (const std::string& entry : list) QEL_TRY(text(entry, max_characters));
  return {};
}

Status validate_manifest(const PluginManifest& m) {
  QEL_TRY(validation::require(m.schema_version == 1, "unsupported plugin schema version"));
  const std::string& id = m.id.text();
  // The owner is the ID without its last segment: "studio.tools.brush" gives "studio.tools", which
  // must equal the publisher exactly. A publisher of "studio" would fail.
  const std::string_view owner = std::string_view(id).substr(0, id.rfind('.'));
  QEL_TRY(
      validation::require(namespace_(m.publisher, 2) && owner == m.publisher,
                          "plugin identifier must be owned by the declared publisher namespace"));
  QEL_TRY(text(m.display_name, 128));
  QEL_TRY(text(m.description, 4096));
  QEL_TRY(name(m.category));
  QEL_TRY(text(m.license, 256));
  QEL_TRY(m.engine_api.validate());
  QEL_TRY(items(m.platforms, 1, kMaxPlatforms));
  QEL_TRY(items(m.architectures, 1, kMaxArchitectures));
  // Passing the manifest's own ID makes a dependency on itself an error.
  QEL_TRY(dependencies(m.dependencies, &m.id));
  // Must precede validate_modules, which finds mounts by ID and so needs the IDs to be unique.
  QEL_TRY(mounts(m.resources));
  QEL_TRY(texts(m.documentation, kMaxDocumentation, 1024));
  QEL_TRY(items(m.sdk_components, 0, kMaxSdkComponents));
  for (const std::string& component : m.sdk_components) QEL_TRY(validation::identifier(component));
  QEL_TRY(texts(m.system_dependencies, kMaxSystemDependencies, 128));
  QEL_TRY(items(m.capabilities, 0, kMaxCapabilities));
  std::set<std::string_view> capability_ids;
  for (const Capability& capability : m.capabilities) {
    // The set holds views into the manifest's strings. An ID enters it after passing the namespace
    // rule, so either fault gives the same message.
    QEL_TRY(validation::require(
        namespace_(capability.id, 2) && capability_ids.insert(capability.id).second,
        "invalid or duplicate capability"));
  }
  QEL_TRY(validate_modules(m));
  // Runs after validate_modules because it takes the first module with a matching ID, which is
  // unambiguous once duplicates are ruled out.
  if (m.migration) QEL_TRY(validate_migration(*m.migration, m.modules));
  return {};
}

}  // namespace

Result<PluginManifest> parse_plugin_manifest(std::string_view bytes) {
  return base::decode::checked<PluginManifest>(bytes, cap::plugin_manifest, validate_manifest);
}

Status PluginManifest::check_build(const distribution::model::BuildManifest& build) const {
  constexpr std::string_view unsupported = "plugin does not support Engine API or target";
  // Platform, architecture and engine version share one message, so a caller cannot tell from it
  // which of them failed. An unparsable build version keeps the parser's own error.
  QEL_TRY(validation::require(std::ranges::find(platforms, build.platform) != platforms.end(),
                              unsupported));
  QEL_TRY(validation::require(
      std::ranges::find(architectures, build.architecture) != architectures.end(), unsupported));
  auto version = Version::parse(build.version);
  if (!version) return std::unexpected(std::move(version.error()));
  return validation::require(engine_api.matches(*version), unsupported);
}

}  // namespace qel::distribution::plugin
