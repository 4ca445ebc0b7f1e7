/*
 * Gives a test program HTTPS servers whose certificates it really verifies. enter_test_ca makes a
 * directory, has openssl issue the certificates there, and binds a CA bundle with the test CA over
 * the system's, seen only by this process and the children it starts later. That step must come
 * while the process has a single thread. Each HttpsServer then runs a node child that prints its
 * port on standard output and writes the requests it gets to a log, which requests() parses. The
 * child lives as long as the object.
 */
#include "test_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support.hpp"

// Handed to posix_spawnp, so node inherits the environment as it is after enter_test_ca has
// removed the proxy variables.
extern char** environ;

namespace qel::distribution::testing {

namespace {

namespace fs = std::filesystem;

// `args` starts with the subcommand, which is at index 1 once the program name is in front, so a
// failure reads "openssl req failed: ...".
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  Run r = run(args);
  if (r.status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
}

}  // namespace

// Makes a CA, a server certificate signed by it, and a self-signed one that the CA does not vouch
// for. `dir` must exist already.
Certificates make_certificates(const fs::path& dir) {
  Certificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "untrusted.pem", dir / "untrusted.key"};
  const std::string ca_key = (dir / "ca.key").string(), csr = (dir / "server.csr").string();
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  // The key options go in behind the subcommand, which openssl wants first. With "-nodes" the new
  // key has no passphrase, so nothing waits for input.
  auto with_key = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, ec.begin(), ec.end());
    openssl(std::move(args));
  };
  with_key({"req", "-x509", "-keyout", ca_key, "-out", c.ca.string(), "-days", "2", "-subj",
            "/CN=QEL Launcher test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
  // Signing a request does not by default carry over extensions from it, so they come from this
  // file. Clients compare the host in the URL with subjectAltName, hence the loopback address that
  // base() uses.
  write_file(dir / "server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  with_key({"req", "-keyout", c.key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
  openssl({"x509", "-req", "-in", csr, "-CA", c.ca.string(), "-CAkey", ca_key, "-CAcreateserial",
           "-days", "2", "-out", c.cert.string(), "-extfile", (dir / "server.ext").string()});
  // Same subject and address as the good certificate, so a client that refuses it does so for its
  // issuer and not for its name.
  with_key({"req", "-x509", "-keyout", c.untrusted_key.string(), "-out", c.untrusted_cert.string(),
            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  return c;
}

TestCa enter_test_ca(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + " failed: " + std::strerror(errno));
  // Transports must reach the loopback servers directly.
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  // mkdtemp has replaced the X's in `pattern`, which now holds the path of the new directory.
  // Removing it is left to the caller.
  TestCa ca{pattern, {}};
  ca.certificates = make_certificates(ca.dir);
  trust_for_this_process(ca.certificates.ca, ca.dir);
  return ca;
}

void trust_for_this_process(const fs::path& ca, const fs::path& work_dir) {
  const fs::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  const fs::path bundle = work_dir / "ca-certificates.crt";
  // The system's own roots are kept and the test CA is added. This must be read before the bind
  // below, after which the system path shows this very file.
  write_file(bundle, read_file(system_bundle) + "\n" + read_file(ca));
  // Root may make a mount namespace directly; anyone else through a user namespace.
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    throw std::runtime_error(std::string("cannot enter a private mount namespace: ") + std::strerror(errno));
  // A new namespace may still share mount events with the one it was copied from. Making every
  // mount private first keeps the bind from spreading to the rest of the system.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(std::string("cannot make mounts private: ") + std::strerror(errno));
  if (mount(bundle.c_str(), system_bundle.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(std::string("cannot bind the test CA bundle: ") + std::strerror(errno));
}

HttpsServer::HttpsServer(const fs::path& cert, const fs::path& key, const fs::path& work_dir,
                         std::optional<fs::path> root) {
  std::vector<std::string> args = {"--cert", cert.string(), "--key", key.string()};
  if (root) args.insert(args.end(), {"--root", root->string()});
  start(work_dir, std::move(args));
}

HttpsServer::HttpsServer(const std::string& mode, const fs::path& work_dir) { start(work_dir, {"--mode", mode}); }

// Returns once the server has told its port, so a constructed HttpsServer can be used at once.
void HttpsServer::start(const fs::path& work_dir, std::vector<std::string> extra) {
  static int counter = 0;
  log_ = work_dir / ("requests-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".log");
  // An empty log lets requests() be called before the first request has arrived.
  write_file(log_, "");
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other children. The copy made as node's standard output
  // does not inherit that flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"node", QEL_HTTPS_SERVER_SCRIPT, "--log", log_.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy of the write end closed, a node that exits without printing gives end of file
  // at once instead of running into the time limit.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot start node");
  }
  pid_ = pid;
  std::string line;
  pollfd p{pipe_fds[0], POLLIN, 0};
  // The port may come in pieces: "43" and then "127\n" make 43127. The 15 seconds apply to each
  // wait, not to the whole start.
  while (line.find('\n') == std::string::npos) {
    if (poll(&p, 1, 15000) <= 0) break;
    char buffer[64];
    auto n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) {
    // A constructor that throws runs no destructor, so the child is ended and reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("test HTTPS server did not start");
  }
}

HttpsServer::~HttpsServer() {
  // kill with 0 or a negative number would signal whole groups of processes. The wait has no time
  // limit, so the server has to end on SIGTERM.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsServer::base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/repo/"; }

std::vector<LoggedRequest> HttpsServer::requests() const {
  std::vector<LoggedRequest> out;
  std::istringstream lines(read_file(log_));
  for (std::string line; std::getline(lines, line);) {
    // Each line is one JSON object. Headers are pairs in a list, which keeps their order and any
    // repeated names; "peer" may be absent and is then 0.
    auto j = nlohmann::json::parse(line);
    LoggedRequest r{j.at("method"), j.at("url"), {}};
    for (const auto& h : j.at("headers")) r.headers.emplace_back(h.at(0), h.at(1));
    r.peer = j.value("peer", 0);
    out.push_back(std::move(r));
  }
  return out;
}

void HttpsServer::clear_log() const { write_file(log_, ""); }

// The byte at position p of the whole content is p % 251, so a part can be checked by where it
// starts: from offset 500 the bytes are 249, 250, 0. As 251 is prime, data shifted by a block of
// 4096 does not match. Empty input passes.
bool is_pattern(const std::string& bytes, std::uint64_t offset) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) != (offset + i) % 251) return false;
  return true;
}

}  // namespace qel::distribution::testing
