// A session bus daemon of one test's own, ended with it (its address once it is
// listening, empty when it could not start), and a service on it: a connection that
// owns a well-known name and hands every message to a filter on a thread of its own.
//
// The daemon's configuration is the test's own, in a temporary folder removed with
// it: its services are those of an empty folder there, so a notification daemon or
// portal installed on the machine is never started on a name's first use.
#pragma once

#include <dbus/dbus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace qel::desktop::testing {

class PrivateBus {
 public:
  PrivateBus() {
    const std::string config = write_config();
    if (config.empty()) return;
    const std::string config_option = "--config-file=" + config;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", config_option.c_str(), "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    std::string text;
    ssize_t got;
    while (text.find('\n') == std::string::npos && (got = ::read(out[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    if (auto end = text.find('\n'); end != std::string::npos) address_ = text.substr(0, end);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  // The configuration file's path, empty when it could not be written.
  std::string write_config() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-bus-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    folder_ = pattern;
    const std::filesystem::path services = folder_ / "services";
    std::error_code failed;
    std::filesystem::create_directory(services, failed);
    if (failed) return {};
    const std::filesystem::path config = folder_ / "session.conf";
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:tmpdir=" << folder_.string() << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>" << services.string() << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    out.close();
    return out ? config.string() : std::string();
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::string address_;
};

class BusService {
 public:
  BusService(const std::string& address, const char* name, DBusHandleMessageFunction filter, void* data) {
    DBusError error;
    dbus_error_init(&error);
    bus_ = dbus_connection_open_private(address.c_str(), &error);
    if (bus_ && dbus_bus_register(bus_, &error))
      dbus_bus_request_name(bus_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    dbus_error_free(&error);
    dbus_connection_add_filter(bus_, filter, data, nullptr);
    thread_ = std::thread([this] {
      while (!stop_ && dbus_connection_read_write_dispatch(bus_, 50)) {
      }
    });
  }
  ~BusService() {
    stop();
    dbus_connection_close(bus_);
    dbus_connection_unref(bus_);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Ends the dispatching: no filter runs once this returns.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  DBusConnection* connection() const { return bus_; }

 private:
  DBusConnection* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qel::desktop::testing
