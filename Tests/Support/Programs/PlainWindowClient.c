/* A GTK window for tests on any display: app id (Wayland) and class (X11)
 * from the first argument, title from the second; "fullscreen" as the third
 * makes it full screen. Closing the window ends the program. */
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_set_prgname(argv[1]);
    gtk_init(&argc, &argv);
    gdk_set_program_class(argv[1]);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[2]);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
    GtkWidget* label = gtk_label_new(NULL);
    char* markup = g_markup_printf_escaped("<span size='xx-large'>%s</span>", argv[2]);
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
    gtk_container_add(GTK_CONTAINER(window), label);
    if (argc > 3 && g_strcmp0(argv[3], "fullscreen") == 0) gtk_window_fullscreen(GTK_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
