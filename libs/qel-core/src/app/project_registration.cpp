/*
 * Runs the project manager's import and relocate on the blocking pool while holding an operation
 * lease on the package store. Both go through one helper that opens the store, takes the lease and
 * only then calls the work, so a failure in either step returns before the project manager is
 * called.
 */
#include "qel/core/app/project_registration.hpp"

#include <string>
#include <utility>

#include "qel/core/app/application.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/core/project_manager/manager.hpp"

namespace qel::core::project_registration {

namespace {

using project::ProjectError;

// Runs `work` on the blocking pool under the store's shared operation lease.
template <class Work>
project::Result<void> leased_on_pool(const Application& app, Work work) {
  return pooled(app.blocking(), [&app, &work]() -> project::Result<void> {
    auto store = project_packages::package_store(app.paths().data);
    if (!store) return std::unexpected(ProjectError(std::move(store).error()));
    auto lease = store->operation_lease(false);
    if (!lease) return std::unexpected(ProjectError(std::move(lease).error()));
    // `lease` is a local of this lambda, so it outlives the call and is released only after the
    // work has returned.
    return work(*app.projects());
  });
}

}  // namespace

project::Result<void> import_project(const Application& app, const std::filesystem::path& path) {
  return leased_on_pool(app, [&path](const project::ProjectManager& projects) { return projects.import(path); });
}

project::Result<void> relocate_project(const Application& app, std::string_view id,
                                       const std::filesystem::path& path) {
  return leased_on_pool(
      app, [id, &path](const project::ProjectManager& projects) { return projects.relocate(id, path); });
}

}  // namespace qel::core::project_registration
