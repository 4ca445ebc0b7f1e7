// The rows of the program's command table.
//
// `product_commands` is the shell's own rows, then every command family
// (command_lists.cpp, which needs no GTK). `program_commands` is what the dispatcher
// is built from: the product's rows in qel-launcher (program_commands.cpp); the
// real-window tests build the same program with a few rows of their own added.
#pragma once

#include <vector>

#include "qel/desktop/dispatcher.hpp"

namespace qel::desktop::gtk {

std::vector<Command> product_commands();
std::vector<Command> program_commands();

}  // namespace qel::desktop::gtk
