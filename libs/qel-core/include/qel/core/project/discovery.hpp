// Project discovery: a bounded walk of a folder the user picked, collecting the valid
// manifests it meets and a diagnostic for every unreadable folder or manifest.
//
// The walk is depth first, lists folders down to depth 4 (the chosen folder is depth
// 0), checks folders down to depth 5 for a manifest, reads at most 2048 entries per
// folder, stops listing a folder once 2048 folders are pending and visits at most 2048
// folders. It never follows a symbolic link (an entry's type is taken without
// following it), never enters ".git", "Output", "Workspace", "AssetCache" or
// "node_modules", and never enters a project folder. Nothing is registered or written.
// Blocking; callers that must not block run it on their blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/project/error.hpp"
#include "qel/core/project/manifest.hpp"

namespace qel::core::project {

inline constexpr std::size_t discovery_limit = 2048;

struct ProjectDiscovery {
  std::vector<ProjectManifest> projects;  // one per UUID, sorted by manifest_path bytes
  std::vector<std::string> diagnostics;   // in the order they occurred
};


// Fails only when `folder` cannot be canonicalized or an entry of a folder being
// listed cannot be read or typed (`Io`); unreadable folders and manifests become
// diagnostics.
Result<ProjectDiscovery> discover(const std::filesystem::path& folder);

}  // namespace qel::core::project

namespace qel::base::record {

// {"projects": [...], "diagnostics": [...]}.
template <>
struct Fields<core::project::ProjectDiscovery> {
  using R = core::project::ProjectDiscovery;
  static constexpr std::string_view name = "ProjectDiscovery";
  static constexpr auto fields =
      std::tuple{required("projects", &R::projects), required("diagnostics", &R::diagnostics)};
};

}  // namespace qel::base::record
