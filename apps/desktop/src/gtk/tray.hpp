// The tray icon: identifier "qel-launcher", title "QEL Launcher", the application's
// icon (by its name, drawn and put into the user's icon theme below `icons`, which the
// item also names as its theme path) and a menu of six items (show the window, four
// pages, quit), on the desktop's StatusNotifier facility.
//
// The indicator library is loaded at run time, so the program runs where it is not
// installed. The tray is ready only while a StatusNotifier watcher (what a panel
// runs) has the item: without one nothing would ever show the icon, and the window
// must keep the normal lifecycle. `setup_tray` is called once, on the main thread,
// during the setup step; it makes the icon when the library loads and keeps it for
// the whole run, and marks the lifecycle's tray ready when a watcher owns its name on
// the session bus; otherwise it logs the warning "system tray unavailable; normal
// window lifecycle retained" with the reason. The watcher is followed from then on:
// one that comes later makes the tray ready; one that goes logs the same warning,
// makes the tray not ready and calls `tray_gone`, so that a hidden window comes back.
// The menu's actions run on the main thread.
// The facility reports no click on the icon itself (a panel opens the menu on a
// click), so the icon has no handler of its own; every action is in the menu.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "qel/desktop/lifecycle.hpp"

namespace qel::desktop::gtk {

struct TrayActions {
  std::function<void()> show_main;
  // Queues a link in the activation inbox and shows the window.
  std::function<void(std::string_view link)> route;
  // An exit request: granted, the program ends; refused, the window is shown.
  std::function<void()> request_exit;
  // The watcher went: nothing shows the icon any more.
  std::function<void()> tray_gone;
};

void setup_tray(const lifecycle::Lifecycle& lifecycle, TrayActions actions,
                const std::filesystem::path& icons);

}  // namespace qel::desktop::gtk
