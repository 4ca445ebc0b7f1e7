#include "command_lists.hpp"

#include "qel/desktop/shell_commands.hpp"
#if __has_include("qel/desktop/engine_project_commands.hpp")
#include "qel/desktop/engine_project_commands.hpp"
#define QEL_DESKTOP_ENGINE_PROJECT_COMMANDS 1
#endif

namespace qel::desktop::gtk {

std::vector<Command> product_commands() {
  std::vector<Command> rows = shell_commands();
#ifdef QEL_DESKTOP_ENGINE_PROJECT_COMMANDS
  for (auto& row : engine_project_commands()) rows.push_back(std::move(row));
#endif
  return rows;
}

}  // namespace qel::desktop::gtk
