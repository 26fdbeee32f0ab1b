/*
 * Shows a GTK file chooser without blocking and passes its result to a one-shot reply. The reply
 * is moved to the heap and attached to the dialog, whose response handler sends the outcome and
 * then destroys the dialog. That destruction frees the reply, and if nothing was sent by then, its
 * destructor reports an empty answer to the receiver.
 */
#include "platform/file_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "platform/main_thread.hpp"

namespace velnor::platform {

namespace {

void free_reply(gpointer data) { delete static_cast<FileDialogReply*>(data); }

constexpr const char* kReplyKey = "velnor-file-dialog-reply";

void on_response(GtkDialog* dialog, gint response, gpointer) {
  auto* reply = static_cast<FileDialogReply*>(g_object_get_data(G_OBJECT(dialog), kReplyKey));
  // Starts as Cancelled, so a response other than accept, such as closing the window, needs no
  // branch of its own.
  FileDialogOutcome outcome;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    // The path is null for a file with no local path, such as some remote locations; that is
    // reported as NotLocal.
    char* path = file != nullptr ? g_file_get_path(file) : nullptr;
    if (path != nullptr) {
      outcome.kind = FileDialogOutcome::Kind::Chosen;
      outcome.path = path;
    } else {
      outcome.kind = FileDialogOutcome::Kind::NotLocal;
    }
    g_free(path);
    if (file != nullptr) g_object_unref(file);
  }
  // Sending empties the reply, so its deletion during the destroy below does not call the receiver
  // a second time.
  if (reply != nullptr) reply->send(std::move(outcome));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void show_file_dialog(const FileDialogRequest& request, FileDialogReply reply, GtkWindow* parent) {
  expect_main_thread("a file dialog");
  if (gdk_display_get_default() == nullptr) return;  // no display: the reply drops
  const GtkFileChooserAction action =
      request.open ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(nullptr, parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  request.open ? "_Open" : "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (!request.open)
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, request.confirm_overwrite);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, request.filter_name.c_str());
  for (const auto& extension : request.extensions) {
    const std::string pattern = "*." + extension;
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  gtk_file_chooser_set_filter(chooser, filter);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (parent != nullptr) {
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  // The reply lives as long as the dialog: destroyed unanswered, it drops.
  g_object_set_data_full(G_OBJECT(dialog), kReplyKey, new FileDialogReply(std::move(reply)),
                         free_reply);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace velnor::platform
