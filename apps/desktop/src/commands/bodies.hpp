// The bodies of the engine, project and settings commands, in the core's own error
// types: each is a thin call into the application object, its engine manager, its
// project manager or its store, and gives the command's JSON result. The rows
// (rows.cpp) add the argument decoding, the lifecycle activity and the conversion of
// a failure into the command error; nothing here knows the dispatcher.
//
// Work that touches the file system or the process table runs on the application's
// blocking pool; the calling thread waits for it. A blocking task that ends by an
// exception becomes the module's task error ("internal").
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "qel/core/app/application.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/core/engine/build.hpp"
#include "qel/core/engine/error.hpp"
#include "qel/core/project/error.hpp"
#include "qel/distribution/base/record.hpp"
#include "qel/core/project_manager/error.hpp"
#include "qel/storage/settings.hpp"

namespace qel::desktop::commands {

using Json = nlohmann::ordered_json;
template <class E>
using Outcome = std::expected<Json, E>;

// A result that cannot be written as JSON (a path that is not valid UTF-8): the call
// is answered with the writer's text alone, without a code.
struct Unserializable {
  std::string text;
};
using DiagnosticsOutcome = std::expected<Json, std::variant<core::AppError, Unserializable>>;

// A record's compact JSON form (record.hpp) as a result. The record writer keeps the
// bytes of a path that is not UTF-8; such a result holds the string that cannot be
// written, so that writing the answer refuses it with the JSON writer's text.
Json record_result(std::string text);

template <class T>
Json as_result(const T& value) {
  return record_result(distribution::record::compact(value));
}

// A core result as the command's JSON result: null for none, else the record's
// JSON form.
template <class T, class E>
Outcome<E> as_json(std::expected<T, E> result) {
  if (!result) return std::unexpected(std::move(result).error());
  if constexpr (std::is_void_v<T>)
    return Json();
  else
    return as_result(*result);
}

// Runs `work` (returning a `std::expected<T, E>`) on the blocking pool and waits for
// it; an exception escaping it is `task(text)`.
template <class F, class TaskError>
auto on_blocking_pool(const core::Application& app, F&& work, TaskError task)
    -> std::invoke_result_t<std::decay_t<F>> {
  auto future = app.blocking().submit(std::forward<F>(work));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(task(e.what()));
  } catch (...) {
    return std::unexpected(task("unknown failure"));
  }
}

// Settings and diagnostics.
Outcome<core::AppError> get_settings(const core::Application& app);
Outcome<core::AppError> set_theme(const core::Application& app, storage::Theme theme);
DiagnosticsOutcome diagnostics(const core::Application& app);
DiagnosticsOutcome startup_snapshot(const core::Application& app);

// Engine registry, launches and processes.
Outcome<core::engine::EngineError> engine_discover(const core::Application& app,
                                                   const std::filesystem::path& path);
Outcome<core::engine::EngineError> engine_register(const core::Application& app,
                                                   const std::filesystem::path& path);
Outcome<core::engine::EngineError> engine_list(const core::Application& app);
// The file inspection runs on the blocking pool inside the application's own call.
Outcome<core::maintenance::MaintenanceError> engine_verify(const core::Application& app, std::int64_t id);
Outcome<storage::StorageError> engine_default(const core::Application& app, std::int64_t id);
Outcome<core::engine::EngineError> engine_unregister(const core::Application& app,
                                                     std::int64_t id);
Outcome<core::engine::EngineError> engine_launch(const core::Application& app, std::int64_t id,
                                                 core::engine::Tool tool,
                                                 const std::optional<std::filesystem::path>& project);
Json engine_processes(const core::Application& app);

// Project registry and launches.
Outcome<core::project::ProjectError> project_list(const core::Application& app);
Outcome<core::project::ProjectError> project_discover(const core::Application& app,
                                                      const std::filesystem::path& path);
Outcome<core::project::ProjectError> project_import(const core::Application& app,
                                                    const std::filesystem::path& path);
Outcome<core::project::ProjectError> project_relocate(const core::Application& app,
                                                      const std::string& id,
                                                      const std::filesystem::path& path);
Outcome<core::project::ProjectError> project_pin(const core::Application& app, const std::string& id,
                                                 std::optional<std::int64_t> installation);
Outcome<core::project::ProjectError> project_favorite(const core::Application& app,
                                                      const std::string& id, bool favorite);
Outcome<core::project::ProjectError> project_forget(const core::Application& app,
                                                    const std::string& id);
Outcome<core::project::ProjectManagerError> project_create(const core::Application& app,
                                                    std::int64_t installation);
Outcome<core::project::ProjectManagerError> project_open(const core::Application& app, const std::string& id,
                                                  std::optional<std::int64_t> installation,
                                                  core::engine::Tool tool, bool allow_unknown);

}  // namespace qel::desktop::commands
