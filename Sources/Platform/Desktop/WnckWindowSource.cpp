/*
 * Keeps a plain copy of the X11 window list in step with libwnck. attach() connects to the signals
 * of the screen and its windows; a signal only queues an idle rebuild(), so a burst costs one
 * pass. rebuild() fills a fresh list on the main thread, swaps it in under the mutex that state()
 * copies under, then calls the change handler. Actions go the other way: they post a lambda
 * holding a weak pointer to the main thread and look each window id up again there.
 */
#include "Platform/Desktop/WnckWindowSource.hpp"

// libwnck's headers stop the build unless this is defined before they are included.
#define WNCK_I_KNOW_THIS_IS_UNSTABLE 1
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <libwnck/libwnck.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>

#include "Platform/Desktop/MainThread.hpp"

namespace hushwall {

namespace {

std::string hostName() {
    char buffer[256] = {};
    // The last byte stays zero, so the buffer ends in a terminator even when a long name is cut.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return buffer;
}

// Compares up to the first dot when the full names differ: "desk.lan" and "desk" both shorten to
// "desk" and match. Trailing NULs that a client stored with the property are dropped first, and an
// unknown name on either side counts as another host.
bool sameHost(std::string machine, const std::string& host) {
    while (!machine.empty() && machine.back() == '\0') machine.pop_back();
    if (machine.empty() || host.empty()) return false;
    if (machine == host) return true;
    auto shortName = [](const std::string& s) { return s.substr(0, s.find('.')); };
    return shortName(machine) == shortName(host);
}

// What rebuild() reads through Xlib itself. It is read once, when a window first shows up in the
// list, so later passes need no server round trips for it.
struct PropertyCache {
    std::optional<std::string> gtkApplicationID;
    bool local = false;
};

}  // namespace

// Signal handlers get a raw pointer to this struct, so they must be disconnected before it is
// freed.
struct WnckWindowSource::Native {
    WnckHandle* handle = nullptr;
    WnckScreen* screen = nullptr;
    GdkDisplay* gdkDisplay = nullptr;
    Display* xdisplay = nullptr;
    Atom gtkApplicationIDAtom = None;
    Atom clientMachineAtom = None;
    Atom utf8StringAtom = None;
    Atom supportingCheckAtom = None;
    Atom wmPidAtom = None;
    std::string host;
    std::map<uint64_t, PropertyCache> properties;
    // Weak because the source owns this struct; a strong pointer would form a cycle and neither
    // would be freed.
    std::weak_ptr<WnckWindowSource> owner;

    // Reads at most 4096 units of 32 bits, that is 16384 bytes; longer values are cut. An unset
    // property or one not made of bytes gives nullopt, a set but empty one gives an empty string.
    std::optional<std::string> stringProperty(Window window, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The window may be destroyed between libwnck's listing and this request; untrapped, the
        // BadWindow error would end the process.
        gdk_x11_display_error_trap_push(gdkDisplay);
        int rc = XGetWindowProperty(xdisplay, window, property, 0, 4096, False, AnyPropertyType, &type, &format,
                                    &count, &after, &data);
        gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
        if (rc != Success || !data) return std::nullopt;
        std::optional<std::string> out;
        if (format == 8) out = std::string(reinterpret_cast<const char*>(data), count);
        XFree(data);
        return out;
    }

    std::optional<unsigned long> cardinalProperty(Window window, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        gdk_x11_display_error_trap_push(gdkDisplay);
        int rc = XGetWindowProperty(xdisplay, window, property, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                    &after, &data);
        gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
        if (rc != Success || !data) return std::nullopt;
        std::optional<unsigned long> out;
        // Xlib hands out format 32 data as an array of longs, even where a long has 64 bits.
        if (format == 32 && count >= 1) out = reinterpret_cast<unsigned long*>(data)[0];
        XFree(data);
        return out;
    }
};

namespace {

void onScreenChanged(WnckScreen*, gpointer, gpointer data);
void onWindowChanged(WnckWindow*, gpointer data);

// Called once for each window, by attach() for those already there and by onWindowOpened() for
// later ones. "state-changed" passes two state masks before the data pointer, hence its adapter.
void watchWindow(WnckWindow* window, WnckWindowSource::Native* native) {
    g_signal_connect(window, "state-changed", G_CALLBACK(+[](WnckWindow* w, WnckWindowState, WnckWindowState,
                                                              gpointer data) { onWindowChanged(w, data); }),
                     native);
    g_signal_connect(window, "name-changed", G_CALLBACK(onWindowChanged), native);
    g_signal_connect(window, "class-changed", G_CALLBACK(onWindowChanged), native);
}

}  // namespace

}  // namespace hushwall

// The handlers reach the source through its weak owner pointer.
namespace hushwall {

// The friend through which the plain callbacks reach the private scheduleRebuild(). Once the last
// owner has let go, lock() fails and the signal is dropped.
class WnckWindowSourceAccess {
public:
    static void changed(WnckWindowSource::Native* native) {
        if (auto source = native->owner.lock()) source->scheduleRebuild();
    }
};

namespace {

void onScreenChanged(WnckScreen*, gpointer, gpointer data) {
    WnckWindowSourceAccess::changed(static_cast<WnckWindowSource::Native*>(data));
}

void onWindowChanged(WnckWindow*, gpointer data) {
    WnckWindowSourceAccess::changed(static_cast<WnckWindowSource::Native*>(data));
}

void onWindowOpened(WnckScreen*, WnckWindow* window, gpointer data) {
    watchWindow(window, static_cast<WnckWindowSource::Native*>(data));
    WnckWindowSourceAccess::changed(static_cast<WnckWindowSource::Native*>(data));
}

}  // namespace

std::shared_ptr<WnckWindowSource> WnckWindowSource::attach() {
    if (!onMainThread()) return nullptr;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    std::shared_ptr<WnckWindowSource> source(new WnckWindowSource());
    auto native = std::make_unique<Native>();
    native->gdkDisplay = display;
    native->xdisplay = gdk_x11_display_get_xdisplay(display);
    native->handle = wnck_handle_new(WNCK_CLIENT_TYPE_PAGER);
    native->screen = wnck_handle_get_default_screen(native->handle);
    if (!native->screen) {
        // native_ is not set yet, so the destructor returns early and would not release the
        // handle.
        g_object_unref(native->handle);
        return nullptr;
    }
    native->gtkApplicationIDAtom = XInternAtom(native->xdisplay, "_GTK_APPLICATION_ID", False);
    native->clientMachineAtom = XInternAtom(native->xdisplay, "WM_CLIENT_MACHINE", False);
    native->utf8StringAtom = XInternAtom(native->xdisplay, "UTF8_STRING", False);
    native->supportingCheckAtom = XInternAtom(native->xdisplay, "_NET_SUPPORTING_WM_CHECK", False);
    native->wmPidAtom = XInternAtom(native->xdisplay, "_NET_WM_PID", False);
    native->host = hostName();
    native->owner = source;
    source->native_ = std::move(native);
    Native* n = source->native_.get();
    // Loads the present windows before "window-opened" is connected; otherwise they would be
    // watched by onWindowOpened() and again by the loop below.
    wnck_screen_force_update(n->screen);
    g_signal_connect(n->screen, "window-opened", G_CALLBACK(onWindowOpened), n);
    g_signal_connect(n->screen, "window-closed", G_CALLBACK(onScreenChanged), n);
    g_signal_connect(n->screen, "active-window-changed", G_CALLBACK(onScreenChanged), n);
    g_signal_connect(n->screen, "window-stacking-changed",
                     G_CALLBACK(+[](WnckScreen* s, gpointer data) { onScreenChanged(s, nullptr, data); }), n);
    g_signal_connect(n->screen, "window-manager-changed",
                     G_CALLBACK(+[](WnckScreen* s, gpointer data) { onScreenChanged(s, nullptr, data); }), n);
    for (GList* l = wnck_screen_get_windows(n->screen); l; l = l->next) watchWindow(WNCK_WINDOW(l->data), n);
    // Fills the list before the caller gets the source; no change handler can be set yet, so none
    // is called.
    source->rebuild();
    return source;
}

// Disconnects by the data pointer, which every handler was connected with, and does so while the
// handle still keeps the screen and windows alive.
WnckWindowSource::~WnckWindowSource() {
    if (!native_) return;
    Native* n = native_.get();
    for (GList* l = wnck_screen_get_windows(n->screen); l; l = l->next) {
        g_signal_handlers_disconnect_by_data(l->data, n);
    }
    g_signal_handlers_disconnect_by_data(n->screen, n);
    g_object_unref(n->handle);
}

WindowState WnckWindowSource::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void WnckWindowSource::setChangeHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onChange_ = std::move(handler);
}

// Does nothing off the main thread. Signals raised by the forced update may also queue an idle
// pass, which then runs after this direct one.
void WnckWindowSource::refresh() {
    if (!onMainThread()) return;
    wnck_screen_force_update(native_->screen);
    rebuild();
}

// The first of, say, five signals sets the flag and queues the pass; the other four return at
// once. rebuild() clears the flag.
void WnckWindowSource::scheduleRebuild() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (rebuildScheduled_) return;
        rebuildScheduled_ = true;
    }
    // The source may be gone before the idle callback runs, so that gets a weak pointer on the
    // heap, which the destroy notify deletes whether or not the callback ran.
    auto* weak = new std::weak_ptr<WnckWindowSource>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
            if (auto source = static_cast<std::weak_ptr<WnckWindowSource>*>(data)->lock()) source->rebuild();
            return G_SOURCE_REMOVE;
        },
        weak, +[](gpointer data) { delete static_cast<std::weak_ptr<WnckWindowSource>*>(data); });
}

void WnckWindowSource::rebuild() {
    Native* n = native_.get();
    WindowState next;
    WnckWindow* active = wnck_screen_get_active_window(n->screen);
    std::map<uint64_t, PropertyCache> seen;
    for (GList* l = wnck_screen_get_windows_stacked(n->screen); l; l = l->next) {
        WnckWindow* w = WNCK_WINDOW(l->data);
        WindowRecord r;
        r.windowID = wnck_window_get_xid(w);
        auto cached = n->properties.find(r.windowID);
        PropertyCache props;
        if (cached != n->properties.end()) {
            props = cached->second;
        } else {
            props.gtkApplicationID = n->stringProperty(r.windowID, n->gtkApplicationIDAtom);
            if (props.gtkApplicationID && props.gtkApplicationID->empty()) props.gtkApplicationID.reset();
            auto machine = n->stringProperty(r.windowID, n->clientMachineAtom);
            // A window without WM_CLIENT_MACHINE counts as not local.
            props.local = machine && sameHost(*machine, n->host);
        }
        seen[r.windowID] = props;
        // A pid from another host would name an unrelated process here, so it is reported as 0.
        r.pid = props.local ? wnck_window_get_pid(w) : 0;
        r.gtkApplicationID = props.gtkApplicationID;
        const char* name = wnck_window_get_name(w);
        r.title = name ? name : "";
        const char* cls = wnck_window_get_class_group_name(w);
        const char* inst = wnck_window_get_class_instance_name(w);
        r.resClass = cls ? cls : "";
        r.resName = inst ? inst : "";
        r.isMinimized = wnck_window_is_minimized(w);
        r.isActive = w == active;
        WnckWindowType type = wnck_window_get_window_type(w);
        r.isNormal = type == WNCK_WINDOW_NORMAL;
        r.isShell = type == WNCK_WINDOW_DESKTOP || type == WNCK_WINDOW_DOCK;
        const char* role = wnck_window_get_role(w);
        r.role = role ? role : "";
        if (r.isActive) next.activeWindowID = r.windowID;
        next.windows.push_back(std::move(r));
    }
    // An overlay of ours in front leaves the application before it active.
    auto byID = [&](uint64_t id) -> WindowRecord* {
        for (auto& r : next.windows) {
            // 0 stands for "no window" and must not match a record.
            if (r.windowID == id && id != 0) return &r;
        }
        return nullptr;
    };
    // If window 7 is active and overlay 9 comes to the front, 9 loses its active mark and 7 is
    // reported instead, because lastApplicationActiveID_ still holds 7. If 7 has closed meanwhile,
    // activeWindowID stays 0.
    if (WindowRecord* activeRecord = byID(next.activeWindowID); activeRecord && activeRecord->role == kOverlayWindowRole) {
        activeRecord->isActive = false;
        next.activeWindowID = 0;
        if (WindowRecord* before = byID(lastApplicationActiveID_)) {
            before->isActive = true;
            next.activeWindowID = before->windowID;
        }
    } else {
        // Also stores 0 when nothing is active, so an overlay shown after that does not revive an
        // older window.
        lastApplicationActiveID_ = next.activeWindowID;
    }
    // Only windows seen in this pass are kept, so entries of closed windows go and a reused id is
    // read afresh.
    n->properties = std::move(seen);
    Window root = DefaultRootWindow(n->xdisplay);
    // The root window's property names the window manager's check window, whose own pid property
    // is read next. If either read fails, the pid stays 0.
    if (auto check = n->cardinalProperty(root, n->supportingCheckAtom)) {
        if (auto pid = n->cardinalProperty(static_cast<Window>(*check), n->wmPidAtom)) {
            next.windowManagerPID = static_cast<pid_t>(*pid);
        }
    }
    const char* wmName = wnck_screen_get_window_manager_name(n->screen);
    next.windowManagerName = wmName ? wmName : "";
    // The handler is copied under the lock but called after it is released: it may call state(),
    // which would deadlock on the same mutex.
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = std::move(next);
        rebuildScheduled_ = false;
        handler = onChange_;
    }
    if (handler) handler();
}

// The ids are copied into the lambda, as it may run after the caller has returned. A window closed
// by then is not found and is skipped.
void WnckWindowSource::minimize(const std::vector<uint64_t>& windowIDs) {
    std::weak_ptr<WnckWindowSource> weak = weak_from_this();
    performOnMainThread([weak, windowIDs] {
        auto source = weak.lock();
        if (!source) return;
        for (uint64_t id : windowIDs) {
            if (WnckWindow* w = wnck_handle_get_window(source->native_->handle, id)) wnck_window_minimize(w);
        }
        // Sends the requests now instead of leaving them in Xlib's output buffer until something
        // else flushes it.
        XFlush(source->native_->xdisplay);
    });
}

// This is a request to the window; the application may still ask its user or stay open.
void WnckWindowSource::close(const std::vector<uint64_t>& windowIDs) {
    std::weak_ptr<WnckWindowSource> weak = weak_from_this();
    performOnMainThread([weak, windowIDs] {
        auto source = weak.lock();
        if (!source) return;
        for (uint64_t id : windowIDs) {
            if (WnckWindow* w = wnck_handle_get_window(source->native_->handle, id)) {
                wnck_window_close(w, GDK_CURRENT_TIME);
            }
        }
        XFlush(source->native_->xdisplay);
    });
}

void WnckWindowSource::activate(uint64_t windowID) {
    std::weak_ptr<WnckWindowSource> weak = weak_from_this();
    performOnMainThread([weak, windowID] {
        auto source = weak.lock();
        if (!source) return;
        if (WnckWindow* w = wnck_handle_get_window(source->native_->handle, windowID)) {
            wnck_window_activate(w, GDK_CURRENT_TIME);
        }
        XFlush(source->native_->xdisplay);
    });
}

}  // namespace hushwall
