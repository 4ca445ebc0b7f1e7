// SharedState: the objects of the shell that every command reaches.
//
// Made once by the process entry and shared by the dispatcher and the shell for the
// whole run. The lifecycle, the activation inbox and the update state exist from the
// start; the application object and the install state only once the setup step has
// opened the application (`set_application`), before which no command is served.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "qel/core/app/application.hpp"
#include "qel/desktop/guarded.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/desktop/activation.hpp"
#include "qel/desktop/lifecycle.hpp"
#include "qel/desktop/shell_host.hpp"
#include "qel/desktop/updater.hpp"

namespace qel::desktop {

// The slot of the one signed engine installation that may run: the cancel switch of
// the running installation, or nothing. Held only to claim, empty or signal it.
struct InstallState {
  Guarded<std::optional<qel::distribution::download::CancelToken>> slot;
};

class SharedState {
 public:
  // `host` (not null) carries the window effects of the shell's commands; `inbox` is the one
  // the process entry filled from the command line.
  SharedState(std::shared_ptr<ShellHost> host, platform::ActivationInbox inbox);

  ShellHost& host() const { return *host_; }
  const lifecycle::Lifecycle& lifecycle() const { return lifecycle_; }
  const platform::ActivationInbox& inbox() const { return inbox_; }
  UpdateState& update() const { return *update_; }

  // Makes the opened application object and a new, empty install state shared.
  void set_application(std::shared_ptr<core::Application> application);
  // Null before the setup step.
  std::shared_ptr<core::Application> application() const { return application_.load(); }
  std::shared_ptr<InstallState> install() const { return install_.load(); }

 private:
  std::shared_ptr<ShellHost> host_;
  std::shared_ptr<UpdateState> update_;
  lifecycle::Lifecycle lifecycle_;
  platform::ActivationInbox inbox_;
  std::atomic<std::shared_ptr<core::Application>> application_;
  std::atomic<std::shared_ptr<InstallState>> install_;
};

}  // namespace qel::desktop
