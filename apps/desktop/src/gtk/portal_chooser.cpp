/*
 * Reads one portal property over a private bus connection and turns a failure into text. The
 * reply's content is not looked at: an error reply comes back as null with `error` set, so a
 * non-null reply already means the interface exists.
 */
#include "portal_chooser.hpp"

#include <dbus/dbus.h>

namespace qel::desktop::gtk {

std::optional<std::string> file_chooser_refusal(int timeout_ms) {
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                   DBUS_INTERFACE_PROPERTIES, "Get");
  if (!call) return std::string("out of memory asking the portal");
  const char* interface = "org.freedesktop.portal.FileChooser";
  const char* property = "version";
  dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  DBusMessage* reply = nullptr;
  if (bus) {
    // By default libdbus ends the whole process when a bus connection is lost.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    reply = dbus_connection_send_with_reply_and_block(bus, call, timeout_ms, &error);
    // A private connection must be closed before its last reference goes.
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
  }
  dbus_message_unref(call);
  std::optional<std::string> refusal;
  if (!reply) {
    refusal = dbus_error_is_set(&error) ? std::string(error.name) + ": " + error.message : "no answer";
  } else {
    dbus_message_unref(reply);
  }
  dbus_error_free(&error);
  return refusal;
}

}  // namespace qel::desktop::gtk
