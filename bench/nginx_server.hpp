// A loopback HTTPS server that is not the bottleneck of a download benchmark: nginx
// (Debian's nginx-light, installed by scripts/setup.sh) on 127.0.0.1 with the test
// certificate, serving one directory under /repo/. The benchmark starts it and stops it;
// its configuration, logs and temporary files live in the given work directory.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench {

class NginxServer {
 public:
  // Starts nginx with two worker processes and waits (at most 10 s) until it accepts
  // connections. With `slow_bytes_per_second`, the same directory is also served under
  // /slow/ at that rate per connection. Throws std::runtime_error.
  NginxServer(const std::filesystem::path& cert, const std::filesystem::path& key,
              const std::filesystem::path& work_dir, const std::filesystem::path& root,
              std::uint64_t slow_bytes_per_second = 0)
      : dir_(work_dir / "nginx") {
    std::filesystem::create_directories(dir_ / "temp");
    port_ = free_port();
    const std::string temp = (dir_ / "temp").string();
    std::ofstream conf(dir_ / "nginx.conf");
    // Run as root (as here), nginx's workers would otherwise switch to a user that may
    // not read the build tree.
    if (geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 2;\n"
         << "daemon off;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "error.log").string() << " warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << temp << "/body;\n"
         << "  proxy_temp_path " << temp << "/proxy;\n"
         << "  fastcgi_temp_path " << temp << "/fastcgi;\n"
         << "  uwsgi_temp_path " << temp << "/uwsgi;\n"
         << "  scgi_temp_path " << temp << "/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  keepalive_requests 10000;\n"
         << "  keepalive_timeout 120s;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << " ssl;\n"
         << "    ssl_certificate " << cert.string() << ";\n"
         << "    ssl_certificate_key " << key.string() << ";\n"
         << "    ssl_buffer_size 16k;\n"
         << "    location /repo/ { alias " << root.string() << "/; }\n";
    if (slow_bytes_per_second > 0)
      conf << "    location /slow/ { alias " << root.string() << "/; limit_rate " << slow_bytes_per_second
           << "; }\n";
    conf << "  }\n"
         << "}\n";
    conf.close();
    const std::string conf_path = (dir_ / "nginx.conf").string();
    const std::string prefix = dir_.string() + "/";
    const std::string error_log = (dir_ / "error.log").string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("nginx", "nginx", "-p", prefix.c_str(), "-e", error_log.c_str(), "-c",
             conf_path.c_str(), nullptr);
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts()) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("nginx exited at start; see " + error_log);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("nginx did not start within 10 s; see " + error_log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~NginxServer() { stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "https://127.0.0.1:{port}/repo/".
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/repo/"; }
  // "https://127.0.0.1:{port}/slow/": the same files at the slow rate.
  std::string slow_base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/slow/"; }

 private:
  static std::uint16_t free_port() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (s >= 0) close(s);
      throw std::runtime_error("no free loopback port");
    }
    close(s);
    return ntohs(address.sin_port);
  }
  bool accepts() const {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return ok;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // nginx's fast shutdown: the workers go with the master
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
