// The desktop notifications that long commands raise when they finish, each through
// `Lifecycle::notify` (which shows it only while notifications are switched on):
// a title and a body, nothing else.
#pragma once

#include <string_view>

namespace qel::desktop::notifications {

struct Notification {
  std::string_view title;
  std::string_view body;
};

// `distribution_install`: the release was published and registered, or that step failed.
inline constexpr Notification installation_completed{"Installation completed",
                                                     "A managed QEL engine has been registered."};
inline constexpr Notification installation_failed{"Installation failed",
                                                  "Open Launcher to review the installation result."};
// `maintenance_replace`: a repair or an upgrade succeeded.
inline constexpr Notification repair_completed{"Repair completed", "A verified replacement engine is registered."};
inline constexpr Notification upgrade_completed{"Upgrade completed", "A new QEL engine version is registered."};
// `download_run`: the job ended completed or failed, or the command itself failed.
inline constexpr Notification download_completed{"Download completed", "The selected archives have been verified."};
inline constexpr Notification download_failed{"Download failed", "Open Maintenance to review the job."};
inline constexpr Notification download_operation_failed{"Download operation failed",
                                                        "Open Maintenance to review the result."};

}  // namespace qel::desktop::notifications
