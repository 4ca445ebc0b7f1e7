// Project creation from an installed content package (a sample or template): the
// package is checked against the chosen engine build, the plugins its project
// declares are resolved and restored, the build's archive tool copies the project
// into the destination, and the new project gets its plugin lock and managed
// environment index and is registered.
//
// The package store's shared operation lease is held from the first step to the
// last. The project is built in a hidden folder beside the destination and moved into
// place just before it is registered, so a creation that fails (a full disk, a failed
// tool run, a registration refused) leaves the destination as it was and can be
// retried; the creation log, restored packages and environment index stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qel/core/project/error.hpp"
#include "qel/core/project_manager/error.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::project_creation {

// The refusals of a destination that is no new folder, which the page shows beside
// the folder's field; the page's contract test holds its copies against these
// (`qel_command_names` prints them).
inline constexpr std::string_view folder_is_file_text =
    "The new project folder is a file: choose a folder that does not exist yet.";
// A folder whose nearest existing folder's file system takes no new folder (the
// kernel's /proc answers "no such file" to a folder made in it, which named the
// folder that is there as missing).
inline constexpr std::string_view folder_not_creatable_text =
    "No folder can be made there: its file system takes no new folders. Choose a folder on a disk.";
inline constexpr std::string_view folder_not_empty_text =
    "The new project folder exists and is not empty: choose a folder that does not exist yet, "
    "or an empty one.";

// Called once with the registered row or the first failure (an engine failure is the
// manager error's `Engine`).
using CreationDone = std::move_only_function<void(project::ManagerResult<storage::ProjectRecord>)>;

// Creates a project at `destination` from the installed content package `digest`
// with the archive tool of installation `installation`, resolving and restoring the
// package project's plugins from `provider` when it declares any, and registers it.
// Returns at once: the work runs on the application's blocking pool, the archive tool
// as a child process that no thread waits for, and `done` is called once (on a pool
// thread, or on this thread when the pool is gone). The application must outlive the
// creations it started.
void create_from_content(const Application& app, std::string digest, std::int64_t installation,
                         std::filesystem::path destination, std::optional<distribution::TrustedProvider> provider,
                         CreationDone done);

// Removes, at start, the build folders that creations a crash or a power cut
// interrupted left in their users' folders, each by the record its creation wrote
// under `data` before it made it: only the folder of the recorded name, never through
// a link or across a mount, and none whose creation still runs (in another process).
// A failure is logged, and that folder's record kept for the next start.
void remove_leftovers(const std::filesystem::path& data);

}  // namespace qel::core::project_creation
