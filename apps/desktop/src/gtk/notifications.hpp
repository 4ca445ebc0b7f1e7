// Desktop notifications through the notification service of the session bus. No GTK
// here: the D-Bus call itself, through GIO.
//
// `init_notifications` gives the application name, once, before the first
// notification. `show_notification` may then be called from any thread (the commands
// raise notifications from their tasks, never under a shell lock): it hands one
// notification, with only a summary and a body and every other field at the
// service's defaults, to the main loop's context and returns at once. There it goes
// over the notifications' one connection, in the order raised, without waiting for
// the answers to those before it, and
// `answered` is called on that context when the service has answered, or with the
// error when it could not be shown (for example that no service owns the name, or
// that no answer came within a few seconds). Without a running main loop on the
// default context nothing is sent and nothing answered.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace qel::desktop::gtk {

// How a notification ended: shown, or the failure's text.
using NotificationAnswer = std::function<void(std::expected<void, std::string>)>;

void init_notifications(std::string_view application_name);
void show_notification(std::string_view title, std::string_view body, NotificationAnswer answered);

}  // namespace qel::desktop::gtk
