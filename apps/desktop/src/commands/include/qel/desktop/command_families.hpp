// The command families over the application object: each family is one file of
// src/commands holding its rows and their bodies, and gives its rows here. The
// program's table is the shell's own rows and these lists (gtk/command_lists.cpp).
//
// Every row is a task command over the shared application object: the dispatcher
// reads its arguments and begins its lifecycle activity (where it has one), the body
// calls the core once, and the row answers with the core's record as JSON or with
// the core's error classified into a command error.
#pragma once

#include <vector>

#include "qel/desktop/dispatcher.hpp"

namespace qel::desktop {

// `get_settings`, `startup_snapshot`, `set_theme`, `diagnostics` (settings.cpp).
std::vector<Command> settings_commands();
// The `engine_*` commands (engines.cpp).
std::vector<Command> engine_commands();
// The `project_*` commands (projects.cpp).
std::vector<Command> project_commands();
// The `maintenance_*` commands but the cache and download queue (maintenance.cpp).
std::vector<Command> maintenance_commands();
// `cache_policy` and the `download_*` commands (downloads.cpp).
std::vector<Command> download_commands();
// The repository preferences, `distribution_*` catalog, preview, plan, install and
// cancel commands (distribution.cpp).
std::vector<Command> distribution_commands();
// The plugin, content and package-store commands (packages.cpp).
std::vector<Command> package_commands();
// `project_dependencies`, `change_project_dependencies`, `project_packages`,
// `prepare_project_dependencies`, `prepare_explicit_environment` (project_packages.cpp).
std::vector<Command> project_package_commands();
// `support_report` and `support_export` (support.cpp).
std::vector<Command> support_commands();

}  // namespace qel::desktop
