/* A GTK 3 window for tests on a compositor: one top-level of one colour,
 * shown under the given application id (the Wayland app_id, or
 * _GTK_APPLICATION_ID on X11) and title, optionally full screen.
 *
 *   gtk-window-client APP_ID TITLE [RRGGBB] [fullscreen]
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static const char* title;
static const char* colour = "ffffff";
static gboolean fullscreen;

static void activate(GtkApplication* app, gpointer data) {
    (void)data;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
    char css[128];
    snprintf(css, sizeof css, "window, decoration { background: #%s; }", colour);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, NULL);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    printf("shown\n");
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s APP_ID TITLE [RRGGBB] [fullscreen]\n", argv[0]);
        return 2;
    }
    title = argv[2];
    if (argc > 3) colour = argv[3];
    fullscreen = argc > 4 && strcmp(argv[4], "fullscreen") == 0;
    GtkApplication* app = gtk_application_new(argv[1], G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    char* rest[] = {argv[0], NULL};
    int status = g_application_run(G_APPLICATION(app), 1, rest);
    g_object_unref(app);
    return status;
}
