// The peer of the desktop benchmark: the least a WebKitGTK program does to show a
// page and answer a script message, for WebKitWebDriver (started with --automation,
// like qel-launcher). One window with one view showing a static page; the message
// handler "qel" answers every call at once with {"ok":null}. The page's one text
// field takes the benchmark's burst of keys.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

const char* page =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Peer</title></head>"
    "<body><div id=\"root\"><h1>QEL Launcher</h1><p>Peer page.</p>"
    "<label>Repository <input id=\"field\" type=\"text\"></label></div></body></html>";

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(message), "{\"ok\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<GtkApplication*>(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qel", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::qel", G_CALLBACK(on_message), nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "is-controlled-by-automation", TRUE, nullptr));
  g_object_unref(content);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, page, "http://peer.invalid/");
  gtk_widget_show_all(window);
  return view;
}

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer app) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "QEL Launcher");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), app);
}

void on_activate(GApplication* app, gpointer) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation), app);
  g_application_hold(app);
}

}  // namespace

int main(int, char**) {
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  // The driver's own arguments (--automation) are not for GApplication.
  char name[] = "webview_peer";
  char* argv[] = {name, nullptr};
  return g_application_run(G_APPLICATION(app), 1, argv);
}
