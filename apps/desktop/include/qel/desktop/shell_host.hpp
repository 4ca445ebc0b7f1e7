// ShellHost: what the shell's commands need of the window system, implemented by the
// GTK program (and by fakes in tests). No method is called with a shell lock held.
// `hide_main` and `exit` are called on the main thread, from inside a main-mode
// command or a shell callback; `show_notification`, `choose` and `pick_path` from the
// tasks of the commands, never from the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "qel/desktop/path_picker.hpp"

namespace qel::desktop {

struct HideError {
  enum class Kind : std::uint8_t {
    NoWindow,  // there is no window labelled "main"
    Failed,    // the window system reported `text`
  };
  Kind kind = Kind::NoWindow;
  std::string text;
};

// How a notification ended: shown, or the notification service's failure text.
using NotificationAnswered = std::function<void(std::expected<void, std::string>)>;

class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // Hides the window labelled "main".
  virtual std::expected<void, HideError> hide_main() = 0;
  // Asks the event loop to end the process with `status` once the current call has
  // been answered (the host posts it; it must not end the loop inside this call).
  virtual void exit(int status) = 0;
  // Shows a desktop notification with only a title and a body, without waiting for
  // the notification service: `answered` is called once, later and on whichever
  // thread the host chooses, with the outcome (the error is the service's failure
  // text). A host that never gets an answer calls it with a timeout's error.
  virtual void show_notification(std::string_view title, std::string_view body,
                                 NotificationAnswered answered) = 0;
  // Holds off the desktop session's logout (true) while operations run, or lets it go
  // again (false); calls alternate, true first. Called from the thread that began the
  // first or ended the last activity, with no shell lock held: the host posts the
  // effect to its own thread. A host without a session does nothing.
  virtual void inhibit_logout(bool) {}
  // Shows the desktop's chooser described by `spec` over the main window and waits
  // for its answer. A host without choosers answers with a closed channel.
  virtual platform::ChooserAnswer choose(const platform::ChooserSpec&) {
    return std::unexpected(std::string(platform::closed_channel_message));
  }
  // The chooser of one kind of path the interface asks for.
  virtual platform::ChooserAnswer pick_path(platform::PickKind kind) {
    return choose(platform::chooser_spec(kind));
  }
};

}  // namespace qel::desktop
