// A plain X client that asks its window manager for a full-screen window
// (_NET_WM_STATE_FULLSCREEN set before mapping, as a video player does),
// fills it with one colour and takes the focus when mapped. With
// --override-redirect it covers the screen by itself instead, unmanaged and
// mapped above everything, as some games do.
//
//   FullscreenWindow TITLE RRGGBB [KEYLOG] [--override-redirect]
//
// Every key press it receives is appended to KEYLOG as a line "key". It
// runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TITLE RRGGBB [KEYLOG]\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    const int screen = DefaultScreen(display);
    const unsigned long rgb = std::strtoul(argv[2], nullptr, 16);
    const bool unmanaged = argc > 4 && std::strcmp(argv[4], "--override-redirect") == 0;
    // TrueColor visual of Xvfb at depth 24: the pixel is the RGB value.
    XSetWindowAttributes attributes{};
    attributes.background_pixel = rgb;
    attributes.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask;
    attributes.override_redirect = unmanaged;
    Window window = unmanaged
                        ? XCreateWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                                        DisplayHeight(display, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWBackPixel | CWEventMask | CWOverrideRedirect, &attributes)
                        : XCreateWindow(display, RootWindow(display, screen), 100, 100, 640, 480, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, window, argv[1]);
    XClassHint hint{const_cast<char*>("fullscreen-fixture"), const_cast<char*>("FullscreenFixture")};
    XSetClassHint(display, window, &hint);
    XWMHints wmHints{};
    wmHints.flags = InputHint;
    wmHints.input = True;
    XSetWMHints(display, window, &wmHints);
    Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&fullscreen),
                    1);
    long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapRaised(display, window);
    XFlush(display);

    FILE* keylog = argc > 3 ? std::fopen(argv[3], "a") : nullptr;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress && keylog) {
            std::fputs("key\n", keylog);
            std::fflush(keylog);
        }
    }
}
