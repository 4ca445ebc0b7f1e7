#include "native_picker.hpp"

#include <memory>
#include <optional>
#include <string>

#include "main_thread.hpp"
#include "portal_chooser.hpp"
#include "qel/core/base/logging.hpp"
#include "qel/desktop/command_error.hpp"

namespace qel::desktop::gtk {
namespace {

constexpr std::string_view not_local_message = "the selected location is not a local path";

// A portal that does not answer within this long is taken to have no chooser.
constexpr int portal_probe_ms = 5000;

using Sender = std::promise<platform::ChooserAnswer>;

struct OpenChooser {
  std::shared_ptr<Sender> sender;
};

platform::ChooserAnswer answer_of(GtkFileChooser* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::string>();
  GFile* file = gtk_file_chooser_get_file(chooser);
  char* path = file ? g_file_get_path(file) : nullptr;
  if (file) g_object_unref(file);
  if (!path) return std::unexpected(std::string(not_local_message));
  std::string bytes(path);  // as the desktop gave it: no normalisation, no re-encoding
  g_free(path);
  return std::optional<std::string>(std::move(bytes));
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& open = *static_cast<OpenChooser*>(data);
  if (!open.sender) return;  // answered already
  open.sender->set_value(answer_of(GTK_FILE_CHOOSER(dialog), response));
  open.sender.reset();
  g_object_unref(dialog);  // the reference taken when it was made
}

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& open = *static_cast<OpenChooser*>(data);
  if (!open.sender) return;  // answered already
  open.sender->set_value(answer_of(GTK_FILE_CHOOSER(dialog), response));
  open.sender.reset();
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Whether the native chooser goes through the desktop portal: GTK's own rule (in a
// sandbox, or with GTK_USE_PORTAL=1), which it keeps to itself.
bool portal_wanted() {
  const char* use = g_getenv("GTK_USE_PORTAL");
  return (use != nullptr && use[0] == '1') || g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS);
}

void configure(GtkFileChooser* chooser, const platform::ChooserSpec& spec) {
  if (!spec.filter_name.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, std::string(spec.filter_name).c_str());
    gtk_file_filter_add_pattern(filter, ("*." + std::string(spec.filter_extension)).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

GtkFileChooserAction action_of(const platform::ChooserSpec& spec) {
  return spec.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
}

// The toolkit's own chooser, in this process, for when the portal cannot show one.
void show_dialog(const platform::ChooserSpec& spec, GtkWindow* parent, std::shared_ptr<Sender> sender) {
  const std::string title(spec.title);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action_of(spec), "_Cancel",
                                                  GTK_RESPONSE_CANCEL, spec.folder ? "_Select" : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  configure(GTK_FILE_CHOOSER(dialog), spec);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response), new OpenChooser{std::move(sender)},
                        [](gpointer data, GClosure*) { delete static_cast<OpenChooser*>(data); },
                        GConnectFlags(0));
  gtk_widget_show(dialog);
}

void show_chooser(const platform::ChooserSpec& spec, GtkWindow* parent, std::shared_ptr<Sender> sender) {
  const std::string title(spec.title);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent, action_of(spec), nullptr, nullptr);
  configure(GTK_FILE_CHOOSER(chooser), spec);
  // The sender lives as long as the connection: a chooser gone without a response
  // drops it, which closes the channel.
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_response), new OpenChooser{std::move(sender)},
                        [](gpointer data, GClosure*) { delete static_cast<OpenChooser*>(data); },
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

platform::ChooserAnswer choose_path(const platform::ChooserSpec& spec, std::function<GtkWindow*()> parent) {
  platform::PickChannel channel;
  auto sender = std::make_shared<Sender>(channel.take_sender());
  if (on_main_thread()) {
    sender.reset();
    return channel.receive();
  }
  // Asked here, on the command's task, so that a slow portal holds up no window.
  std::optional<std::string> refusal;
  if (portal_wanted()) refusal = file_chooser_refusal(portal_probe_ms);
  if (refusal)
    core::logging::logger(log_target)
        ->warn("file chooser portal unavailable; the toolkit's own chooser is shown error={}", *refusal);
  run_on_main([spec, parent = std::move(parent), sender = std::move(sender), own = refusal.has_value()]() mutable {
    (own ? show_dialog : show_chooser)(spec, parent ? parent() : nullptr, std::move(sender));
  });
  return channel.receive();
}

}  // namespace qel::desktop::gtk
