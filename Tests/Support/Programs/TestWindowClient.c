/* A GTK 3 window for tests, on whichever display GDK_BACKEND picks (X11, a
 * compositor's native clients, Xwayland):
 *
 *   hushwall-test-window APP-ID TITLE [--fullscreen] [--fill RRGGBB]
 *
 * The application id is also the program's name and class, as for most
 * desktop applications: the window's app id on Wayland, _GTK_APPLICATION_ID
 * and both parts of WM_CLASS on X11. The window is filled with one colour
 * (#26734d unless given). It runs until its window is closed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static const char* title;
static gboolean fullscreen = FALSE;
static double fill[3] = {0x26 / 255.0, 0x73 / 255.0, 0x4d / 255.0};

static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    (void)widget;
    (void)data;
    cairo_set_source_rgb(cr, fill[0], fill[1], fill[2]);
    cairo_paint(cr);
    return TRUE;
}

static void activate(GtkApplication* app, gpointer data) {
    (void)data;
    // After GTK has started, which sets a class of its own otherwise.
    gdk_set_program_class(g_get_prgname());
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
    if (argc < 3) {
        fprintf(stderr, "usage: %s APP-ID TITLE [--fullscreen] [--fill RRGGBB]\n", argv[0]);
        return 2;
    }
    title = argv[2];
    for (int i = 3; i < argc; ++i) {
        unsigned r, g, b;
        if (strcmp(argv[i], "--fullscreen") == 0) {
            fullscreen = TRUE;
        } else if (strcmp(argv[i], "--fill") == 0 && i + 1 < argc && strlen(argv[i + 1]) == 6 &&
                   sscanf(argv[i + 1], "%2x%2x%2x", &r, &g, &b) == 3) {
            fill[0] = r / 255.0;
            fill[1] = g / 255.0;
            fill[2] = b / 255.0;
            ++i;
        } else {
            fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    g_set_prgname(argv[1]);
    GtkApplication* app =
        gtk_application_new(g_application_id_is_valid(argv[1]) ? argv[1] : NULL, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    char* args[] = {argv[0], NULL};
    int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
