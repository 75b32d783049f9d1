/* A GTK 3 window for tests: hushwall-test-window APP-ID TITLE [--fullscreen].
 * The application id is also the program name, as for most desktop
 * applications: the window's app id on Wayland, _GTK_APPLICATION_ID and the
 * WM_CLASS instance on X11. The window is filled with one plain colour.
 * It runs until its window is closed. */
#include <gtk/gtk.h>
#include <string.h>

static const char* title = "Test Window";
static gboolean fullscreen = FALSE;

static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    (void)widget;
    (void)data;
    cairo_set_source_rgb(cr, 0.15, 0.45, 0.3);
    cairo_paint(cr);
    return TRUE;
}

static void activate(GtkApplication* app, gpointer data) {
    (void)data;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(draw), NULL);
    gtk_container_add(GTK_CONTAINER(window), area);
    if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show_all(window);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    title = argv[2];
    g_set_prgname(argv[1]);
    fullscreen = argc > 3 && strcmp(argv[3], "--fullscreen") == 0;
    GtkApplication* app = gtk_application_new(argv[1], G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    char* args[] = {argv[0], NULL};
    int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
