// Desktop notifications through the notification service of the session bus. No GTK
// here: the D-Bus call itself.
//
// `init_notifications` gives the application name, once, before the first
// notification. `show_notification` may then be called from any thread (the commands
// raise notifications from their tasks, never under a shell lock): it sends one
// notification with only a summary and a body, every other field at the service's
// defaults, over a connection of its own, and waits for the service's answer a few
// seconds at most. No lock is held across the call, so concurrent notifications do
// not wait for one another. The error is the failure's text (for example that no
// service owns the name, or that no answer came in time).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qel::desktop::gtk {

void init_notifications(std::string_view application_name);
std::expected<void, std::string> show_notification(std::string_view title, std::string_view body);

}  // namespace qel::desktop::gtk
