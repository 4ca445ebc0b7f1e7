/*
 * Checks a list of plugin dependencies and gives the text form of a dependency mode. The check
 * walks the list once and compares an entry with the earlier accepted ones for the same plugin.
 * One plugin may therefore be named several times, provided the scopes are disjoint. The first
 * failure ends the walk.
 */
#include "qel/distribution/plugin/dependencies.hpp"

#include <algorithm>
#include <map>

#include "qel/distribution/plugin/rules.hpp"

namespace qel::distribution::plugin {

namespace {

constexpr std::size_t kMaxDependencies = 256;
constexpr std::size_t kMaxScopeHosts = 6;
constexpr std::size_t kMaxScopePlatforms = 3;

// An empty list shares nothing and would look disjoint from anything, so dependencies() checks
// both scope lists against a minimum of one before it calls overlap().
template <class T>
bool share(const std::vector<T>& a, const std::vector<T>& b) {
  return std::ranges::any_of(a, [&](const T& x) { return std::ranges::find(b, x) != b.end(); });
}

// Disjoint only when both scopes list hosts and share none, or both list platforms
// and share none; ranges and modes take no part.
bool overlap(const PluginDependency& a, const PluginDependency& b) {
  if (!a.scope || !b.scope) return true;
  if (a.scope->hosts && b.scope->hosts && !share(*a.scope->hosts, *b.scope->hosts)) return false;
  if (a.scope->platforms && b.scope->platforms &&
      !share(*a.scope->platforms, *b.scope->platforms)) {
    return false;
  }
  // Also reached when one scope lists just hosts and the other just platforms: neither test above
  // has two lists to compare, so the pair counts as overlapping.
  return true;
}

}  // namespace

std::string_view text_form(DependencyMode mode) {
  switch (mode) {
    case DependencyMode::Required:
      return "Required";
    case DependencyMode::Optional:
      return "Optional";
    case DependencyMode::Incompatible:
      return "Incompatible";
  }
  return {};
}

Status dependencies(std::span<const PluginDependency> list, const PluginId* owner) {
  QEL_TRY(items(list, 0, kMaxDependencies));
  // Keys and pointers refer into the caller's list, so nothing here may outlive the call.
  std::map<std::string_view, std::vector<const PluginDependency*>> accepted;
  for (const PluginDependency& entry : list) {
    if (owner && entry.plugin == *owner)
      return std::unexpected(invalid("plugin depends on itself"));
    QEL_TRY(entry.version.validate());
    if (entry.scope && entry.scope->hosts) QEL_TRY(items(*entry.scope->hosts, 1, kMaxScopeHosts));
    if (entry.scope && entry.scope->platforms) {
      QEL_TRY(items(*entry.scope->platforms, 1, kMaxScopePlatforms));
    }
    auto& same_plugin = accepted[entry.plugin.text()];
    for (const PluginDependency* earlier : same_plugin) {
      if (overlap(*earlier, entry)) {
        return std::unexpected(invalid("overlapping dependencies on " + entry.plugin.text()));
      }
    }
    same_plugin.push_back(&entry);
  }
  return {};
}

}  // namespace qel::distribution::plugin
