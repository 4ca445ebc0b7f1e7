// Project registry and launches, through the application's project manager and store.
#include "bodies.hpp"
#include "qel/core/engine/json.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project/packages.hpp"
#include "qel/core/project_manager/manager.hpp"
#include "qel/storage/projects.hpp"

namespace qel::desktop::commands {

namespace project = core::project;

namespace {

project::ProjectError task_failure(std::string text) { return project::ProjectError::task(std::move(text)); }

// A statement whose changed row the command does not answer with.
template <class T>
Outcome<project::ProjectError> changed(storage::Result<T> result) {
  if (!result) return std::unexpected(project::ProjectError::storage(std::move(result).error()));
  return Json();
}

// Runs a registration change under the package store's operation lease, shared: the
// store's maintenance, which reads the registered projects to decide what it may
// delete, takes it exclusively, so the two never overlap and the second is "busy".
template <class Work>
project::Result<void> under_store_lease(const core::Application& app, Work work) {
  auto store = core::project_packages::package_store(app.paths().data);
  if (!store) return std::unexpected(project::ProjectError::plugin_environment(std::move(store).error()));
  auto lease = store->operation_lease(false);
  if (!lease) return std::unexpected(project::ProjectError::plugin_environment(std::move(lease).error()));
  return work();
}

}  // namespace

Outcome<project::ProjectError> project_list(const core::Application& app) {
  return as_json(on_blocking_pool(app, [&app] { return app.projects()->list(); }, task_failure));
}

Outcome<project::ProjectError> project_discover(const core::Application& app,
                                                const std::filesystem::path& path) {
  return as_json(on_blocking_pool(
      app, [&app, path] { return app.projects()->discover(path); }, task_failure));
}

Outcome<project::ProjectError> project_import(const core::Application& app,
                                              const std::filesystem::path& path) {
  return as_json(on_blocking_pool(
      app,
      [&app, path] { return under_store_lease(app, [&] { return app.projects()->import(path); }); },
      task_failure));
}

Outcome<project::ProjectError> project_relocate(const core::Application& app, const std::string& id,
                                                const std::filesystem::path& path) {
  return as_json(on_blocking_pool(
      app,
      [&app, id, path] { return under_store_lease(app, [&] { return app.projects()->relocate(id, path); }); },
      task_failure));
}

Outcome<project::ProjectError> project_pin(const core::Application& app, const std::string& id,
                                           std::optional<std::int64_t> installation) {
  return changed(storage::projects::pin_project(app.store(), id, installation));
}

Outcome<project::ProjectError> project_favorite(const core::Application& app, const std::string& id,
                                                bool favorite) {
  return changed(storage::projects::favorite_project(app.store(), id, favorite));
}

Outcome<project::ProjectError> project_forget(const core::Application& app, const std::string& id) {
  return changed(storage::projects::forget_project(app.store(), id));
}

Outcome<project::ProjectManagerError> project_create(const core::Application& app, std::int64_t installation) {
  // The engine manager's error, shown and classified as it is, inside the project
  // manager's error.
  auto process = on_blocking_pool(
      app,
      [&app, installation] {
        return app.engines()->launch_internal(installation, core::engine::Tool::Editor, std::nullopt, true);
      },
      [](std::string text) { return core::engine::EngineError::task(std::move(text)); });
  if (!process) return std::unexpected(project::ProjectManagerError(std::move(process).error()));
  return as_result(*process);
}

Outcome<project::ProjectManagerError> project_open(const core::Application& app, const std::string& id,
                                            std::optional<std::int64_t> installation,
                                            core::engine::Tool tool, bool allow_unknown) {
  return as_json(on_blocking_pool(
      app,
      [&app, id, installation, tool, allow_unknown] {
        return app.projects()->open(id, installation, tool, allow_unknown);
      },
      task_failure));
}

}  // namespace qel::desktop::commands
