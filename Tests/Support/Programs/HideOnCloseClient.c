/* A small X client for tests: one window with WM_DELETE_WINDOW,
 * _NET_WM_PID and WM_CLIENT_MACHINE that, asked to close its window,
 * withdraws it and goes on running without windows, as programs that keep
 * living in the tray do. SIGTERM ends it (the default action).
 *
 *   hushwall-hide-on-close-client [--display NAME] [--class CLASS] [--title TEXT]
 *
 * It writes "withdrawn" to standard output when it has hidden its window. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* displayName = NULL;
    const char* cls = "HushwallHideOnClose";
    const char* title = "Hide on close";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--display") == 0) displayName = argv[i + 1];
        else if (strcmp(argv[i], "--class") == 0) cls = argv[i + 1];
        else if (strcmp(argv[i], "--title") == 0) title = argv[i + 1];
        else return 2;
    }
    Display* display = XOpenDisplay(displayName);
    if (!display) return 3;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 20, 20, 240, 160, 0, 0, 0xd0e0f0);
    XClassHint hint;
    hint.res_name = (char*)"hushwall-hide-on-close";
    hint.res_class = (char*)cls;
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, title);
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace, (unsigned char*)host,
                    (int)strlen(host));
    long pid = (long)getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    (unsigned char*)&pid, 1);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &deleteWindow, 1);
    XMapWindow(display, window);
    XFlush(display);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && (Atom)event.xclient.data.l[0] == deleteWindow) {
            XWithdrawWindow(display, window, DefaultScreen(display));
            XFlush(display);
            printf("withdrawn\n");
            fflush(stdout);
        }
    }
}
