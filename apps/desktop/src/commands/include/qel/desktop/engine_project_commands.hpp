// The rows of the settings, diagnostics, engine and project commands: `get_settings`,
// `startup_snapshot`, `set_theme`, `diagnostics`, the `engine_*` commands,
// `project_create`, `project_open` and the project registry commands.
//
// Every row runs as a task command over the shared application object: it begins its
// lifecycle activity (where it has one) before any other work and holds it until its
// answer is ready, calls the core once, and answers with the core's record as JSON or
// with the core's error classified into a command error. The list is fixed; the
// shell's table takes it in beside `shell_commands()`.
#pragma once

#include <vector>

#include "qel/desktop/dispatcher.hpp"

namespace qel::desktop {

std::vector<Command> engine_project_commands();

}  // namespace qel::desktop
