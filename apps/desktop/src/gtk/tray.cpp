#include "tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <array>
#include <expected>
#include <string>

#include "qel/core/base/logging.hpp"

namespace qel::desktop::gtk {
namespace {

constexpr std::string_view tray_id = "qel-launcher";
constexpr std::string_view tray_title = "QEL Launcher";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
// The library's soname, and the older name of the same interface.
constexpr std::array<const char*, 2> indicator_libraries{"libayatana-appindicator3.so.1",
                                                         "libappindicator3.so.1"};

struct TrayItem {
  std::string_view id;
  std::string_view text;
  std::string_view link;  // routed when set
};

constexpr std::array<TrayItem, 6> tray_items{{
    {"launcher-show", "Show QEL Launcher", {}},
    {"launcher-projects", "Projects", "qel://projects"},
    {"launcher-engine", "Engine", "qel://engine"},
    {"launcher-downloads", "Downloads", "qel://downloads"},
    {"launcher-maintenance", "Maintenance", "qel://maintenance"},
    {"launcher-quit", "Quit Launcher", {}},
}};

// The part of the indicator interface used here, with its ABI values.
struct Indicator;
constexpr int category_application_status = 0;
constexpr int status_active = 1;
struct IndicatorLibrary {
  Indicator* (*create)(const gchar* id, const gchar* icon_name, int category) = nullptr;
  void (*set_status)(Indicator*, int status) = nullptr;
  void (*set_menu)(Indicator*, GtkMenu*) = nullptr;
  void (*set_title)(Indicator*, const gchar*) = nullptr;
};

struct Tray {
  TrayActions actions;
  GtkWidget* menu = nullptr;
  Indicator* indicator = nullptr;
};

template <class F>
bool resolve(void* library, const char* name, F& into) {
  into = reinterpret_cast<F>(dlsym(library, name));
  return into != nullptr;
}

std::expected<IndicatorLibrary, std::string> load_indicator_library() {
  std::string errors;
  for (const char* name : indicator_libraries) {
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* error = dlerror();
      errors += (errors.empty() ? "" : "; ") + std::string(error ? error : name);
      continue;
    }
    IndicatorLibrary api;
    if (resolve(library, "app_indicator_new", api.create) &&
        resolve(library, "app_indicator_set_status", api.set_status) &&
        resolve(library, "app_indicator_set_menu", api.set_menu) &&
        resolve(library, "app_indicator_set_title", api.set_title))
      return api;  // stays loaded for the whole run
    errors += (errors.empty() ? "" : "; ") + std::string(name) + " lacks the indicator interface";
    dlclose(library);
  }
  return std::unexpected(errors);
}

// Whether anything on the session bus would show a StatusNotifier item.
std::expected<void, std::string> watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected("no session bus: " + text);
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected("cannot ask the session bus for a StatusNotifier watcher: " + text);
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return std::unexpected(std::string("no StatusNotifier watcher on the session bus"));
  return {};
}

void on_item(GtkMenuItem* item, gpointer data) {
  const auto& tray = *static_cast<const Tray*>(data);
  const auto* chosen = static_cast<const TrayItem*>(g_object_get_data(G_OBJECT(item), "qel-tray-item"));
  if (!chosen) return;
  if (!chosen->link.empty())
    tray.actions.route(chosen->link);
  else if (chosen->id == "launcher-show")
    tray.actions.show_main();
  else if (chosen->id == "launcher-quit")
    tray.actions.request_exit();
}

std::expected<void, std::string> build(Tray& tray) {
  tray.menu = gtk_menu_new();
  g_object_ref_sink(tray.menu);
  for (const TrayItem& item : tray_items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(std::string(item.text).c_str());
    g_object_set_data(G_OBJECT(widget), "qel-tray-item", const_cast<TrayItem*>(&item));
    g_signal_connect(widget, "activate", G_CALLBACK(on_item), &tray);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), widget);
    gtk_widget_show(widget);
  }
  auto api = load_indicator_library();
  if (!api) return std::unexpected(std::move(api.error()));
  if (auto watched = watcher_present(); !watched) return watched;
  // No icon of the application's own is configured, so the item carries no image.
  tray.indicator = api->create(std::string(tray_id).c_str(), "", category_application_status);
  if (!tray.indicator) return std::unexpected(std::string("the indicator could not be made"));
  api->set_title(tray.indicator, std::string(tray_title).c_str());
  api->set_menu(tray.indicator, GTK_MENU(tray.menu));
  api->set_status(tray.indicator, status_active);
  return {};
}

}  // namespace

void setup_tray(const lifecycle::Lifecycle& lifecycle, TrayActions actions) {
  // Kept for the whole run: the indicator and its menu call back into it.
  auto* tray = new Tray{std::move(actions)};
  if (auto built = build(*tray); !built) {
    core::logging::logger(log_target)
        ->warn("system tray unavailable; normal window lifecycle retained error={}", built.error());
    return;
  }
  lifecycle.mark_tray_ready();
}

}  // namespace qel::desktop::gtk
