// Test support for the HTTPS transport: a test certificate authority made with the
// `openssl` command, trust in it scoped to the test process, and a loopback HTTPS
// server (server.js under Node.js) that logs every request it receives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::distribution::testing {

struct Certificates {
  std::filesystem::path ca;         // the test CA's certificate
  std::filesystem::path cert, key;  // a server certificate for 127.0.0.1 issued by it
  std::filesystem::path untrusted_cert, untrusted_key;  // self-signed, trusted by nobody
};

// Generates the certificates in `dir`. Throws std::runtime_error on failure.
Certificates make_certificates(const std::filesystem::path& dir);

// Makes `ca` trusted by this process and the threads and children it starts from
// now on, and by nothing else: the process enters a mount namespace of its own in
// which the system's CA bundle is replaced by a copy with `ca` appended. The
// product code is unchanged: it still reads the system bundle at its usual path.
// Must be called before the process starts threads. Throws std::runtime_error.
void trust_for_this_process(const std::filesystem::path& ca, const std::filesystem::path& work_dir);

struct TestCa {
  std::filesystem::path dir;  // a new directory under /tmp holding the certificates
  Certificates certificates;
};

// What every process that talks to the test servers does first, before it starts a
// thread: a work directory, no proxy variables, the certificates, and trust in the
// test CA. Throws std::runtime_error.
TestCa enter_test_ca(const std::string& prefix);

struct LoggedRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  int peer = 0;                                              // the client's port: one per connection
};

class HttpsServer {
 public:
  // Starts server.js on a free loopback port; `root` is served under /repo/.
  HttpsServer(const std::filesystem::path& cert, const std::filesystem::path& key,
              const std::filesystem::path& work_dir, std::optional<std::filesystem::path> root = std::nullopt);
  // Mode "proxy": an HTTP proxy tunnelling CONNECT requests, which it logs; mode
  // "silent": a TCP server that accepts connections and never answers.
  HttpsServer(const std::string& mode, const std::filesystem::path& work_dir);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}/repo/".
  std::string base() const;
  std::vector<LoggedRequest> requests() const;
  void clear_log() const;

 private:
  void start(const std::filesystem::path& work_dir, std::vector<std::string> args);

  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path log_;
};

// Byte i of every generated body of the server is i % 251.
bool is_pattern(const std::string& bytes, std::uint64_t offset);

}  // namespace qel::distribution::testing
