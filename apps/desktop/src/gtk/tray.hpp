// The tray icon: identifier "qel-launcher", title "QEL Launcher" and a menu of six
// items (show the window, four pages, quit), on the desktop's StatusNotifier facility.
//
// The indicator library is loaded at run time, so the program runs where it is not
// installed. The tray counts as built only when the library loads, the indicator can
// be made and a StatusNotifier watcher owns its name on the session bus: without a
// watcher nothing would ever show the icon, and the window must then keep the normal
// lifecycle. `setup_tray` is called once, on the main thread, during the setup step;
// it either marks the lifecycle's tray ready and keeps the icon for the whole run, or
// logs the warning "system tray unavailable; normal window lifecycle retained" with
// the reason and leaves the tray off. The menu's actions run on the main thread.
// The facility reports no click on the icon itself (a panel opens the menu on a
// click), so the icon has no handler of its own; every action is in the menu.
#pragma once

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
};

void setup_tray(const lifecycle::Lifecycle& lifecycle, TrayActions actions);

}  // namespace qel::desktop::gtk
