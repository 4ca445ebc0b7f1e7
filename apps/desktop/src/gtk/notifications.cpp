#include "notifications.hpp"

#include <dbus/dbus.h>

#include <cstdint>
#include <mutex>

namespace qel::desktop::gtk {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
// How long a notification may wait for the service's answer: a service that stalls
// delays the command that raised it by this much at most.
constexpr int answer_timeout_ms = 5000;

std::mutex naming;  // guards `application`, held only to copy it
std::string application;

std::string application_name() {
  std::lock_guard lock(naming);
  return application;
}

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
DBusMessage* notify_call(const std::string& name, const std::string& summary, const std::string& body) {
  DBusMessage* call = dbus_message_new_method_call(service, path, service, "Notify");
  if (!call) return nullptr;
  const char* app_name = name.c_str();
  const dbus_uint32_t replaces = 0;
  const char* icon = "";
  const char* summary_text = summary.c_str();
  const char* body_text = body.c_str();
  const dbus_int32_t expire = -1;
  DBusMessageIter args, actions, hints;
  dbus_message_iter_init_append(call, &args);
  const bool built =
      dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &app_name) &&
      dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) &&
      dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) &&
      dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary_text) &&
      dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &body_text) &&
      dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions) &&
      dbus_message_iter_close_container(&args, &actions) &&
      dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
      dbus_message_iter_close_container(&args, &hints) &&
      dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire);
  if (built) return call;
  dbus_message_unref(call);
  return nullptr;
}

}  // namespace

void init_notifications(std::string_view application_name) {
  std::lock_guard lock(naming);
  application = std::string(application_name);
}

std::expected<void, std::string> show_notification(std::string_view title, std::string_view body) {
  DBusMessage* call = notify_call(application_name(), std::string(title), std::string(body));
  if (!call) return std::unexpected(std::string("out of memory building the notification"));
  DBusError error;
  dbus_error_init(&error);
  // A connection of this call's own: nothing is shared between notifications, so
  // none waits for another.
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  DBusMessage* reply = nullptr;
  if (bus) {
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    reply = dbus_connection_send_with_reply_and_block(bus, call, answer_timeout_ms, &error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
  }
  dbus_message_unref(call);
  if (reply) {
    dbus_message_unref(reply);
    dbus_error_free(&error);
    return {};
  }
  std::string failure = dbus_error_is_set(&error) ? error.message : "the notification was not shown";
  dbus_error_free(&error);
  return std::unexpected(std::move(failure));
}

}  // namespace qel::desktop::gtk
