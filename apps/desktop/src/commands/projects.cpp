// The project family: the project registry and project launches, through the
// application's project manager and the core's project registration.
#include "family.hpp"
#include "qel/core/app/project_registration.hpp"
#include "qel/core/engine/json.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project_manager/error.hpp"
#include "qel/core/project_manager/manager.hpp"

namespace qel::desktop {

namespace {

using namespace commands;
using core::engine::Tool;
namespace registration = core::project_registration;

}  // namespace

// Each row ties a command name to its activity, its argument list and a lambda that receives the
// application and then the arguments in the order of `args`: project_relocate lists id and path,
// so its lambda takes id and path after `app`. A change to one list has to be made in the other.
// The type given to `answers` names the result.
std::vector<Command> project_commands() {
  return {
      answers<std::vector<core::project::ProjectEntry>>(task("project_list", no_activity, args(),
           [](const Application& app) {
             // Listing runs on the blocking pool, and its result is back before `as_json` sees it,
             // so the lambda can borrow `app` by reference.
             return as_json(pooled(app.blocking(), [&app] { return app.projects()->list(); }));
           })),
      answers<core::project::ProjectDiscovery>(task("project_discover", no_activity, args(arg::path("path")),
           [](const Application& app, const fs::path& path) {
             return as_json(
                 pooled(app.blocking(), [&app, &path] { return app.projects()->discover(path); }));
           })),
      answers<void>(task("project_import", activity("Import project"), args(arg::path("path")),
           [](const Application& app, const fs::path& path) {
             return as_json(registration::import_project(app, path));
           })),
      answers<void>(task("project_relocate", activity("Relocate project"),
           args(arg::text("id"), arg::path("path")),
           [](const Application& app, const std::string& id, const fs::path& path) {
             return as_json(registration::relocate_project(app, id, path));
           })),
      answers<void>(task("project_pin", activity("Change project association"),
           args(arg::text("id"), arg::optional(arg::integer("installation"))),
           [](const Application& app, const std::string& id,
              std::optional<std::int64_t> installation) {
             // An absent installation reaches the manager as an empty optional, distinct from an
             // installation numbered 0.
             return as_json(app.projects()->pin(id, installation));
           })),
      answers<void>(task("project_favorite", activity("Update project favorite"),
           args(arg::text("id"), arg::boolean("favorite")),
           [](const Application& app, const std::string& id, bool favorite) {
             // The flag is passed on as received; the row does not read the current state to flip
             // it.
             return as_json(app.projects()->favorite(id, favorite));
           })),
      answers<void>(task("project_forget", activity("Forget project"), args(arg::text("id")),
           [](const Application& app, const std::string& id) {
             return as_json(app.projects()->forget(id));
           })),
      answers<core::engine::ProcessInfo>(task("project_create", activity("Start project creation"), args(arg::integer("installation")),
           [](const Application& app, std::int64_t installation) -> Outcome<core::project::ProjectManagerError> {
             // The engine manager's error, shown and classified as it is, inside the
             // project manager's error.
             auto process = pooled(app.blocking(), [&app, installation] {
               // The tool is fixed to the editor here, whereas project_open takes it from the
               // caller.
               return app.engines()->launch_internal(installation, Tool::Editor, std::nullopt,
                                                     true);
             });
             // This return and the `Reply` below have different types, so the lambda spells out
             // its return type; deduction would not compile. The error is moved out of `process`,
             // which is not used again on this path.
             if (!process) return std::unexpected(core::project::ProjectManagerError(std::move(process).error()));
             return Reply::record(*process);
           })),
      answers<core::engine::ProcessInfo>(task("project_open", activity("Start project"),
           args(arg::text("id"), arg::optional(arg::integer("installation")),
                arg::described<Tool>("tool"), arg::boolean("allowUnknown")),
           [](const Application& app, const std::string& id,
              std::optional<std::int64_t> installation, Tool tool, bool allow_unknown) {
             // Everything is captured by reference, which holds only because `pooled` hands back
             // the finished result while the lambda's parameters are still alive.
             return as_json(pooled(
                 app.blocking(), [&] { return app.projects()->open(id, installation, tool, allow_unknown); }));
           })),
  };
}

}  // namespace qel::desktop
