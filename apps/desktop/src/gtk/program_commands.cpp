/*
 * Supplies the shell's dispatcher with the product's command list, unchanged.
 */
#include "command_lists.hpp"

namespace qel::desktop::gtk {

std::vector<Command> program_commands() { return product_commands(); }

}  // namespace qel::desktop::gtk
