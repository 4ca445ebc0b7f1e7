/*
 * Checks the native modules of a plugin manifest and its optional legacy migration data. For
 * modules, a first pass checks each one alone and records it by ID, a second resolves dependencies
 * against the complete table, and graph() then looks for cycles. Migration entries are compared
 * with the hosts the modules declare. Both parts use native_name() for the names that end up as
 * native targets or bundles.
 */
#include "qel/distribution/plugin/modules.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "qel/base/folded.hpp"
#include "qel/distribution/documents/validation.hpp"
#include "qel/distribution/plugin/manifest.hpp"
#include "qel/distribution/plugin/rules.hpp"

namespace qel::distribution::plugin {

namespace {

constexpr std::size_t kMaxModules = 256;
constexpr std::size_t kMaxModuleHosts = 6;
constexpr std::size_t kMaxLegacyHosts = 3;
// Shared bound for the dependency, engine module and resource lists of a module and for the lists
// of the migration data.
constexpr std::size_t kMaxNames = 256;
constexpr std::size_t kMaxTargetBytes = 128;
constexpr std::size_t kMaxBundleBytes = 64;

// Plain ranges keep the result independent of the locale and reject bytes outside ASCII, whether
// char is signed or not.
bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool covers(const std::vector<PluginHost>& hosts, PluginHost host) {
  return std::ranges::find(hosts, host) != hosts.end();
}

// The list rule, then the native name rule on each entry.
Status native_names(const std::vector<std::string>& list, std::size_t max_bytes) {
  QEL_TRY(items(list, 0, kMaxNames));
  for (const std::string& entry : list) QEL_TRY(native_name(entry, max_bytes));
  return {};
}

}  // namespace

Status native_name(std::string_view text, std::size_t max) {
  // The empty test has to come first, because front() on an empty view is undefined. "Core_2"
  // passes, while "2Core" fails on its first character and "a-b" on the hyphen.
  const bool valid = !text.empty() && text.size() <= max && is_ascii_letter(text.front()) &&
                     std::ranges::all_of(text, [](char c) {
                       return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
                     });
  if (valid) return {};
  return std::unexpected(invalid("invalid native target: " + std::string(text)));
}

Status validate_modules(const PluginManifest& manifest) {
  const std::vector<PluginModule>& modules = manifest.modules;
  QEL_TRY(items(modules, 1, kMaxModules));

  std::map<std::string_view, const PluginModule*> by_id;
  base::detail::FoldedSet targets;
  for (const PluginModule& mod : modules) {
    QEL_TRY(name(mod.id));
    QEL_TRY(native_name(mod.build_target, kMaxTargetBytes));
    // The ID and the build target must each be new. The table keeps pointers into
    // manifest.modules, which stays unchanged during the call.
    if (!by_id.emplace(mod.id, &mod).second ||
        !targets.insert(mod.build_target).second) {
      return std::unexpected(invalid("duplicate native module or target"));
    }
    QEL_TRY(items(mod.hosts, 1, kMaxModuleHosts));
    QEL_TRY(items(mod.requires_, 0, kMaxNames));
    QEL_TRY(items(mod.optional_, 0, kMaxNames));
    QEL_TRY(items(mod.engine_modules, 0, kMaxNames));
    QEL_TRY(items(mod.resources, 0, kMaxNames));
    for (const std::string& engine_module : mod.engine_modules) {
      QEL_TRY(native_name(engine_module, kMaxTargetBytes));
    }
    for (const std::string& resource : mod.resources) {
      // A module names a mount by its ID, not by its source path.
      const bool mounted = std::ranges::any_of(
          manifest.resources, [&](const ResourceMount& mount) { return mount.id == resource; });
      if (!mounted) return std::unexpected(invalid("unknown module resource mount"));
    }
  }

  // Walked in identifier order, so of two faulty modules the one whose ID sorts
  // first is reported, whatever the list order.
  Graph module_graph;
  for (const auto& [id, mod] : by_id) {
    // The subscript creates a node even for a module without dependencies. graph() rejects a
    // dependency that is not itself a node, so leaving such modules out would break valid
    // manifests.
    std::vector<std::string>& node = module_graph[std::string(id)];
    const auto walk = [&](const std::string& dependency, bool required) -> Status {
      const auto found = by_id.find(dependency);
      if (found == by_id.end()) return std::unexpected(invalid("unknown module dependency"));
      // The node collects names from both lists, so this catches a repeat within one list as well
      // as a name that is both required and optional.
      if (std::ranges::find(node, dependency) != node.end()) {
        return std::unexpected(invalid("duplicate required/optional module dependency"));
      }
      const auto shared = [&](PluginHost host) { return covers(found->second->hosts, host); };
      // A required dependency must be available in all hosts of the module, an optional one in at
      // least one. If the module has hosts Runtime and Editor and the dependency just Editor, it
      // fails as required and passes as optional.
      const bool compatible = required ? std::ranges::all_of(mod->hosts, shared)
                                       : std::ranges::any_of(mod->hosts, shared);
      if (!compatible) return std::unexpected(invalid("module dependency has incompatible hosts"));
      node.push_back(dependency);
      return {};
    };
    for (const std::string& dependency : mod->requires_) QEL_TRY(walk(dependency, true));
    for (const std::string& dependency : mod->optional_) QEL_TRY(walk(dependency, false));
  }
  // Optional edges count too: if a requires b and b optionally uses a, that is a cycle. A module
  // naming itself gets through the walk above and is rejected here.
  return graph(module_graph);
}

// Expects modules that have passed validate_modules(), as the lookup below stops at the first
// matching ID.
Status validate_migration(const LegacyMigration& migration, std::span<const PluginModule> modules) {
  QEL_TRY(native_name(migration.bundle, kMaxBundleBytes));
  QEL_TRY(native_names(migration.required_bundles, kMaxBundleBytes));
  QEL_TRY(native_names(migration.presets, kMaxBundleBytes));
  QEL_TRY(native_names(migration.editor_preload, kMaxTargetBytes));
  QEL_TRY(items(migration.direct_link_files, 0, kMaxNames));
  for (const std::string& file : migration.direct_link_files)
    QEL_TRY(validation::relative_path(file));
  QEL_TRY(items(migration.explicit_hosts, 1, kMaxNames));

  std::set<std::string_view> named;
  // A module without an entry here is no error; the loop checks just the entries that are given.
  for (const LegacyModule& entry : migration.explicit_hosts) {
    const auto mod =
        std::ranges::find_if(modules, [&](const PluginModule& m) { return m.id == entry.module_; });
    if (mod == modules.end()) return std::unexpected(invalid("unknown legacy migration module"));
    if (!named.insert(entry.module_).second) {
      return std::unexpected(invalid("duplicate legacy migration module"));
    }
    QEL_TRY(items(entry.hosts, 1, kMaxLegacyHosts));
    for (PluginHost host : entry.hosts) {
      // A host must be one of these three and also be declared by the module itself. Editor listed
      // for a module whose only host is Runtime is rejected.
      const bool legacy = host == PluginHost::Runtime || host == PluginHost::Editor ||
                          host == PluginHost::EditorEngine;
      if (!legacy || !covers(mod->hosts, host)) {
        return std::unexpected(invalid("invalid legacy migration host"));
      }
    }
  }
  return {};
}

}  // namespace qel::distribution::plugin
