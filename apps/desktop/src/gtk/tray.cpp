#include "tray.hpp"

#include <cairo.h>
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <array>
#include <cmath>
#include <expected>
#include <string>

#include "context.hpp"
#include "qel/base/fs.hpp"
#include "qel/core/base/logging.hpp"

namespace qel::desktop::gtk {
namespace {

constexpr std::string_view tray_id = "qel-launcher";
constexpr std::string_view tray_title = "QEL Launcher";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
// The icon's size in pixels, and where below the icon folder it goes: the user's
// icon theme, which every host searches, and which the item names as its own theme
// path for a host that searches only what it is told.
constexpr int icon_size = 64;
constexpr std::string_view icon_folder = "hicolor/64x64/apps";
constexpr mode_t icon_mode = 0644;
constexpr mode_t folder_mode = 0755;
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
  void (*set_icon_full)(Indicator*, const gchar* icon_name, const gchar* description) = nullptr;
  void (*set_icon_theme_path)(Indicator*, const gchar* path) = nullptr;
};

struct Tray {
  lifecycle::Lifecycle lifecycle;
  TrayActions actions;
  GtkWidget* menu = nullptr;
  Indicator* indicator = nullptr;
  bool shown = false;  // a StatusNotifier watcher has the item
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
        resolve(library, "app_indicator_set_title", api.set_title) &&
        resolve(library, "app_indicator_set_icon_full", api.set_icon_full) &&
        resolve(library, "app_indicator_set_icon_theme_path", api.set_icon_theme_path))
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

// The application's icon: a white ring with a tail on a blue rounded square, drawn
// here so that the program carries it without a file of its own.
std::expected<std::string, std::string> draw_icon() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, icon_size, icon_size);
  cairo_t* cr = cairo_create(surface);
  const double size = icon_size, corner = size * 0.2, pi = std::acos(-1.0);
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - corner, corner, corner, -pi / 2, 0);
  cairo_arc(cr, size - corner, size - corner, corner, 0, pi / 2);
  cairo_arc(cr, corner, size - corner, corner, pi / 2, pi);
  cairo_arc(cr, corner, corner, corner, pi, 3 * pi / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.15, 0.39, 0.92);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, size * 0.11);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_arc(cr, size * 0.47, size * 0.47, size * 0.26, 0, 2 * pi);
  cairo_stroke(cr);
  cairo_move_to(cr, size * 0.6, size * 0.6);
  cairo_line_to(cr, size * 0.8, size * 0.8);
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::string png;
  const cairo_status_t written = cairo_surface_write_to_png_stream(
      surface,
      [](void* into, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(written)));
  return png;
}

// Puts the icon into the user's icon theme below `icons` (written only when missing
// or different); the error is the failure's text.
std::expected<void, std::string> install_icon(const std::filesystem::path& icons) {
  auto png = draw_icon();
  if (!png) return std::unexpected("the icon could not be drawn: " + png.error());
  const std::filesystem::path folder = icons / icon_folder;
  const std::filesystem::path file = folder / (std::string(application_id) + ".png");
  if (auto existing = base::fs::read_capped(file, png->size() + 1); existing && *existing == *png) return {};
  if (auto made = base::fs::make_directories(folder, folder_mode); !made)
    return std::unexpected(folder.string() + ": " + made.error().display());
  if (auto stored = base::fs::write_atomic(file, *png, icon_mode); !stored)
    return std::unexpected(file.string() + ": " + stored.error().display());
  return {};
}

// The library's word that a watcher took the item up, or that the watcher went.
// Without one nothing shows the icon: a window hidden to the tray comes back, and
// closing it is an exit request again, until a watcher takes the item.
void on_connection_changed(Indicator*, gboolean connected, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  if (connected && !tray.shown) {
    tray.shown = true;
    tray.lifecycle.mark_tray_ready();
    core::logging::logger(log_target)->info("system tray available");
  } else if (!connected && tray.shown) {
    tray.shown = false;
    tray.lifecycle.mark_tray_gone();
    core::logging::logger(log_target)
        ->warn("system tray unavailable; normal window lifecycle retained error={}",
               "the StatusNotifier watcher left the session bus");
    tray.actions.tray_gone();
  }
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

std::expected<void, std::string> build(Tray& tray, const std::filesystem::path& icons) {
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
  const std::string icon_name(application_id);
  tray.indicator = api->create(std::string(tray_id).c_str(), icon_name.c_str(), category_application_status);
  if (!tray.indicator) return std::unexpected(std::string("the indicator could not be made"));
  if (auto installed = install_icon(icons); installed)
    api->set_icon_theme_path(tray.indicator, icons.c_str());
  else
    core::logging::logger(log_target)->warn("tray icon not installed error={}", installed.error());
  api->set_icon_full(tray.indicator, icon_name.c_str(), std::string(tray_title).c_str());
  api->set_title(tray.indicator, std::string(tray_title).c_str());
  api->set_menu(tray.indicator, GTK_MENU(tray.menu));
  api->set_status(tray.indicator, status_active);
  // Followed for the whole run: a watcher that comes later takes the item up (the
  // library registers it again), one that goes leaves no icon to come back by.
  g_signal_connect(tray.indicator, "connection-changed", G_CALLBACK(on_connection_changed), &tray);
  return watcher_present();
}

}  // namespace

void setup_tray(const lifecycle::Lifecycle& lifecycle, TrayActions actions, const std::filesystem::path& icons) {
  // Kept for the whole run: the indicator and its menu call back into it.
  auto* tray = new Tray{lifecycle, std::move(actions)};
  if (auto built = build(*tray, icons); !built) {
    core::logging::logger(log_target)
        ->warn("system tray unavailable; normal window lifecycle retained error={}", built.error());
    return;
  }
  tray->shown = true;
  lifecycle.mark_tray_ready();
}

}  // namespace qel::desktop::gtk
