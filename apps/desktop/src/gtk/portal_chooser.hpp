// Whether the desktop portal on the session bus can show a file chooser.
//
// GTK's native chooser, where it goes through the portal (in a sandbox, or with
// GTK_USE_PORTAL=1), asks the portal's FileChooser interface, and a portal without a
// file-chooser backend has no such interface: the chooser then answers at once as
// if cancelled. `file_chooser_refusal` asks first, by reading the interface's
// "version" property on a connection of its own, and says why the portal cannot
// show one (no session bus, no portal, no such interface, no answer within
// `timeout_ms`), or nothing when it can. It blocks for at most the timeout; any
// thread may call it. libdbus, no GTK, so tests drive it against a portal of their own.
#pragma once

#include <optional>
#include <string>

namespace qel::desktop::gtk {

std::optional<std::string> file_chooser_refusal(int timeout_ms);

}  // namespace qel::desktop::gtk
