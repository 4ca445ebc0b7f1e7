// The shell's own rows of the command table: the lifecycle commands
// (`lifecycle_status`, `lifecycle_quit`, `lifecycle_hide`, `lifecycle_preferences`)
// and the activation inbox commands (`activation_next`, `activation_acknowledge`),
// all answered synchronously on the main thread.
#pragma once

#include <vector>

#include "qel/desktop/dispatcher.hpp"

namespace qel::desktop {

std::vector<Command> shell_commands();

}  // namespace qel::desktop
