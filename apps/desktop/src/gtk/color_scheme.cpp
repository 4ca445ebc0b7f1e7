/*
 * Follows the desktop's colour-scheme setting over D-Bus. `start` moves the callback into a shared
 * `State` and launches a thread that runs `watch`, which connects, subscribes, reads the current
 * value once and then dispatches signals until the stop flag is set or the connection ends. The
 * first read and later signals both pass through `number_in` and `color_scheme_from` before
 * reaching the callback. The thread's closure and the watch object each hold the state.
 */
#include "color_scheme.hpp"

#include <dbus/dbus.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "qel/base/thread.hpp"

namespace qel::desktop::platform {

namespace {

constexpr const char* portal_service = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";
// How long a read may wait for the portal, and how often the listening loop looks
// at the stop flag.
constexpr int read_timeout_ms = 2000;
// Once the loop runs, this also bounds how long the destructor waits for an idle loop to see the
// flag.
constexpr int poll_ms = 100;

// The number inside the answer: the portal's Read wraps it in one or two variants.
std::optional<std::uint32_t> number_in(DBusMessageIter* iter) {
  // Four levels at most, so up to three variants around the number. For variant(variant(uint32
  // 1)), depths 0 and 1 unwrap and depth 2 returns 1.
  for (int depth = 0; depth < 4; ++depth) {
    const int type = dbus_message_iter_get_arg_type(iter);
    if (type == DBUS_TYPE_UINT32) {
      dbus_uint32_t value = 0;
      dbus_message_iter_get_basic(iter, &value);
      return value;
    }
    if (type != DBUS_TYPE_VARIANT) return std::nullopt;
    DBusMessageIter inner;
    dbus_message_iter_recurse(iter, &inner);
    *iter = inner;
  }
  return std::nullopt;
}

// Blocks the watching thread until the answer or the timeout. Signals that arrive meanwhile stay
// queued on the connection, and the loop in `watch` dispatches them afterwards.
std::optional<ColorScheme> read_setting(DBusConnection* bus) {
  DBusMessage* call = dbus_message_new_method_call(portal_service, portal_path, settings_interface, "Read");
  if (!call) return std::nullopt;
  // libdbus takes a string argument by the address of a pointer to it, hence the two locals.
  const char* ns = appearance;
  const char* key = color_scheme_key;
  dbus_message_append_args(call, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, read_timeout_ms, &error);
  dbus_message_unref(call);
  // The error text is dropped: a null reply alone marks failure, whatever the cause.
  dbus_error_free(&error);
  if (!reply) return std::nullopt;
  std::optional<ColorScheme> scheme;
  DBusMessageIter iter;
  if (dbus_message_iter_init(reply, &iter))
    if (auto value = number_in(&iter)) scheme = color_scheme_from(*value);
  dbus_message_unref(reply);
  return scheme;
}

}  // namespace

// `changed` is set before the thread exists and afterwards called only on it; `stop` is the one
// member that both threads use while the loop runs, hence atomic.
struct ColorSchemeWatch::State {
  std::atomic<bool> stop{false};
  Changed changed;
  std::thread thread;
};

namespace {

// Expects the arguments namespace, key, value. A signal of another shape is consumed without a
// report, while other messages are passed on to libdbus.
DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data) {
  auto* state = static_cast<ColorSchemeWatch::State*>(data);
  if (!dbus_message_is_signal(message, settings_interface, "SettingChanged"))
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  DBusMessageIter iter;
  const char* ns = nullptr;
  const char* key = nullptr;
  if (!dbus_message_iter_init(message, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
    return DBUS_HANDLER_RESULT_HANDLED;
  dbus_message_iter_get_basic(&iter, &ns);
  if (!dbus_message_iter_next(&iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
    return DBUS_HANDLER_RESULT_HANDLED;
  dbus_message_iter_get_basic(&iter, &key);
  // The match rule filters on the namespace only, so signals for its other keys arrive too. The
  // last test steps the iterator onto the value.
  if (std::strcmp(ns, appearance) != 0 || std::strcmp(key, color_scheme_key) != 0 || !dbus_message_iter_next(&iter))
    return DBUS_HANDLER_RESULT_HANDLED;
  if (auto value = number_in(&iter)) state->changed(color_scheme_from(*value));
  return DBUS_HANDLER_RESULT_HANDLED;
}

void watch(ColorSchemeWatch::State& state, const std::optional<std::string>& address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = nullptr;
  if (address) {
    bus = dbus_connection_open_private(address->c_str(), &error);
    // A connection opened by address must register with the bus before it can use it;
    // `dbus_bus_get_private` does that itself.
    if (bus && !dbus_bus_register(bus, &error)) {
      dbus_connection_close(bus);
      dbus_connection_unref(bus);
      bus = nullptr;
    }
  } else {
    bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  }
  dbus_error_free(&error);
  if (!bus) return;  // no session bus: the web view's own preference stands
  // Otherwise libdbus would end the whole process when the bus goes away; this way only the loop
  // below ends.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);

  // Listening first, so that a change right after the read is not lost.
  const std::string rule = std::string("type='signal',interface='") + settings_interface +
                           "',member='SettingChanged',arg0='" + appearance + "'";
  dbus_bus_add_match(bus, rule.c_str(), nullptr);
  dbus_connection_add_filter(bus, on_message, &state, nullptr);
  if (auto scheme = read_setting(bus)) state.changed(*scheme);
  while (!state.stop.load() && dbus_connection_read_write_dispatch(bus, poll_ms)) {
  }
  dbus_connection_remove_filter(bus, on_message, &state);
  // A private connection must be closed before its last reference is dropped.
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
}

}  // namespace

ColorScheme color_scheme_from(std::uint32_t value) {
  switch (value) {
    case 1: return ColorScheme::PreferDark;
    case 2: return ColorScheme::PreferLight;
    default: return ColorScheme::NoPreference;
  }
}

std::unique_ptr<ColorSchemeWatch> ColorSchemeWatch::start(std::optional<std::string> bus_address, Changed changed) {
  auto state = std::make_shared<State>();
  state->changed = std::move(changed);
  auto started = base::start_thread(
      [state, address = std::move(bus_address)] { watch(*state, address); });
  if (!started) return nullptr;
  state->thread = std::move(*started);
  return std::unique_ptr<ColorSchemeWatch>(new ColorSchemeWatch(std::move(state)));
}

ColorSchemeWatch::~ColorSchemeWatch() {
  // The flag must be set before the join, or the loop would not end. Destroying the watch from
  // inside `changed` would make the thread join itself, so the callback must not do it.
  state_->stop.store(true);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace qel::desktop::platform
