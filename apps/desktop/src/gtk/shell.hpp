// The desktop application shell around the dispatcher: the single-instance guard
// (GtkApplication over the session bus), the main window "main" with its webview,
// the embedded-asset scheme, the bridge, window-geometry persistence, the setup step
// and every exit path.
//
// `run_shell` is called once by the process entry, on the main thread, after the
// paths, logging, the command-line activations and the built-in context are ready.
// It returns only when the event loop has ended (or, in a second launch, when the
// hand-over to the running instance is done); the caller then flushes logging and
// ends the process with the returned status. A failed setup step ends the process
// from inside with status 101.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "context.hpp"
#include "qel/core/base/paths.hpp"

namespace qel::desktop {
class SharedState;
class ShellHost;
}

namespace qel::desktop::gtk {

struct ShellOptions {
  core::AppPaths paths;
  std::shared_ptr<SharedState> state;  // the lifecycle and the inbox already made
  const BuiltinContext* context = nullptr;
  bool automation = false;
  // Writes the queued log lines and stops the writer; called before the process ends
  // from inside the loop.
  std::function<void()> end_logging;
};

// The window effects the shell's commands ask for, carried out on the program's one
// main window.
std::shared_ptr<ShellHost> shell_host();

int run_shell(ShellOptions options, int argc, char** argv);

}  // namespace qel::desktop::gtk
