// The constructors of the module-coded command errors of the update and the
// distribution commands. Kept apart from command_error.hpp because the namespace
// `qel::desktop::distribution` hides `qel::distribution` inside `qel::desktop`:
// include this only where these constructors are used. The shell's sources and
// tests share batched units, so they name the library `qel::distribution` in full.
#pragma once

#include <string>

#include "qel/desktop/command_error.hpp"

namespace qel::desktop::updater {
// Code "launcher_update" with the poisoned-lock message.
CommandError error();
// Code "launcher_update" with `message` (a fixed message, or a failed background
// task's display text).
CommandError error(std::string message);
}  // namespace qel::desktop::updater

namespace qel::desktop::distribution {
// Code "distribution" with the poisoned-lock message.
CommandError error();
// Code "distribution" with a fixed message.
CommandError error(std::string message);
}  // namespace qel::desktop::distribution
