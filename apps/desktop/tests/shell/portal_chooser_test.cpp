// Whether the portal can show a file chooser, asked of a portal of the test's own on
// a session bus of the test's own: one with the interface, one without it (as where
// no backend offers a file chooser), and one that never answers.
#include "portal_chooser.hpp"

#include <dbus/dbus.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_bus.hpp"

namespace qel::desktop::gtk {
namespace {

using namespace std::chrono_literals;
using desktop::testing::PrivateBus;

// The portal's Properties.Get, answered with the FileChooser version, with an error,
// or never; what it was asked is recorded.
class Portal {
 public:
  enum class Answer { Version, NoInterface, Never };
  // The service starts its thread while it is being constructed, so on_message may run before this
  // constructor has finished. The members it uses are declared ahead of `service_` and therefore
  // already exist.
  Portal(const std::string& address, Answer answer)
      : answer_(answer), service_(address, "org.freedesktop.portal.Desktop", &Portal::on_message, this) {}
  ~Portal() {
    // Stopping joins the service's thread, after which `held_` can be read here without a lock.
    // The service's own destructor stops it again, which does nothing the second time.
    service_.stop();
    for (DBusMessage* held : held_) dbus_message_unref(held);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  static DBusHandlerResult on_message(DBusConnection* bus, DBusMessage* message, void* data) {
    auto* self = static_cast<Portal*>(data);
    // Other traffic, such as the bus's NameAcquired signal, is left to libdbus and stays out of
    // `asked_`.
    if (!dbus_message_is_method_call(message, DBUS_INTERFACE_PROPERTIES, "Get"))
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // The strings belong to the message, so they are copied into `asked_` below. An argument that
    // cannot be read stays null and is recorded as empty text.
    const char* interface = nullptr;
    const char* property = nullptr;
    dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                          DBUS_TYPE_INVALID);
    {
      // Recorded before the reply is sent, so a test that has its answer also finds the call in
      // asked(). The lock is needed because that read comes from the test's thread.
      std::lock_guard lock(self->mutex_);
      self->asked_.push_back(std::string(dbus_message_get_path(message)) + " " + (interface ? interface : "") +
                             " " + (property ? property : ""));
    }
    DBusMessage* reply = nullptr;
    switch (self->answer_) {
      case Answer::Never:
        // Reporting the call as handled without replying leaves the caller to its own timeout; as
        // not handled, libdbus would answer with an UnknownMethod error. The reference is released
        // in the destructor.
        self->held_.push_back(dbus_message_ref(message));
        return DBUS_HANDLER_RESULT_HANDLED;
      case Answer::NoInterface:
        reply = dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS,
                                       "No such interface \xe2\x80\x9corg.freedesktop.portal.FileChooser\xe2\x80\x9d");
        break;
      case Answer::Version: {
        reply = dbus_message_new_method_return(message);
        DBusMessageIter iter, variant;
        dbus_message_iter_init_append(reply, &iter);
        // Properties.Get returns its value inside a variant, so the number goes into a container
        // that must be closed before the message is sent.
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "u", &variant);
        const dbus_uint32_t version = 3;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &version);
        dbus_message_iter_close_container(&iter, &variant);
        break;
      }
    }
    // Sending queues the message with a reference of its own, so ours is dropped right after.
    dbus_connection_send(bus, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  const Answer answer_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::vector<DBusMessage*> held_;  // only the service's thread touches it until the end
  desktop::testing::BusService service_;  // last: it ends first, before what its filter reads
};

class PortalChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no Portal is built on an empty
    // address.
    ASSERT_FALSE(bus_.address().empty()) << "no dbus-daemon";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }

  PrivateBus bus_;
};

// Path, interface and property, joined as on_message records them. Comparing with a list of one
// also shows that the portal was asked just once.
const std::string asked_for = "/org/freedesktop/portal/desktop org.freedesktop.portal.FileChooser version";

TEST_F(PortalChooser, APortalWithTheInterfaceCanShowOne) {
  Portal portal(bus_.address(), Portal::Answer::Version);
  EXPECT_EQ(file_chooser_refusal(5000), std::nullopt);
  EXPECT_EQ(portal.asked(), std::vector<std::string>{asked_for});
}

TEST_F(PortalChooser, APortalWithoutTheInterfaceSaysSo) {
  Portal portal(bus_.address(), Portal::Answer::NoInterface);
  const auto refusal = file_chooser_refusal(5000);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "org.freedesktop.DBus.Error.InvalidArgs: No such interface "
            "\xe2\x80\x9corg.freedesktop.portal.FileChooser\xe2\x80\x9d");
  EXPECT_EQ(portal.asked(), std::vector<std::string>{asked_for});
}

TEST_F(PortalChooser, APortalThatNeverAnswersIsGivenUpAtTheDeadline) {
  Portal portal(bus_.address(), Portal::Answer::Never);
  const auto started = std::chrono::steady_clock::now();
  const auto refusal = file_chooser_refusal(300);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("org.freedesktop.DBus.Error.NoReply"), std::string::npos) << *refusal;
  // The lower bound shows that the full 300 ms were waited. The upper one leaves room for a slow
  // machine yet stays below libdbus's default timeout of about 25 seconds.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 20s) << "waited on the bus's default timeout";
}

TEST(PortalChooserWithoutBus, NoSessionBusIsARefusal) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-test-bus", 1);
  const auto refusal = file_chooser_refusal(300);
  ASSERT_TRUE(refusal);
  // Only the prefix is compared, since the exact error name depends on how the connection fails.
  EXPECT_NE(refusal->find("org.freedesktop.DBus.Error."), std::string::npos) << *refusal;
}

}  // namespace
}  // namespace qel::desktop::gtk
