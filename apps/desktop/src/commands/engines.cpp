// Engine registry, launches and the process table, through the application's engine
// manager.
#include "bodies.hpp"
#include "qel/core/engine/json.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/storage/installations.hpp"

namespace qel::desktop::commands {

namespace engine = core::engine;

namespace {

engine::EngineError task_failure(std::string text) { return engine::EngineError::task(std::move(text)); }

}  // namespace

Outcome<engine::EngineError> engine_discover(const core::Application& app,
                                             const std::filesystem::path& path) {
  return as_json(on_blocking_pool(
      app, [&app, path] { return app.engines()->discover(path); }, task_failure));
}

Outcome<engine::EngineError> engine_register(const core::Application& app,
                                             const std::filesystem::path& path) {
  return as_json(on_blocking_pool(
      app, [&app, path] { return app.engines()->register_build(path); }, task_failure));
}

Outcome<engine::EngineError> engine_list(const core::Application& app) {
  return as_json(on_blocking_pool(app, [&app] { return app.engines()->list(); }, task_failure));
}

Outcome<core::maintenance::MaintenanceError> engine_verify(const core::Application& app, std::int64_t id) {
  auto verified = core::maintenance::verify_managed(app, id);
  if (!verified) return std::unexpected(std::move(verified).error());
  return Json::parse(verified->to_json());
}

Outcome<storage::StorageError> engine_default(const core::Application& app, std::int64_t id) {
  if (auto changed = storage::installations::set_default_installation(app.store(), id); !changed)
    return std::unexpected(std::move(changed).error());
  return Json();
}

Outcome<engine::EngineError> engine_unregister(const core::Application& app, std::int64_t id) {
  return as_json(
      on_blocking_pool(app, [&app, id] { return app.engines()->unregister(id); }, task_failure));
}

Outcome<engine::EngineError> engine_launch(const core::Application& app, std::int64_t id,
                                           engine::Tool tool,
                                           const std::optional<std::filesystem::path>& project) {
  return as_json(on_blocking_pool(
      app, [&app, id, tool, project] { return app.engines()->launch_internal(id, tool, project, false); },
      task_failure));
}

Json engine_processes(const core::Application& app) { return as_result(app.engines()->processes()); }

}  // namespace qel::desktop::commands
