#include "native_picker.hpp"

#include <memory>
#include <string>

#include "main_thread.hpp"

namespace qel::desktop::gtk {
namespace {

constexpr std::string_view not_local_message = "the selected location is not a local path";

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

void show_chooser(const platform::ChooserSpec& spec, GtkWindow* parent, std::shared_ptr<Sender> sender) {
  const std::string title(spec.title);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, spec.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  if (!spec.filter_name.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, std::string(spec.filter_name).c_str());
    gtk_file_filter_add_pattern(filter, ("*." + std::string(spec.filter_extension)).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
  }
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
  run_on_main([spec, parent = std::move(parent), sender = std::move(sender)]() mutable {
    show_chooser(spec, parent ? parent() : nullptr, std::move(sender));
  });
  return channel.receive();
}

}  // namespace qel::desktop::gtk
