// The project lease: the exclusive advisory lock on
// "<data>/plugin-environments/<project id>/prepare.lock" that keeps two package
// operations on one project (in this or any other process) from running at once.
// It is taken without waiting: a lease held anywhere else, by this process too, is
// refused at once and the holder is not disturbed. The lock lasts as long as the
// value; the file and its folder stay afterwards, never truncated or removed.
#pragma once

#include <filesystem>

#include "qel/core/project/manifest.hpp"
#include "qel/base/fs.hpp"
#include "qel/distribution/error.hpp"

namespace qel::core::project_packages {

struct ProjectLease {
  base::fs::FileLock lock;
};

// Creates the per-project folder with its parents when missing (`Io` on failure),
// then takes the lease; one already held is `Invalid` "project package operation is
// already running: " followed by the system's error text.
distribution::Result<ProjectLease> project_lease(const std::filesystem::path& data,
                                                 const project::ProjectManifest& manifest);

}  // namespace qel::core::project_packages
