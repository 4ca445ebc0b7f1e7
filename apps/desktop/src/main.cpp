// The process entry of QEL Launcher: paths, directories, logging, the command-line
// activations and the built-in context, then the desktop shell and its event loop.
//
// Exit statuses: 0 after a granted exit and for a second launch that handed over to
// the running instance; 1 when the paths, the directories, logging or the shell
// cannot be set up; 101 when the built-in context or the setup step fails.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtk/context.hpp"
#include "gtk/shell.hpp"
#include "qel/base/fs.hpp"
#include "qel/core/base/descriptor_limit.hpp"
#include "qel/core/base/logging.hpp"
#include "qel/core/base/paths.hpp"
#include "qel/core/base/performance.hpp"
#include "qel/desktop/activation.hpp"
#include "qel/desktop/shared_state.hpp"

namespace {

using qel::core::AppError;

// The error kind and its details.
std::string diagnostic(const AppError& error) {
  return "AppError::" + std::string(error.name()) + ": " + error.display();
}

[[noreturn]] void fail_before_shell(const std::string& rendering) {
  std::fprintf(stderr, "Error: %s\n", rendering.c_str());
  std::fflush(stderr);
  _exit(1);
}

std::optional<std::string> working_directory() {
  auto directory = qel::base::fs::working_directory();
  if (!directory) return std::nullopt;
  return std::move(*directory).native();
}

}  // namespace

int main(int argc, char** argv) {
  namespace core = qel::core;
  namespace gtk = qel::desktop::gtk;
  const core::performance::Stopwatch started;
  // The page's process paints its tiles on the processor, not through GL: where GL
  // is the system's software renderer (no GPU driver, as on a test machine), WebKit's
  // GL painting threads crash that process now and then, and the window goes blank.
  // The window is still composited, so a change repaints only what changed. On that
  // software renderer, the compositor draws each frame in its own thread: the
  // renderer's helper threads cost more in waking than they save on the small part
  // of the window a key changes (a burst of keys was painted about 1.6 times slower
  // with them), and a GPU driver ignores the setting. Both set before any thread
  // starts, and never over a value the user set.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  setenv("LP_NUM_THREADS", "0", 0);
  core::raise_descriptor_limit();

  auto paths = core::AppPaths::resolve();
  if (!paths) fail_before_shell(diagnostic(paths.error()));
  if (auto prepared = paths->prepare(); !prepared) fail_before_shell(diagnostic(prepared.error()));
  auto logging = core::logging::init_logging(*paths);
  if (!logging) fail_before_shell("LoggingError: " + logging.error().display());
  std::optional<core::logging::LogGuard> log(std::move(*logging));
  core::performance::emit("native startup phase completed",
                          {{"phase", std::string_view("native_bootstrap")}, {"elapsed_us", started.elapsed_us()}});

  bool automation = false;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    if (arguments.back() == gtk::automation_flag) automation = true;
  }
  // Without a working directory, relative arguments are ignored.
  qel::desktop::platform::ActivationInbox inbox;
  const auto cwd = working_directory();
  inbox.accept(arguments, cwd ? std::optional<std::string_view>(*cwd) : std::nullopt);
  auto state = std::make_shared<qel::desktop::SharedState>(gtk::shell_host(), inbox);

  auto context = gtk::prepare_context_on_large_stack();
  if (!context) {
    if (context.error().no_thread)
      std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    else
      std::fprintf(stderr, "the built-in context failed during creation: %s\n", context.error().detail.c_str());
    std::fflush(stderr);
    log.reset();
    _exit(101);
  }

  gtk::ShellOptions options;
  options.paths = std::move(*paths);
  options.state = state;
  options.context = &*context;
  options.automation = automation;
  options.end_logging = [&log] { log.reset(); };
  const int status = gtk::run_shell(std::move(options), argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  log.reset();
  _exit(status);
}
