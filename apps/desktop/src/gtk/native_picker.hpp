// The desktop's own file and folder chooser (GtkFileChooserNative) as a
// `ChooserSpec` describes it: its title, its action (open one file or select one
// folder) and its one filter, if any (for a trusted root, "JSON root metadata" on the
// extension "json").
//
// `choose_path` is called from a command's task, never from the main thread: it posts
// the chooser to the main thread's event loop, where `parent` is asked for the
// window the chooser is made a child of (none when it gives null), and waits on the
// chooser's one-shot channel without blocking any other thread. Each call has its own
// chooser and channel, so several may be open at once. Called on the main thread, it
// would wait on itself: the channel is closed at once instead.
//
// Where the native chooser would go through the desktop portal (in a sandbox, or with
// GTK_USE_PORTAL=1), the portal is first asked, from the task, whether it has a file
// chooser; when it has none (or does not answer), the toolkit's own chooser dialog is
// shown in its place, with the same title, action and filter, and a warning logged.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "qel/desktop/path_picker.hpp"

namespace qel::desktop::gtk {

platform::ChooserAnswer choose_path(const platform::ChooserSpec& spec, std::function<GtkWindow*()> parent);

}  // namespace qel::desktop::gtk
