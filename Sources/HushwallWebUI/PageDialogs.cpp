/*
 * Shows the page's questions as modal GTK message dialogs and blocks the caller until each is
 * answered. A shared helper builds the titled dialog without buttons, and each method adds its
 * own. Alert and confirm need only the response, so a second helper runs and destroys their
 * dialogs; prompt does both itself because it must read the field in between.
 */
#include "HushwallWebUI/PageDialogs.hpp"

#include <gtk/gtk.h>

namespace hushwall {

namespace {

GtkWidget* messageDialog(GtkWindow* parent, const std::string& message, GtkMessageType type) {
    // The message is passed as an argument, not as the format, so a text such as "100% done"
    // appears as written.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message.c_str());
    // A window manager shows the title in the dialog's frame and its lists:
    // the application's name says whose question it is.
    gtk_window_set_title(GTK_WINDOW(dialog), GtkPageDialogs::kTitle);
    return dialog;
}

int run(GtkWidget* dialog) {
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
}

}  // namespace

void GtkPageDialogs::alert(GtkWindow* parent, const std::string& message) {
    GtkWidget* dialog = messageDialog(parent, message, GTK_MESSAGE_INFO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    run(dialog);
}

bool GtkPageDialogs::confirm(GtkWindow* parent, const std::string& message) {
    GtkWidget* dialog = messageDialog(parent, message, GTK_MESSAGE_QUESTION);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Closing the window gives another response code, so it counts as a refusal just like Cancel.
    return run(dialog) == GTK_RESPONSE_OK;
}

std::optional<std::string> GtkPageDialogs::prompt(GtkWindow* parent, const std::string& message,
                                                  const std::string& defaultText) {
    GtkWidget* dialog = messageDialog(parent, message, GTK_MESSAGE_QUESTION);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* field = gtk_entry_new();
    gtk_widget_set_name(field, fieldName);
    gtk_widget_set_size_request(field, fieldWidth, fieldHeight);
    gtk_entry_set_text(GTK_ENTRY(field), defaultText.c_str());
    // Enter in the field then activates the default response, OK, set above.
    gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
    gtk_widget_set_halign(field, GTK_ALIGN_START);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_start(GTK_BOX(area), field, FALSE, FALSE, 0);
    // gtk_dialog_run shows the dialog itself but not a child added by hand.
    gtk_widget_show(field);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::optional<std::string> text;
    // Copied before the destroy, since the entry owns the returned buffer; OK on an empty field
    // gives "", not none.
    if (response == GTK_RESPONSE_OK) text = gtk_entry_get_text(GTK_ENTRY(field));
    gtk_widget_destroy(dialog);
    return text;
}

}  // namespace hushwall
