// Reading the documents of a project's package operations: an optional project
// document (the requirements or the lock) and the engine build manifest of an
// installation. Both read through the bounded plugin-document reader: at most 1 MiB,
// an absolute path, no link anywhere on it, a regular file. Blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/error.hpp"

namespace qel::core::project_packages {

// The document's bytes, or nothing when there is no entry at `path` (its parent
// folder missing included). An entry that exists as a link, a folder or an
// over-long file is the reader's error, not "absent".
distribution::Result<std::optional<std::string>> read_optional(const std::filesystem::path& path);

// The build manifest "qelBuildManifest.json" in `binary_dir`, decoded and validated.
distribution::Result<distribution::model::BuildManifest> read_installed_build(
    const std::filesystem::path& binary_dir);

}  // namespace qel::core::project_packages
