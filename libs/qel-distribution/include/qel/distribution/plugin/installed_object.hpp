// `InstalledObject`: the inventory record of one installed object in the package
// store, as the strict reader builds it (under `cap::installed_object`).
// `repositories` is a set: a repeated entry merges with its twin, and it is written
// in byte order. Only the JSON shape is checked here; the store checks the rest.
// A plain value; any thread may use it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include "qel/distribution/documents/caps.hpp"

#include "qel/base/record.hpp"

namespace qel::distribution::plugin::store {

struct InstalledObject {
  std::string directory;
  std::set<std::string> repositories;
};

}  // namespace qel::distribution::plugin::store

namespace qel::base::record {

template <>
struct Fields<distribution::plugin::store::InstalledObject> {
  using R = distribution::plugin::store::InstalledObject;
  static constexpr std::string_view name = "InstalledObject";
  static constexpr auto fields =
      std::tuple{required("directory", &R::directory), required("repositories", &R::repositories)};
};

}  // namespace qel::base::record
