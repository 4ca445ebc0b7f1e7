/*
 * Holds the rules shared by the plugin documents: local names, descriptive text, resource mounts
 * and dependency graphs. They report the first fault as an error and change nothing they are
 * given.
 */
#include "qel/distribution/plugin/rules.hpp"

#include <algorithm>
#include <set>

#include "qel/distribution/documents/identifiers.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace qel::distribution::plugin {

namespace {
constexpr std::size_t kMaxLocalIdBytes = 64;
constexpr std::size_t kMaxMounts = 256;
}  // namespace

Status name(std::string_view text) {
  if (text.size() <= kMaxLocalIdBytes && label(text)) return {};
  return std::unexpected(invalid("invalid local ID: " + std::string(text)));
}

Status text(std::string_view value, std::size_t max) {
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid("NUL in plugin metadata"));
  }
  return validation::text(value, max);
}

Status mounts(std::span<const ResourceMount> list) {
  QEL_TRY(items(list, 0, kMaxMounts));
  std::set<std::string_view> ids;
  std::set<std::string> sources;
  for (const ResourceMount& mount : list) {
    QEL_TRY(name(mount.id));
    QEL_TRY(validation::relative_path(mount.source));
    // IDs are compared exactly, sources without regard to ASCII case.
    if (!ids.insert(mount.id).second ||
        !sources.insert(validation::ascii_lower(mount.source)).second) {
      return std::unexpected(invalid("duplicate resource mount or source"));
    }
  }
  return {};
}

// The first loop makes sure that dependencies are nodes other than their owner, so that a stalled
// round below can only mean a cycle.
Status graph(const Graph& nodes) {
  for (const auto& [node, dependencies] : nodes) {
    for (const std::string& dependency : dependencies) {
      if (dependency == node || !nodes.contains(dependency)) {
        return std::unexpected(invalid("unknown or self-referencing dependency"));
      }
    }
  }
  std::set<std::string_view> resolved;
  // Each round resolves nodes whose dependencies are all resolved. For a needing b and b needing
  // c, visited in that order, the rounds add c, then b, then a. A round that adds nothing leaves
  // nodes that are on a cycle or depend on one.
  while (resolved.size() < nodes.size()) {
    const std::size_t before = resolved.size();
    for (const auto& [node, dependencies] : nodes) {
      if (resolved.contains(node)) continue;
      if (std::ranges::all_of(dependencies,
                              [&](const std::string& d) { return resolved.contains(d); })) {
        resolved.insert(node);
      }
    }
    if (resolved.size() == before) return std::unexpected(invalid("cyclic dependencies"));
  }
  return {};
}

}  // namespace qel::distribution::plugin
