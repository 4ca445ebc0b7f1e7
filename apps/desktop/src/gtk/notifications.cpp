#include "notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace qel::desktop::gtk {
namespace {
// The library keeps one connection to the service, made on first use; its use is
// serialised here rather than assumed safe across threads.
std::mutex sending;
}  // namespace

void init_notifications(std::string_view application_name) {
  std::lock_guard lock(sending);
  notify_init(std::string(application_name).c_str());
}

std::expected<void, std::string> show_notification(std::string_view title, std::string_view body) {
  const std::string summary(title), text(body);
  std::lock_guard lock(sending);
  NotifyNotification* notification = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  std::string failure = error ? error->message : "the notification was not shown";
  if (error) g_error_free(error);
  return std::unexpected(std::move(failure));
}

}  // namespace qel::desktop::gtk
