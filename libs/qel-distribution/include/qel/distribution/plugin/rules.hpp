// The small field rules every plugin document shares: local IDs, descriptive texts,
// bounded lists without repeated entries, resource mounts and dependency graphs.
//
// Each rule is a pure function that accepts or returns its first fault as
// `DistributionError::Invalid` with a fixed message; none changes its input or keeps
// anything, so any thread may call them at any time.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel/distribution/error.hpp"
#include "qel/base/record.hpp"

namespace qel::distribution::plugin {

// A named resource directory of a plugin: its local ID and the package-relative
// directory it exposes.
struct ResourceMount {
  std::string id;
  std::string source;

  bool operator==(const ResourceMount&) const = default;
};

// A local ID: a label (see `label`) of at most 64 bytes. Fails with
// "invalid local ID: {text}".
Status name(std::string_view text);

// A descriptive text: no NUL byte ("NUL in plugin metadata"), then 1 to `max`
// Unicode scalar values ("invalid descriptive string length"). Nothing is trimmed.
Status text(std::string_view value, std::size_t max);

// The list rule: `min` to `max` entries ("invalid list size"), then no entry equal
// to an earlier one by the element's `==` ("duplicate list item"). The entries'
// own validity is the caller's next step. Each document passes the bounds its field
// has: 1 to 6 hosts, 1 to 3 platforms, 1 to 2 architectures, 0 to 256 capabilities,
// module files and package dependencies, 1 to 256 legacy modules, 0 to the caller's
// maximum for texts.
template <class T>
Status items(std::span<const T> list, std::size_t min, std::size_t max) {
  if (list.size() < min || list.size() > max) return std::unexpected(invalid("invalid list size"));
  for (std::size_t i = 1; i < list.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (list[i] == list[j]) return std::unexpected(invalid("duplicate list item"));
  return {};
}

template <class T>
Status items(const std::vector<T>& list, std::size_t min, std::size_t max) {
  return items(std::span<const T>(list), min, max);
}

// The resource-mount rule: at most 256 mounts; no mount equal to an earlier one
// ("duplicate list item"); then per mount its ID by `name`, its source by
// `validation::relative_path`, and neither the ID (exactly) nor the source (ignoring
// ASCII case) repeated ("duplicate resource mount or source").
Status mounts(std::span<const ResourceMount> list);

// A dependency graph: node name -> the names it depends on, nodes in byte order.
using Graph = std::map<std::string, std::vector<std::string>>;

// Every dependency names another node ("unknown or self-referencing dependency"; the
// whole graph is checked for this before cycles are looked for), and there is no
// cycle ("cyclic dependencies").
Status graph(const Graph& nodes);

}  // namespace qel::distribution::plugin

namespace qel::base::record {

template <>
struct Fields<distribution::plugin::ResourceMount> {
  using R = distribution::plugin::ResourceMount;
  static constexpr std::string_view name = "ResourceMount";
  static constexpr auto fields = std::tuple{required("id", &R::id), required("source", &R::source)};
};

}  // namespace qel::base::record
