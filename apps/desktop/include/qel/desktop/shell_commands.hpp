// The shell's own rows of the command table: the lifecycle commands
// (`lifecycle_status`, `lifecycle_quit`, `lifecycle_hide`, `lifecycle_preferences`),
// the activation inbox commands (`activation_next`, `activation_acknowledge`) and
// `update_status`, all answered synchronously on the main thread; and the tasks
// `pick_native_path` (the desktop's chooser, path_picker.hpp), `update_check` and
// `update_apply` (updater.hpp).
#pragma once

#include <vector>

#include "qel/desktop/dispatcher.hpp"

namespace qel::desktop {

std::vector<Command> shell_commands();

}  // namespace qel::desktop
