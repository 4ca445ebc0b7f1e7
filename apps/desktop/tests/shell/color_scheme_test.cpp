// The colour-scheme watch against a settings portal of the test's own, on a session
// bus of the test's own: the value read at start, a followed change, settings of
// other keys ignored, and a bus without the portal reporting nothing.
#include "color_scheme.hpp"

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "private_bus.hpp"

namespace qel::desktop::platform {
namespace {

using namespace std::chrono_literals;
using desktop::testing::PrivateBus;

// The settings portal's part the watch uses: Read of one setting and the
// SettingChanged signal, served on a thread of its own.
class SettingsPortal {
 public:
  SettingsPortal(const std::string& address, std::uint32_t scheme)
      : scheme_(scheme), service_(address, "org.freedesktop.portal.Desktop", &SettingsPortal::on_message, this) {}

  void announce(const char* ns, const char* key, std::uint32_t value) {
    DBusMessage* signal =
        dbus_message_new_signal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    DBusMessageIter iter, variant;
    dbus_message_iter_init_append(signal, &iter);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &ns);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "u", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value);
    dbus_message_iter_close_container(&iter, &variant);
    dbus_connection_send(service_.connection(), signal, nullptr);
    dbus_connection_flush(service_.connection());
    dbus_message_unref(signal);
  }

 private:
  // Read answers as the portal does: the value in a variant inside a variant.
  static DBusHandlerResult on_message(DBusConnection* bus, DBusMessage* message, void* data) {
    auto* self = static_cast<SettingsPortal*>(data);
    if (!dbus_message_is_method_call(message, "org.freedesktop.portal.Settings", "Read"))
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* ns = nullptr;
    const char* key = nullptr;
    dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    DBusMessage* reply = nullptr;
    if (ns && key && std::string(ns) == "org.freedesktop.appearance" && std::string(key) == "color-scheme") {
      reply = dbus_message_new_method_return(message);
      DBusMessageIter iter, outer, inner;
      dbus_message_iter_init_append(reply, &iter);
      dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "v", &outer);
      dbus_message_iter_open_container(&outer, DBUS_TYPE_VARIANT, "u", &inner);
      dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &self->scheme_);
      dbus_message_iter_close_container(&outer, &inner);
      dbus_message_iter_close_container(&iter, &outer);
    } else {
      reply = dbus_message_new_error(message, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
    }
    dbus_connection_send(bus, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  dbus_uint32_t scheme_;
  desktop::testing::BusService service_;  // last: it ends first, before what its filter reads
};

// What a watch reported, awaited with a generous bound.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ColorScheme> seen;

  void add(ColorScheme scheme) {
    std::lock_guard lock(mutex);
    seen.push_back(scheme);
    changed.notify_all();
  }
  std::vector<ColorScheme> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return seen.size() >= count; });
    return seen;
  }
};

TEST(ColorScheme, ReadsTheSettingAtStartAndFollowsItsChanges) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  SettingsPortal portal(bus.address(), 1);
  Reports reports;
  auto watch = ColorSchemeWatch::start(bus.address(), [&](ColorScheme scheme) { reports.add(scheme); });
  ASSERT_TRUE(watch);
  EXPECT_EQ(reports.wait_for(1), std::vector<ColorScheme>{ColorScheme::PreferDark});

  // Another key of the namespace, and another namespace, are no colour scheme.
  portal.announce("org.freedesktop.appearance", "accent-color", 2);
  portal.announce("org.gnome.desktop.interface", "color-scheme", 2);
  portal.announce("org.freedesktop.appearance", "color-scheme", 2);
  portal.announce("org.freedesktop.appearance", "color-scheme", 0);
  EXPECT_EQ(reports.wait_for(3), (std::vector<ColorScheme>{ColorScheme::PreferDark, ColorScheme::PreferLight,
                                                           ColorScheme::NoPreference}));
}

TEST(ColorScheme, ABusWithoutThePortalReportsNothing) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  std::atomic<int> reported{0};
  {
    auto watch = ColorSchemeWatch::start(bus.address(), [&](ColorScheme) { ++reported; });
    ASSERT_TRUE(watch);
  }  // joined: its read has been answered (no such service) by now
  EXPECT_EQ(reported.load(), 0);
  // Nor does a bus that is not there at all.
  auto nowhere = ColorSchemeWatch::start("unix:path=/nonexistent/bus", [&](ColorScheme) { ++reported; });
  ASSERT_TRUE(nowhere);
  nowhere.reset();
  EXPECT_EQ(reported.load(), 0);
}

TEST(ColorScheme, PortalNumbers) {
  EXPECT_EQ(color_scheme_from(0), ColorScheme::NoPreference);
  EXPECT_EQ(color_scheme_from(1), ColorScheme::PreferDark);
  EXPECT_EQ(color_scheme_from(2), ColorScheme::PreferLight);
  EXPECT_EQ(color_scheme_from(7), ColorScheme::NoPreference);
}

}  // namespace
}  // namespace qel::desktop::platform
