// Registering a project and pointing a registered project at its moved manifest, as
// the application does them for the user: on the application's blocking pool (the
// caller waits), under the package store's shared operation lease from before the
// manifest is read until the row is written. Store maintenance, which reads the
// registered projects to decide what it may delete, takes that lease exclusively, so
// it never sees a half-registered project; while it runs these fail at once with the
// store's "busy" error.
//
// A blocking task that ends by an exception is `ProjectError::task` with its text.
// Call them from a thread outside the blocking pool.
#pragma once

#include <filesystem>
#include <string_view>

#include "qel/core/project/error.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::project_registration {

// `ProjectManager::import` of the manifest at `path` (a manifest file or its directory).
project::Result<void> import_project(const Application& app, const std::filesystem::path& path);
// `ProjectManager::relocate` of project `id` to the manifest at `path`.
project::Result<void> relocate_project(const Application& app, std::string_view id,
                                       const std::filesystem::path& path);

}  // namespace qel::core::project_registration
