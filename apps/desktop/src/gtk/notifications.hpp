// Desktop notifications through the notification service of the session bus.
//
// `init_notifications` is called once on the main thread before the first
// notification. `show_notification` may then be called from any thread (the commands
// raise notifications from their tasks, never under a shell lock): it sends one
// notification with only a summary and a body, every other field at the service's
// defaults, and waits for the service's answer; calls are sent one at a time. The
// error is the failure's text (for example that no service owns the name).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qel::desktop::gtk {

void init_notifications(std::string_view application_name);
std::expected<void, std::string> show_notification(std::string_view title, std::string_view body);

}  // namespace qel::desktop::gtk
