#include "notifications.hpp"

#include <gio/gio.h>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace qel::desktop::gtk {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
// How long a notification waits for the service's answer before it counts as not
// shown. Nothing waits for it but the notification's own answer.
constexpr int answer_timeout_ms = 5000;

std::mutex naming;  // guards `application`, held only to copy it
std::string application;

std::string application_name() {
  std::lock_guard lock(naming);
  return application;
}

// One notification on its way: what it carries, the bus it goes to, whom it answers.
struct Sending {
  std::string address;
  GVariant* parameters = nullptr;  // floating until the call takes it
  NotificationAnswer answered;
  ~Sending() {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
  }
};

// The connection the notifications go over, one for all of them so that the
// service receives them in the order they were raised; its calls are sent without
// waiting for one another's answers. Touched only on the main loop's context.
struct Link {
  std::string address;
  GDBusConnection* bus = nullptr;  // while connected
  bool connecting = false;
  std::deque<Sending*> waiting;  // raised while it connects, in order
};
Link link;

std::string error_text(GError* error) {
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

void finish(Sending* sending, std::expected<void, std::string> outcome) {
  std::unique_ptr<Sending> owned(sending);
  if (owned->answered) owned->answered(std::move(outcome));
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) return finish(static_cast<Sending*>(data), std::unexpected(error_text(error)));
  g_variant_unref(reply);
  finish(static_cast<Sending*>(data), {});
}

void send(Sending* sending) {
  GVariant* parameters = std::exchange(sending->parameters, nullptr);
  g_dbus_connection_call(link.bus, service, path, service, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, answer_timeout_ms, nullptr, on_reply, sending);
}

gboolean start(gpointer data);

void on_connected(GObject*, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  link.connecting = false;
  link.bus = g_dbus_connection_new_for_address_finish(result, &error);
  std::deque<Sending*> waiting = std::exchange(link.waiting, {});
  if (!link.bus) {
    const std::string text = error_text(error);
    for (Sending* sending : waiting) finish(sending, std::unexpected(text));
    return;
  }
  g_dbus_connection_set_exit_on_close(link.bus, FALSE);
  for (Sending* sending : waiting) {
    if (sending->address == link.address) {
      send(sending);
    } else {
      // Raised for another bus while this one connected: it connects anew.
      g_idle_add(start, sending);
    }
  }
}

// On the main loop's context: the connection's and the call's answers are handled
// there, so no thread of the caller's waits for them.
gboolean start(gpointer data) {
  auto* sending = static_cast<Sending*>(data);
  // A bus that went away, or another bus, is connected to anew.
  if (link.bus && (g_dbus_connection_is_closed(link.bus) || link.address != sending->address)) {
    g_object_unref(link.bus);
    link.bus = nullptr;
  }
  if (link.bus) {
    send(sending);
    return G_SOURCE_REMOVE;
  }
  link.waiting.push_back(sending);
  if (!link.connecting) {
    link.connecting = true;
    link.address = sending->address;
    g_dbus_connection_new_for_address(
        link.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, on_connected, nullptr);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void init_notifications(std::string_view application_name) {
  std::lock_guard lock(naming);
  application = std::string(application_name);
}

void show_notification(std::string_view title, std::string_view body, NotificationAnswer answered) {
  auto sending = std::make_unique<Sending>();
  sending->answered = std::move(answered);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    if (sending->answered) sending->answered(std::unexpected("no session bus: " + error_text(error)));
    return;
  }
  sending->address = address;
  g_free(address);
  const std::string name = application_name();
  const std::string summary(title);
  const std::string text(body);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
  sending->parameters = g_variant_new("(susssasa{sv}i)", name.c_str(), 0u, "", summary.c_str(), text.c_str(),
                                      nullptr, nullptr, -1);
  g_main_context_invoke(nullptr, start, sending.release());
}

}  // namespace qel::desktop::gtk
