// The page-to-native bridge of one webview.
//
// The page calls `window.webkit.messageHandlers.qel.postMessage({cmd, args})`; the
// promise resolves with {"ok": result} or {"error": rejection}, the rejection being
// a command error object or a plain text of the shell's. Only a page of the embedded
// origin is answered by the dispatcher; any other gets "IPC call from a foreign
// origin refused".
//
// A progress argument {"__qelChannel": id} becomes a sink through `open_channel`:
// each payload is delivered to the page as `window.__qelChannel(id, index, payload)`
// with indexes from 0, and nothing is delivered after the call's answer.
//
// Answers and payloads may be produced on any thread; both hop to the main thread,
// in the order they were produced, where every WebKit call is made.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace qel::desktop {
struct Invoke;
}

namespace qel::desktop::gtk {

// Hands a decoded call to the dispatcher; false when no command has this name.
using DispatchFunction = std::function<bool(Invoke&)>;

// Registers the handler "qel" on the view's content manager. `dispatch` must outlive
// the view.
void install_bridge(WebKitWebView* view, const DispatchFunction* dispatch);

// How many calls the bridge received and how many it answered, as one text for the
// automation trace.
std::string bridge_state();

}  // namespace qel::desktop::gtk
