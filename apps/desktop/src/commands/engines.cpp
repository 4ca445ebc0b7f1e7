// The engine family: the registry, verification, launches and the process table,
// through the application's engine manager.
#include "family.hpp"
#include "qel/core/engine/json.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/core/engine/manager.hpp"

namespace qel::desktop {

namespace {

using namespace commands;
using core::engine::Tool;

}  // namespace

// Arguments are bound by position: the dispatcher reads them in the order of `args` and `task`
// passes them on after the application, so a changed list needs the same change in the lambda.
// Whatever error a body returns, `answer` classifies it into a command error. Discover, list and
// processes begin no activity; the other rows name one.
std::vector<Command> engine_commands() {
  return {
      answers<std::vector<core::engine::BuildCandidate>>(task("engine_discover", no_activity, args(arg::path("path")),
           [](const Application& app, const fs::path& path) {
             // Capturing `path` by reference works because `pooled` makes this thread wait until
             // the work has ended. A task that fails by an exception comes back as the module's
             // own error, so `as_json` has one error path.
             return as_json(
                 pooled(app.blocking(), [&app, &path] { return app.engines()->discover(path); }));
           })),
      // The file inspection runs on the blocking pool inside the application's own call.
      answers<core::maintenance::VerificationResult>(task("engine_verify", activity("Verify engine files"), args(arg::integer("id")),
           [](const Application& app,
              std::int64_t id) -> Outcome<core::maintenance::MaintenanceError> {
             auto verified = core::maintenance::verify_managed(app, id);
             // The error leaves here unclassified. The lambda spells out its return type because
             // its two returns differ in type and none could be deduced.
             if (!verified) return std::unexpected(std::move(verified).error());
             return Reply::record(*verified);
           })),
      answers<void>(task("engine_register", activity("Register engine"), args(arg::path("path")),
           [](const Application& app, const fs::path& path) {
             return as_json(pooled(
                 app.blocking(), [&app, &path] { return app.engines()->register_build(path); }));
           })),
      answers<std::vector<core::engine::Installation>>(task("engine_list", no_activity, args(),
           [](const Application& app) {
             return as_json(pooled(app.blocking(), [&app] { return app.engines()->list(app.spread()); }));
           })),
      answers<void>(task("engine_default", activity("Change default engine"), args(arg::integer("id")),
           [](const Application& app, std::int64_t id) {
             // Runs directly on the task thread, not through the pool as register and unregister
             // do.
             return as_json(app.engines()->set_default(id));
           })),
      answers<void>(task("engine_unregister", activity("Unregister engine"), args(arg::integer("id")),
           [](const Application& app, std::int64_t id) {
             return as_json(
                 pooled(app.blocking(), [&app, id] { return app.engines()->unregister(id); }));
           })),
      answers<core::engine::ProcessInfo>(task("engine_launch", activity("Start engine process"),
           args(arg::integer("id"), arg::described<Tool>("tool"), arg::optional(arg::path("project"))),
           [](const Application& app, std::int64_t id, Tool tool,
              const std::optional<fs::path>& project) {
             // An omitted project arrives as an empty optional and is handed on that way.
             return as_json(pooled(
                 app.blocking(), [&] { return app.engines()->launch_internal(id, tool, project, false); }));
           })),
      answers<std::vector<core::engine::ProcessInfo>>(task("engine_processes", no_activity, args(),
           [](const Application& app) { return Reply::record(app.engines()->processes()); })),
  };
}

}  // namespace qel::desktop
