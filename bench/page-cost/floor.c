// The floor of bench/page-cost.sh: the least a WebKitGTK page costs that
// shows one text changing once a second ("Snoozed: 23:59 left"), in a window
// of the settings window's default size, with nothing else on it. The web
// context is set up as the application's is (cache model, memory poll).
//
//   page-cost-floor [--static] [--size WxH]
//
// --static  the same page with nothing changing
// --size    the window's size (default 1100x760)
// Runs until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char page[] =
    "<!DOCTYPE html><html><head><meta charset='utf-8'><style>"
    "body { font: 14px sans-serif; margin: 24px; }"
    "</style></head><body>"
    "<p>Snoozed: <span id='left'>24:00</span> left</p>"
    "<script>"
    "const text = document.getElementById('left').firstChild;"
    "let left = 24 * 60;"
    "const tick = () => {"
    "  left = left > 0 ? left - 1 : 24 * 60;"
    "  text.data = String(Math.floor(left / 60)).padStart(2, '0') + ':' + String(left %% 60).padStart(2, '0');"
    "};"
    "%s"
    "</script></body></html>";

static void usage(void) {
    fprintf(stderr, "page-cost-floor [--static] [--size WxH]\n");
    exit(2);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    int changing = 1, width = 1100, height = 760;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--static") == 0) {
            changing = 0;
        } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc && sscanf(argv[i + 1], "%dx%d", &width, &height) == 2) {
            ++i;
        } else {
            usage();
        }
    }

    // The application's context: its memory poll and cache model.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, 300);
    WebKitWebContext* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, NULL));
    webkit_memory_pressure_settings_free(memory);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Page cost floor");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
    g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    char html[sizeof page + 64];
    snprintf(html, sizeof html, page, changing ? "setInterval(tick, 1000);" : "");
    webkit_web_view_load_html(view, html, NULL);
    gtk_main();
    return 0;
}
