// Desktop notifications against a notification service of the test's own, on a
// session bus of the test's own, with a main loop running as the program's does: the
// fields of one notification, a service that never answers (the caller waits for
// nothing, each notification gives up on its own, and none waits for another), and
// a bus without the service.
#include "notifications.hpp"

#include <dbus/dbus.h>
#include <glib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "private_bus.hpp"

namespace qel::desktop::gtk {
namespace {

using namespace std::chrono_literals;
using desktop::testing::PrivateBus;

struct Received {
  std::string app_name;
  dbus_uint32_t replaces_id = 1;
  std::string app_icon;
  std::string summary;
  std::string body;
  int actions = -1;
  int hints = -1;
  dbus_int32_t expire_timeout = 0;
};

// The service's Notify, served on a thread of its own: recorded on arrival, and
// answered at once, or never while `stalled`.
class NotificationService {
 public:
  NotificationService(const std::string& address, bool stalled)
      : stalled_(stalled),
        service_(address, "org.freedesktop.Notifications", &NotificationService::on_message, this) {}
  ~NotificationService() {
    service_.stop();
    for (DBusMessage* held : held_) dbus_message_unref(held);
  }

  // The calls received, once there are `count` of them (or as they are after 15 s,
  // well within the 25 s a D-Bus call waits by default).
  std::vector<Received> received(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 15s, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  static DBusHandlerResult on_message(DBusConnection* bus, DBusMessage* message, void* data) {
    auto* self = static_cast<NotificationService*>(data);
    if (!dbus_message_is_method_call(message, "org.freedesktop.Notifications", "Notify"))
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    Received r;
    DBusMessageIter iter, inner;
    const char* text = nullptr;
    dbus_message_iter_init(message, &iter);
    dbus_message_iter_get_basic(&iter, &text);
    r.app_name = text;
    dbus_message_iter_next(&iter);
    dbus_message_iter_get_basic(&iter, &r.replaces_id);
    for (std::string* field : {&r.app_icon, &r.summary, &r.body}) {
      dbus_message_iter_next(&iter);
      dbus_message_iter_get_basic(&iter, &text);
      *field = text;
    }
    for (int* count : {&r.actions, &r.hints}) {
      dbus_message_iter_next(&iter);
      dbus_message_iter_recurse(&iter, &inner);
      *count = 0;
      while (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_INVALID) {
        ++*count;
        dbus_message_iter_next(&inner);
      }
    }
    dbus_message_iter_next(&iter);
    dbus_message_iter_get_basic(&iter, &r.expire_timeout);
    {
      std::lock_guard lock(self->mutex_);
      self->received_.push_back(std::move(r));
    }
    self->changed_.notify_all();
    if (self->stalled_) {
      self->held_.push_back(dbus_message_ref(message));
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    DBusMessage* reply = dbus_message_new_method_return(message);
    const dbus_uint32_t id = 7;
    dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    dbus_connection_send(bus, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  const bool stalled_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::vector<DBusMessage*> held_;  // only the service's thread touches it until the end
  desktop::testing::BusService service_;  // last: it ends first, before what its filter reads
};

using Outcome = std::expected<void, std::string>;

// The outcomes the notifications were answered with, as they come.
class Answers {
 public:
  NotificationAnswer answer() {
    return [this](Outcome outcome) {
      {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
      }
      changed_.notify_all();
    };
  }
  // The outcomes, once there are `count` of them (or as they are after `limit`).
  std::vector<Outcome> wait(std::size_t count, std::chrono::seconds limit = 15s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return outcomes_.size() >= count; });
    return outcomes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "no dbus-daemon";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    init_notifications("QEL Launcher");
    loop_ = g_main_loop_new(nullptr, FALSE);
    main_ = std::thread([loop = loop_] { g_main_loop_run(loop); });
  }
  void TearDown() override {
    if (!loop_) return;
    g_main_loop_quit(loop_);
    main_.join();
    g_main_loop_unref(loop_);
  }

  PrivateBus bus_;
  GMainLoop* loop_ = nullptr;
  std::thread main_;  // the default context's loop, as the program's main thread
};

TEST_F(Notifications, OneNotificationCarriesItsTitleAndBodyAndNothingElse) {
  NotificationService service(bus_.address(), false);
  Answers answers;
  show_notification("Download completed", "The selected archives have been verified.", answers.answer());
  const std::vector<Outcome> outcomes = answers.wait(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0]) << outcomes[0].error();
  const std::vector<Received> received = service.received(1);
  ASSERT_EQ(received.size(), 1u);
  const Received& r = received[0];
  EXPECT_EQ(r.app_name, "QEL Launcher");
  EXPECT_EQ(r.replaces_id, 0u);
  EXPECT_EQ(r.app_icon, "");
  EXPECT_EQ(r.summary, "Download completed");
  EXPECT_EQ(r.body, "The selected archives have been verified.");
  EXPECT_EQ(r.actions, 0);
  EXPECT_EQ(r.hints, 0);
  EXPECT_EQ(r.expire_timeout, -1);
}

TEST_F(Notifications, AStalledServiceHoldsNoCallerNorNotificationBackAndEachGivesUp) {
  NotificationService service(bus_.address(), true);
  Answers answers;
  const auto before = std::chrono::steady_clock::now();
  for (const char* title : {"Installation completed", "Download failed"})
    show_notification(title, "body", answers.answer());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the caller waited for the service";
  // Both reach the service while it has answered neither: the second does not wait
  // for the first.
  EXPECT_EQ(service.received(2).size(), 2u);
  EXPECT_TRUE(answers.wait(1, 0s).empty()) << "answered before the service did";
  const std::vector<Outcome> outcomes = answers.wait(2, 60s);
  ASSERT_EQ(outcomes.size(), 2u) << "a notification waited without bound";
  for (const Outcome& outcome : outcomes) {
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().empty());
  }
}

// The test's bus has no service of the machine's to start in its place: the name is
// unknown, whatever notification daemon is installed.
TEST_F(Notifications, WithoutAServiceTheFailureNamesIt) {
  Answers answers;
  show_notification("Installation completed", "A managed QEL engine has been registered.", answers.answer());
  const std::vector<Outcome> outcomes = answers.wait(1);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_FALSE(outcomes[0]);
  EXPECT_NE(outcomes[0].error().find("The name org.freedesktop.Notifications was not provided by any .service files"),
            std::string::npos)
      << outcomes[0].error();
}

}  // namespace
}  // namespace qel::desktop::gtk
