#include "shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "automation_trace.hpp"
#include "bridge.hpp"
#include "color_scheme.hpp"
#include "command_lists.hpp"
#include "link_registration.hpp"
#include "main_thread.hpp"
#include "native_picker.hpp"
#include "notifications.hpp"
#include "page_font.hpp"
#include "qel/base/fs.hpp"
#include "qel/core/app/application.hpp"
#include "qel/core/base/logging.hpp"
#include "qel/core/base/performance.hpp"
#include "qel/desktop/command_error.hpp"
#include "qel/desktop/dispatcher.hpp"
#include "qel/desktop/shared_state.hpp"
#include "qel/base/thread.hpp"
#include "tray.hpp"
#include "window_state.hpp"

namespace qel::desktop::gtk {
namespace {

// Geometry is written this long after the last move or resize, and at exit.
constexpr guint state_save_delay_ms = 1000;

// How far the first page's script hold has come (see hold_script): waiting for the
// style sheet to be answered, then for a frame drawn with it, then for the release
// that the drawn frame has set, and released, after which no script is held.
enum class FirstFrame { AwaitingSheet, AwaitingFrame, FrameDrawn, Released };

// The first page's script while it waits: our reference to its request, and its asset.
struct HeldScript {
  WebKitURISchemeRequest* request;
  const ServedAsset* asset;
};

struct Shell {
  ShellOptions options;
  int exit_status = 0;
  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;
  GtkWindow* main = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Dispatcher> dispatcher;
  DispatchFunction dispatch;
  bool ready = false;
  // The automation session that has the main window's view, while it lives.
  WebKitAutomationSession* automation_holder = nullptr;
  std::filesystem::path state_file;
  WindowStates states;
  WindowState current;
  guint save_source = 0;
  guint logout_inhibit = 0;  // the session's cookie while operations run
  std::unique_ptr<platform::ColorSchemeWatch> color_scheme;
  // Whether the page's preferred font is installed, looked up on `font_finder`
  // (page_font.hpp); the views' sans-serif family follows from it.
  bool preferred_font = false;
  std::optional<std::thread> font_finder;
  // Writes the link handler's desktop entry and default (register_link_handler).
  std::optional<std::thread> link_registrar;
  // The first page's script, held until the view has drawn the first frame (see
  // hold_script), and the timer of its release.
  FirstFrame first_frame = FirstFrame::AwaitingSheet;
  std::optional<HeldScript> held_script;
  guint held_script_limit = 0;
  // The application object's opening, begun once this process is known to be the
  // first instance; the setup step waits for it. `opener_failure` holds why the
  // opening thread could not start.
  std::optional<std::expected<core::Application, core::AppError>> opened;
  std::optional<std::thread> opener;
  std::string opener_failure;
  // When the view's web processes ended abnormally lately (monotonic microseconds),
  // and whether the page was given up for the native message (see on_web_process_ended).
  std::deque<gint64> web_process_ends;
  bool page_given_up = false;
};

auto log() { return core::logging::logger(log_target); }

// What the desktop shows beside a logout it holds off.
constexpr std::string_view logout_inhibit_reason =
    "QEL Launcher operations are still running. Wait for them to finish or cancel a cancellable download.";

[[noreturn]] void end_process(Shell& shell, int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (shell.options.end_logging) shell.options.end_logging();
  // Abandoned task commands may still run on worker threads; static destructors must
  // not run under them.
  _exit(status);
}

// ---- window geometry ----

void save_geometry(Shell& shell) {
  if (shell.save_source) {
    g_source_remove(shell.save_source);
    shell.save_source = 0;
  }
  if (!shell.main) return;
  shell.states[std::string(main_window.label)] = shell.current;
  if (auto saved = save_window_states(shell.state_file, shell.states); !saved)
    log()->warn("window state not saved error={}", saved.error().display());
}

// Runs `action` once, `ms` from now, with the timer's id in `shell.*source` until then.
template <guint Shell::*source, void (*action)(Shell&)>
void run_once_in(Shell& shell, guint ms) {
  shell.*source = g_timeout_add(
      ms,
      [](gpointer data) -> gboolean {
        auto& s = *static_cast<Shell*>(data);
        s.*source = 0;
        action(s);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

void schedule_geometry_save(Shell& shell) {
  if (shell.save_source) return;
  run_once_in<&Shell::save_source, save_geometry>(shell, state_save_delay_ms);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // A maximized or fullscreen window keeps the size it will return to.
  if (!shell.current.maximized && !shell.current.fullscreen) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    shell.current.width = static_cast<std::uint32_t>(width);
    shell.current.height = static_cast<std::uint32_t>(height);
    shell.current.x = x;
    shell.current.y = y;
    schedule_geometry_save(shell);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.current.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  shell.current.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  schedule_geometry_save(shell);
  return FALSE;
}

// ---- main window and exit ----

void show_main(Shell& shell) {
  if (!shell.main) return;
  gtk_window_deiconify(shell.main);
  gtk_widget_show(GTK_WIDGET(shell.main));
  gtk_window_present(shell.main);
}

// An exit request from any source: granted only while no activity runs; a refused
// one brings the window back so that the user sees why.
void request_exit(Shell& shell) {
  if (shell.options.state->lifecycle().request_exit()) {
    save_geometry(shell);
    g_application_quit(G_APPLICATION(shell.app));
  } else {
    show_main(shell);
  }
}

// Hides the window when the tray is there to bring it back and the user asked for
// that; every other close is an exit request.
void close_main(Shell& shell) {
  const auto status = shell.options.state->lifecycle().snapshot();
  if (shell.main && status && status->tray_ready && status->close_to_tray) {
    gtk_widget_hide(GTK_WIDGET(shell.main));
    return;
  }
  request_exit(shell);
}

Shell& the_shell() {
  static Shell shell;  // lives until the process ends
  return shell;
}

// The window effects of the shell's commands.
class GtkHost final : public ShellHost {
 public:
  std::expected<void, HideError> hide_main() override {
    Shell& shell = the_shell();
    if (!shell.main) return std::unexpected(HideError{HideError::Kind::NoWindow, {}});
    gtk_widget_hide(GTK_WIDGET(shell.main));
    return {};
  }

  void exit(int status) override {
    the_shell().exit_status = status;
    // After the current call has been answered.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
          Shell& shell = the_shell();
          save_geometry(shell);
          g_application_quit(G_APPLICATION(shell.app));
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  }

  void show_notification(std::string_view title, std::string_view body, NotificationAnswered answered) override {
    gtk::show_notification(title, body, std::move(answered));
  }

  platform::ChooserAnswer choose(const platform::ChooserSpec& spec) override {
    return choose_path(spec, [] { return the_shell().main; });
  }

  void inhibit_logout(bool inhibit) override {
    run_on_main([inhibit] {
      Shell& shell = the_shell();
      if (!shell.app) return;
      if (inhibit && !shell.logout_inhibit) {
        // A session that refuses leaves the cookie 0: nothing to release later.
        shell.logout_inhibit = gtk_application_inhibit(shell.app, shell.main, GTK_APPLICATION_INHIBIT_LOGOUT,
                                                       std::string(logout_inhibit_reason).c_str());
      } else if (!inhibit && shell.logout_inhibit) {
        gtk_application_uninhibit(shell.app, shell.logout_inhibit);
        shell.logout_inhibit = 0;
      }
    });
  }
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  close_main(*static_cast<Shell*>(data));
  return TRUE;  // the window never closes on its own
}

void on_view_close(WebKitWebView*, gpointer data) { close_main(*static_cast<Shell*>(data)); }

// ---- embedded assets and navigation ----

// The trace line naming a request. Finishing a request hands it back to WebKit, which
// may free it at once, its address with it: the line is made before the request is
// finished, and nothing of the request is read after.
std::string traced_request(std::string_view what, const char* uri) {
  return automation_traced() ? std::string(what) + (uri ? uri : "") : std::string();
}

void answer(const Shell& shell, WebKitURISchemeRequest* request, const ServedAsset& asset) {
  const std::string trace =
      traced_request("scheme answered ", webkit_uri_scheme_request_get_uri(request));
  // The context outlives every request: its bytes are lent, not copied.
  GBytes* body = g_bytes_new_static(asset.bytes.data(), asset.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  const std::string media(asset.media_type);
  webkit_uri_scheme_response_set_content_type(response, media.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", shell.options.context->content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", media.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
  if (!trace.empty()) automation_trace(trace);
}

// ---- the first frame before the script ----
//
// The page's document carries the shell's first frame, which needs only the style
// sheet to be drawn. Answered at once, the script arrived in the web process right
// behind the style sheet, and WebKit compiled and ran it (tens of milliseconds for the
// bundle) before it drew anything: the first frame waited for the script. So the
// script of the first page is answered once the view has drawn a frame with the style
// sheet, and the paint has been reported (on_view_drawn). A view that is not on the
// screen draws nothing and gets the script at once; a frame that never comes costs at
// most `held_script_limit_ms`. Every later request is answered at once.

constexpr guint held_script_limit_ms = 250;
constexpr guint frame_interval_ms = 16;

bool is_style_sheet(const ServedAsset& asset) { return asset.media_type.starts_with("text/css"); }
bool is_script(const ServedAsset& asset) { return asset.media_type.starts_with("text/javascript"); }

// The action of the release timer, which has ended when this runs.
void release_held_script(Shell& shell) {
  shell.first_frame = FirstFrame::Released;
  if (!shell.held_script) return;
  const HeldScript held = *shell.held_script;
  shell.held_script.reset();
  if (automation_traced()) automation_trace("script released");
  answer(shell, held.request, *held.asset);
  g_object_unref(held.request);
}

// (Re)sets the time at which the held script goes.
void release_script_in(Shell& shell, guint ms) {
  if (shell.held_script_limit) g_source_remove(shell.held_script_limit);
  run_once_in<&Shell::held_script_limit, release_held_script>(shell, ms);
}

// The script follows the first frame drawn with the style sheet by one frame's
// interval: WebKit reports a paint at the rendering update after it, which a script
// arriving at once could still hold back.
gboolean on_view_drawn(GtkWidget*, cairo_t*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.first_frame != FirstFrame::AwaitingFrame) return FALSE;
  shell.first_frame = FirstFrame::FrameDrawn;
  if (automation_traced()) automation_trace("first frame drawn");
  release_script_in(shell, frame_interval_ms);
  return FALSE;
}

// Whether the script of `request` waits for the first frame; if so it is kept.
bool hold_script(Shell& shell, WebKitURISchemeRequest* request, const ServedAsset& asset) {
  if (shell.first_frame == FirstFrame::Released || shell.held_script || !is_script(asset)) return false;
  if (!shell.view || !gtk_widget_is_drawable(GTK_WIDGET(shell.view))) return false;
  shell.held_script = HeldScript{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), &asset};
  // A frame drawn already has set the time.
  if (shell.first_frame != FirstFrame::FrameDrawn) release_script_in(shell, held_script_limit_ms);
  if (automation_traced()) automation_trace("script held for the first frame");
  return true;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const ServedAsset* asset =
      uri && is_embedded_origin(uri) && path ? shell.options.context->find(*path ? path : "/") : nullptr;
  if (!asset) {
    const std::string trace = traced_request("scheme not found ", uri);
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded asset %s", path ? path : "");
    // From here on `uri` and `path` may point into freed memory.
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    if (!trace.empty()) automation_trace(trace);
    return;
  }
  if (hold_script(shell, request, *asset)) return;
  answer(shell, request, *asset);
  if (is_style_sheet(*asset) && shell.first_frame == FirstFrame::AwaitingSheet)
    shell.first_frame = FirstFrame::AwaitingFrame;
}

// The view stays on the embedded origin: every navigation elsewhere, in any frame,
// and every new window is refused. "about:blank" is inert and is where an
// automation session starts.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && (is_embedded_origin(uri) || std::string_view(uri) == "about:blank")) {
    webkit_policy_decision_use(decision);
  } else {
    log()->warn("navigation away from the embedded interface refused");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// ---- the automation trace of the view's loads ----

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static constexpr const char* names[] = {"started", "redirected", "committed", "finished"};
  const char* uri = webkit_web_view_get_uri(view);
  automation_trace(std::string("load ") + names[event] + " uri=" + (uri ? uri : "") +
                   " loading=" + (webkit_web_view_is_loading(view) ? "yes" : "no"));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer) {
  automation_trace(std::string("load failed uri=") + (uri ? uri : "") + " error=" + error->message);
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  automation_trace("web process terminated reason=" + std::to_string(static_cast<int>(reason)));
}

// ---- a web process that ends ----
//
// The page lives in a web process of its own. One that crashed, was killed or ran
// out of memory leaves the window blank and every click dead while the commands it
// started go on; the page is loaded again in a new web process, as a browser does,
// and takes up from the commands what runs (an install's progress and its cancel
// included). A page that takes its process down each time it loads would be loaded
// for ever: past `page_loads_after_ends` ends within `page_end_window_us`, the window
// shows a native message in its place.

constexpr std::size_t page_loads_after_ends = 3;
constexpr gint64 page_end_window_us = 60 * G_USEC_PER_SEC;

constexpr std::string_view page_lost_message =
    "The Launcher's window stopped working several times in a row and is not loaded again.\n"
    "Operations already running go on; start QEL Launcher again once they have finished.";

// The interface's page, as the window loads it at start. The page comes with the
// navigation instead of through the scheme: a request the new web process sends and
// this process answers costs a round trip between the two, at the time both are
// busiest, before the first frame can be drawn. The style sheet and the script still
// come through the scheme; a reload asks it for the page.
void load_main_page(Shell& shell) {
  webkit_web_view_load_html(shell.view, shell.options.context->main_document.c_str(), main_page_uri().c_str());
}

// The window's content becomes the native message; the view is kept (the bridge and
// an automation session still hold it) but no longer shown.
void give_up_page(Shell& shell) {
  shell.page_given_up = true;
  log()->error("web process ended {} times within {} s; the page is not loaded again",
               shell.web_process_ends.size() + 1, page_end_window_us / G_USEC_PER_SEC);
  if (automation_traced()) automation_trace("page given up");
  if (!shell.main || !shell.view) return;
  GtkWidget* view = GTK_WIDGET(shell.view);
  g_object_ref(view);  // lives on outside the window, for ever
  gtk_container_remove(GTK_CONTAINER(shell.main), view);
  GtkWidget* message = gtk_label_new(std::string(page_lost_message).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_start(message, 48);
  gtk_widget_set_margin_end(message, 48);
  gtk_container_add(GTK_CONTAINER(shell.main), message);
  gtk_widget_show(message);
}

void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // Only this program could end it through the API, and it never does so but to
  // leave the page ended.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || shell.page_given_up) return;
  const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  const gint64 now = g_get_monotonic_time();
  while (!shell.web_process_ends.empty() && now - shell.web_process_ends.front() > page_end_window_us)
    shell.web_process_ends.pop_front();
  if (shell.web_process_ends.size() >= page_loads_after_ends) {
    give_up_page(shell);
    return;
  }
  shell.web_process_ends.push_back(now);
  log()->warn("web process ended reason={}; the page is loaded again", memory ? "memory limit" : "crash");
  // Once the view has told every handler of the end.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& s = *static_cast<Shell*>(data);
        if (!s.page_given_up && s.view) load_main_page(s);
        return G_SOURCE_REMOVE;
      },
      &shell, nullptr);
}

// The end of one probe of the page (see `on_trace_request`).
void on_probe_answered(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  gchar* text = value ? jsc_value_to_string(value) : nullptr;
  automation_trace(std::string("probe ") + static_cast<const char*>(data) + " answered " +
                   (text ? text : error ? error->message : "?"));
  g_free(text);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

// A test whose driver call does not return asks with SIGWINCH where the view stands,
// and whether the page still runs a script, its promise jobs and its timers. Never
// SIGUSR1: the script engine's collector stops the threads it scans with it, and a
// handler of ours in its place leaves the collector, and the main thread behind it,
// waiting for ever.
gboolean on_trace_request(gpointer data) {
  const auto& shell = *static_cast<Shell*>(data);
  if (!shell.view) {
    automation_trace("state no view");
    return G_SOURCE_CONTINUE;
  }
  const char* uri = webkit_web_view_get_uri(shell.view);
  automation_trace(std::string("state loading=") + (webkit_web_view_is_loading(shell.view) ? "yes" : "no") +
                   " progress=" + std::to_string(webkit_web_view_get_estimated_load_progress(shell.view)) +
                   " uri=" + (uri ? uri : "") + " " + bridge_state());
  static const char* const probes[][2] = {
      {"script", "return document.readyState;"},
      {"promise", "await Promise.resolve(); return 'resolved';"},
      {"timer", "return await new Promise(done => setTimeout(() => done('fired'), 10));"},
  };
  for (const auto& probe : probes)
    webkit_web_view_call_async_javascript_function(shell.view, probe[1], -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_probe_answered, const_cast<char*>(probe[0]));
  return G_SOURCE_CONTINUE;
}

void on_interface_font(GtkSettings*, GParamSpec*, gpointer view) {
  webkit_settings_set_sans_serif_font_family(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                             page_font_family(false).c_str());
}

WebKitWebView* make_view(Shell& shell, bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web, "user-content-manager",
                                            content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  if (shell.font_finder) {
    shell.font_finder->join();
    shell.font_finder.reset();
  }
  webkit_settings_set_sans_serif_font_family(webkit_web_view_get_settings(view),
                                             page_font_family(shell.preferred_font).c_str());
  // Without Inter the page follows the interface font while the program runs.
  if (!shell.preferred_font)
    if (GtkSettings* settings = gtk_settings_get_default())
      g_signal_connect_object(settings, "notify::gtk-font-name", G_CALLBACK(on_interface_font), view,
                              G_CONNECT_DEFAULT);
  // The view keeps WebKit's default, composited drawing. Drawn without compositing,
  // a change as small as a key typed into a field of the two-column shell repainted a
  // large part of the window in the web process and copied it again into the window
  // here, tens of milliseconds a key, so a burst of keys fell seconds behind; the
  // first paint was no sooner for it.
  g_signal_connect_after(view, "draw", G_CALLBACK(on_view_drawn), &shell);
  install_bridge(view, &shell.dispatch);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_ended), &shell);
  if (automation_traced()) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  }
  return view;
}

void create_main_window(Shell& shell, WebKitWebView* view) {
  const std::string label(main_window.label);
  shell.current = restored_state(shell.states, label, main_window.width, main_window.height, main_window.min_width,
                                 main_window.min_height);
  auto* window = GTK_WINDOW(gtk_application_window_new(shell.app));
  gtk_window_set_title(window, std::string(main_window.title).c_str());
  GdkGeometry hints{};
  hints.min_width = main_window.min_width;
  hints.min_height = main_window.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(window, static_cast<int>(shell.current.width), static_cast<int>(shell.current.height));
  if (shell.current.x && shell.current.y) gtk_window_move(window, *shell.current.x, *shell.current.y);
  if (shell.current.maximized) gtk_window_maximize(window);
  if (shell.current.fullscreen) gtk_window_fullscreen(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &shell);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &shell);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &shell);
  shell.main = window;
  shell.view = view;
  load_main_page(shell);
  gtk_widget_show_all(GTK_WIDGET(window));
}

// ---- automation (WebKitWebDriver) ----

// The session gets the main window's view, made at start like any other run's; one
// window, one session at a time. A session ends with the page's web process (the
// engine ends it when a page it drives goes), and a session started after it gets
// the view again, with the page loaded afresh in its new process.
WebKitWebView* on_automation_view(WebKitAutomationSession* session, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  automation_trace(std::string("automation view asked for") + (shell.automation_holder ? ", again" : ""));
  if (shell.automation_holder || !shell.view) return nullptr;
  shell.automation_holder = session;
  g_object_weak_ref(
      G_OBJECT(session), [](gpointer data, GObject*) { static_cast<Shell*>(data)->automation_holder = nullptr; },
      &shell);
  return shell.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(product_name).c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

// ---- the application type ----

std::string valid_text(const char* bytes) {
  gchar* valid = g_utf8_make_valid(bytes, -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

// GLib hands a second launch's working directory over as "/" when it cannot be
// determined (the directory was deleted), which would resolve relative arguments
// against the root. Our own second launches therefore send the directory under a key
// of their own, and only when it is known; the running instance reads only that key.
constexpr const char* working_directory_key = "qel-working-directory";

struct QelApplication {
  GtkApplication parent;
};
struct QelApplicationClass {
  GtkApplicationClass parent_class;
};
G_DEFINE_TYPE(QelApplication, qel_application, GTK_TYPE_APPLICATION)

void qel_application_add_platform_data(GApplication* app, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(qel_application_parent_class)->add_platform_data(app, builder);
  if (const auto directory = qel::base::fs::working_directory())
    g_variant_builder_add(builder, "{sv}", working_directory_key, g_variant_new_bytestring(directory->c_str()));
}

void qel_application_class_init(QelApplicationClass* type) {
  G_APPLICATION_CLASS(type)->add_platform_data = qel_application_add_platform_data;
}

void qel_application_init(QelApplication*) {}

std::optional<std::string> handed_over_directory(GApplicationCommandLine* line) {
  GVariant* data = g_application_command_line_get_platform_data(line);
  if (!data) return std::nullopt;
  std::optional<std::string> directory;
  if (GVariant* value = g_variant_lookup_value(data, working_directory_key, G_VARIANT_TYPE_BYTESTRING)) {
    directory = valid_text(g_variant_get_bytestring(value));
    g_variant_unref(value);
  }
  g_variant_unref(data);
  return directory;
}

// ---- link-scheme registration ----

// Makes this program the user's handler of `qel://` links. A home where the files
// cannot be written still starts: the links then reach whatever the desktop had.
void register_link_handler(const core::AppPaths& paths) {
  auto executable = own_executable();
  auto registered = executable ? register_link_scheme(LinkRegistration{
                                     std::string(application_id), std::string(product_name), *executable,
                                     paths.data.parent_path(), paths.config.parent_path()})
                               : std::unexpected(executable.error());
  if (!registered) {
    log()->warn("link scheme registration failed error={}", registered.error().display());
    return;
  }
  // Why links may open something else: said once a start, without the paths.
  if (registered->entry_kept) log()->info("link scheme desktop entry kept: it runs another copy or was edited");
  if (registered->default_kept) log()->info("link scheme default handler kept: another application is chosen");
}

// ---- setup and the event loop's callbacks ----

// Opens the application object on a worker. The database is opened and migrated
// while the window system, the web context and the web process start, instead of
// after them; a second launch has handed over before this and never opens it.
void begin_opening(Shell& shell) {
  auto worker = qel::base::start_thread(
      [&shell, paths = shell.options.paths]() mutable { shell.opened = core::Application::open(std::move(paths)); });
  if (worker)
    shell.opener = std::move(*worker);
  else
    shell.opener_failure = worker.error().display();
}

// Blocks the main thread until the application object is open, so that no command
// is served before it exists.
void setup(Shell& shell) {
  core::performance::Stopwatch started;
  if (!shell.opener) {
    std::fprintf(stderr, "Failed to setup app: %s\n", shell.opener_failure.c_str());
    end_process(shell, 101);
  }
  shell.opener->join();
  auto& app = *shell.opened;
  if (!app) {
    std::fprintf(stderr, "Failed to setup app: %s\n", app.error().display().c_str());
    end_process(shell, 101);
  }
  shell.options.state->set_application(std::make_shared<core::Application>(std::move(*app)));
  setup_tray(shell.options.state->lifecycle(),
             {[&shell] { show_main(shell); },
              [&shell](std::string_view link) {
                const std::string arguments[] = {std::string(link)};
                shell.options.state->inbox().accept(arguments, std::nullopt);
                show_main(shell);
              },
              [&shell] { request_exit(shell); },
              [&shell] {
                // A window hidden to the tray has no way back left but this.
                if (shell.main && !gtk_widget_get_visible(GTK_WIDGET(shell.main))) show_main(shell);
              }},
             shell.options.paths.data.parent_path() / "icons");
  core::performance::emit("desktop setup phase completed",
                          {{"phase", std::string_view("desktop_setup")}, {"elapsed_us", started.elapsed_us()}});
}

// The window begins to load the interface before the setup step waits for the
// application object.
void on_ready(Shell& shell) {
  shell.ready = true;
  create_main_window(shell, make_view(shell, shell.options.automation));
  setup(shell);
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!g_application_command_line_get_is_remote(line)) {
    // The first instance's own arguments were queued by the process entry, as bytes.
    if (!shell.ready) on_ready(shell);
    return 0;
  }
  // A second launch: its arguments after the program name and its working directory,
  // as text.
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(valid_text(argv[i]));
  g_strfreev(argv);
  const std::optional<std::string> cwd = handed_over_directory(line);
  shell.options.state->inbox().accept(args, cwd ? std::optional<std::string_view>(*cwd) : std::nullopt);
  show_main(shell);
  return 0;
}

void on_query_end(GtkApplication*, gpointer data) { request_exit(*static_cast<Shell*>(data)); }

}  // namespace

std::shared_ptr<ShellHost> shell_host() { return std::make_shared<GtkHost>(); }

int run_shell(ShellOptions options, int argc, char** argv) {
  remember_main_thread();
  Shell& shell = the_shell();
  shell.options = std::move(options);
  shell.state_file = shell.options.paths.data.parent_path() / std::string(application_id) / std::string(window_state_file);
  shell.states = load_window_states(shell.state_file);
  // Without a display no window can exist; GTK would end the process on its own.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Error: cannot open the display (DISPLAY=%s)\n", g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "");
    return 1;
  }
  shell.app = GTK_APPLICATION(g_object_new(qel_application_get_type(), "application-id",
                                           std::string(application_id).c_str(), "flags",
                                           G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
  g_object_set(shell.app, "register-session", TRUE, nullptr);
  g_signal_connect(shell.app, "command-line", G_CALLBACK(on_command_line), &shell);
  g_signal_connect(shell.app, "query-end", G_CALLBACK(on_query_end), &shell);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
    std::fprintf(stderr, "Error: single-instance guard: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(shell.app))) {
    // The running instance gets our arguments and working directory; its answer is
    // our status.
    const int status = g_application_run(G_APPLICATION(shell.app), argc, argv);
    g_object_unref(shell.app);
    return status;
  }

  // The first instance only: a second launch has handed over by now.
  begin_opening(shell);
  if (auto finder = qel::base::start_thread([&shell] { shell.preferred_font = preferred_family_installed(); }))
    shell.font_finder = std::move(*finder);
  else
    shell.preferred_font = preferred_family_installed();
  // Writing the entry and the defaults syncs each file to disk, which on a busy disk
  // held the window back by hundreds of milliseconds on a first start; nothing of the
  // start waits for the files, so they are written beside it.
  if (auto registrar = qel::base::start_thread([paths = shell.options.paths] { register_link_handler(paths); }))
    shell.link_registrar = std::move(*registrar);
  else
    register_link_handler(shell.options.paths);
  init_notifications(product_name);
  // The web view's prefers-color-scheme follows GTK's dark preference, which here
  // follows the desktop's; the interface's "system" theme reads that.
  shell.color_scheme = platform::ColorSchemeWatch::start(std::nullopt, [](platform::ColorScheme scheme) {
    run_on_main([scheme] {
      if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-application-prefer-dark-theme",
                     scheme == platform::ColorScheme::PreferDark ? TRUE : FALSE, nullptr);
    });
  });

  shell.dispatcher = std::make_unique<Dispatcher>(shell.options.state,
                                                  std::initializer_list<std::vector<Command>>{program_commands()});
  shell.dispatch = [](Invoke& invoke) { return the_shell().dispatcher->dispatch(invoke); };

  shell.web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(shell.web, std::string(asset_scheme).c_str(), on_scheme_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(asset_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(asset_scheme).c_str());
  if (shell.options.automation) {
    enable_automation_trace();
    g_unix_signal_add(SIGWINCH, on_trace_request, &shell);
    webkit_web_context_set_automation_allowed(shell.web, TRUE);
    g_signal_connect(shell.web, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  g_application_hold(G_APPLICATION(shell.app));  // the automation window comes later
  const int status = g_application_run(G_APPLICATION(shell.app), argc, argv);
  // A loop that ended before the setup step still has the opening to wait for.
  if (shell.opener && shell.opener->joinable()) shell.opener->join();
  if (shell.font_finder) shell.font_finder->join();
  if (shell.link_registrar) shell.link_registrar->join();
  save_geometry(shell);
  return status != 0 ? status : shell.exit_status;
}

}  // namespace qel::desktop::gtk
