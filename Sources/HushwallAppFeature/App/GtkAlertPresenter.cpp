#include "HushwallAppFeature/App/GtkAlertPresenter.hpp"

#include <gtk/gtk.h>

namespace hushwall {

GtkAlertPresenter::GtkAlertPresenter(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

int GtkAlertPresenter::runModal(const ModalAlert& alert) {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
    if (!alert.informativeText.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    }
    const int count = static_cast<int>(alert.buttons.size());
    for (int i = 0; i < count; ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), i);
    if (count > 0) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    // Held so that a dialog destroyed while it runs (its parent went away)
    // can still be asked for nothing more than its destruction.
    g_object_ref_sink(dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return response >= 0 && response < count ? response : noButton;
}

}  // namespace hushwall
