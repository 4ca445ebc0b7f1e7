/*
 * Concatenates the rows in a fixed order, without merging or rejecting duplicate names; the braced
 * list needs every family function to have the same signature, so a new one must match it.
 */
#include "command_lists.hpp"

#include "qel/desktop/command_families.hpp"
#include "qel/desktop/shell_commands.hpp"

namespace qel::desktop::gtk {

std::vector<Command> product_commands() {
  std::vector<Command> rows = shell_commands();
  for (auto family : {settings_commands, engine_commands, project_commands, maintenance_commands,
                      download_commands, distribution_commands,
                      package_commands, project_package_commands,
                      support_commands})
    for (Command& row : family()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace qel::desktop::gtk
