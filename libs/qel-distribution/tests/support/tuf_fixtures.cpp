/*
 * Makes signed repositories by running a Node.js script and keeps most of them for reuse. The
 * scenario functions go through `generate`, which returns a fresh directory or builds a new one
 * under a file lock shared by the test processes. Each remembers its directory for the life of the
 * process, so age is checked only until the first success. `sign_repository` and `demo_repository`
 * run the script straight into the caller's directory, without lock or reuse.
 */
#include "tuf_fixtures.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "qel/base/digest.hpp"

namespace qel::distribution::testing {

namespace {

constexpr auto kMaxAge = std::chrono::hours(6);

// Wall-clock time, because the stamp is read by later processes, for which a steady clock may have
// started again.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing or unreadable stamp counts as not fresh. The limit is 21,600 seconds: a directory
// 21,599 seconds old is still used, one of 21,600 is not.
bool fresh(const fs::path& dir) {
  std::ifstream stamp(dir / ".complete");
  std::int64_t made = 0;
  if (!(stamp >> made)) return false;
  return now_seconds() - made < std::chrono::duration_cast<std::chrono::seconds>(kMaxAge).count();
}

// Generates into a directory named by the script's digest (and `mode`, which is
// passed to the script when not empty).
fs::path generate(const std::string& mode) {
  const fs::path script = QEL_TUF_GENERATOR;
  const fs::path base = QEL_TUF_FIXTURES;
  fs::create_directories(base);
  const fs::path dir =
      base / (base::sha256_hex(read_file(script)).substr(0, 16) + (mode.empty() ? "" : "-" + mode));
  if (fresh(dir)) return dir;
  // Test processes run in parallel: one generates, the others wait for it.
  int lock = ::open((base / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock fixtures");
  // Looked at again under the lock, since another process may have finished the directory during
  // the wait.
  if (!fresh(dir)) {
    // Built beside its final place, so that the rename stays within one file system.
    const fs::path temporary = base / ("tmp-" + std::to_string(::getpid()));
    fs::remove_all(temporary);
    std::vector<std::string> argv = {"node", script.string(), temporary.string()};
    if (!mode.empty()) argv.push_back(mode);
    Run r = run(argv);
    if (r.status != 0) {
      ::close(lock);
      // A generator that died without a word (a signal, a full disk that swallowed
      // its stderr) is still told apart from one that refused.
      throw std::runtime_error("repository generator failed with status " + std::to_string(r.status) +
                               " (run scripts/setup.sh for its npm packages): " + r.err +
                               (r.out.empty() ? "" : "; output: " + r.out));
    }
    // The stamp is written only after the generator succeeded and before the rename, so the
    // directory appears under its final name already stamped.
    write_file(temporary / ".complete", std::to_string(now_seconds()));
    // A rename cannot replace a directory that has files in it, so the stale one goes first.
    fs::remove_all(dir);
    fs::rename(temporary, dir);
  }
  ::close(lock);
  return dir;
}

}  // namespace

fs::path scenario(std::string_view name) {
  static std::once_flag once;
  static fs::path dir;
  // If `generate` throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] { dir = generate(""); });
  fs::path p = dir / name;
  if (!fs::is_directory(p)) throw std::runtime_error("no scenario " + std::string(name));
  return p;
}

fs::path bench_scenario() {
  static const fs::path dir = generate("bench") / "bench";
  return dir;
}

fs::path bench_packages_scenario() {
  static const fs::path dir = generate("bench-packages") / "bench-packages";
  return dir;
}

fs::path bench_open_scenario(std::size_t targets) {
  static const fs::path dir = generate("bench-open");
  // One generator run serves every size: 4000 selects "open-4000" in the shared directory.
  fs::path p = dir / ("open-" + std::to_string(targets));
  if (!fs::is_directory(p)) throw std::runtime_error("no open scenario of " + std::to_string(targets) + " targets");
  return p;
}

void sign_repository(const fs::path& files, const fs::path& out) {
  Run r = run({"node", QEL_TUF_GENERATOR, out.string(), "sign", files.string()});
  if (r.status != 0) throw std::runtime_error("repository signing failed: " + r.err);
}

void demo_repository(const fs::path& out) {
  Run r = run({"node", QEL_TUF_GENERATOR, out.string(), "demo"});
  if (r.status != 0) throw std::runtime_error("demo repository failed: " + r.err);
}

}  // namespace qel::distribution::testing
