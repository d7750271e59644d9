// The native file dialogs of pick_files, pick_folder and save_text. GTK may only be touched on
// its main loop, so the request is posted there; the dialog is shown without blocking the loop
// (no gtk_dialog_run), and its response answers the command's task, which waits meanwhile.
// No title, starting folder or parent window is set: the platform's own choices apply.
#include "desktop/window/gobject.hpp"
#include "desktop/window/ui_thread.hpp"
#include "desktop/window/window_host.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

namespace qv::desktop::window {
namespace {

struct PendingDialog {
    Ref<GtkFileChooserNative> dialog;
    FileDialogDone done;
};

// The chosen entries that are file-system paths, in the dialog's order.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* at = files; at != nullptr; at = at->next) {
        OwnedText path(g_file_get_path(G_FILE(at->data)));
        if (path) paths.emplace_back(path.get());
    }
    g_slist_free_full(files, g_object_unref);
    return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_native_dialog_destroy(dialog);
    pending->done(std::move(paths));
}

void show_on_main_loop(const FileDialogRequest& request, FileDialogDone done) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (request.kind == FileDialogRequest::Kind::choose_folder) {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Select";
    } else if (request.kind == FileDialogRequest::Kind::save) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "_Save";
    }
    auto dialog = Ref<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new(nullptr, nullptr, action, accept, "_Cancel"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    if (request.kind == FileDialogRequest::Kind::open_files) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (request.kind == FileDialogRequest::Kind::save) {
        gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter_label.c_str());
        gtk_file_filter_add_pattern(filter, ("*." + request.filter_extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter); // the chooser takes the floating reference
    }
    auto* pending = new PendingDialog{dialog, std::move(done)};
    g_signal_connect(dialog.get(), "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog.get()));
}

} // namespace

void WindowApplication::show_file_dialog(FileDialogRequest request, FileDialogDone done) {
    post_to_ui([request = std::move(request), done = std::move(done)]() mutable {
        show_on_main_loop(request, std::move(done));
    });
}

} // namespace qv::desktop::window
