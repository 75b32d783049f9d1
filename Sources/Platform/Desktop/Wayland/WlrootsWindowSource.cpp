/*
 * Lists, hides, closes and activates windows through the wlroots foreign-toplevel protocol, adding
 * pids and scratchpad state from sway's IPC when that is available. Wayland listeners fill the
 * Toplevel records, a done or closed event schedules a rebuild on the GLib main loop, and rebuild
 * matches them with sway's windows, publishes a new WindowState and calls the change handler.
 * Native is used on the main thread without a lock; mutex_ guards the published state, the handler
 * and the problem text, which can be read from other threads. Window actions are handed to the
 * main thread with a weak pointer. When the compositor goes away, gone tears everything down once
 * and publishes an empty list.
 */
#include "Platform/Desktop/Wayland/WlrootsWindowSource.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "Platform/Desktop/MainThread.hpp"
#include "Platform/Desktop/Wayland/PeerProcess.hpp"
#include "Platform/Desktop/Wayland/SwayIpc.hpp"
#include "Platform/Foundation/Log.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace hushwall {

namespace {

// The highest version the listener table below covers, its last entry being the parent event.
constexpr uint32_t kManagerVersion = 3;

}  // namespace

// The connection state behind the source: Wayland proxies, GLib source ids and sway connections.
// Its callbacks hold raw pointers to it or to the source, so every GLib source must be removed
// before it dies; disconnect does that.
struct WlrootsWindowSource::Native {
    // One window as the compositor describes it. It is held by unique_ptr because its address is
    // the listener's user data and must not move when the vector grows.
    struct Toplevel {
        Native* native = nullptr;
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        // Our own number, counted up from 1 and not reused, which is published as the window ID.
        uint64_t id = 0;
        std::string title, appID;
        bool activated = false, minimized = false, fullscreen = false, hasParent = false;
        bool ready = false;  // a done event has come
    };

    WlrootsWindowSource* owner = nullptr;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    zwlr_foreign_toplevel_manager_v1* manager = nullptr;
    wl_seat* seat = nullptr;
    // GLib source ids here are 0 when no source is installed. A callback that returns
    // G_SOURCE_REMOVE clears its id first, so that disconnect does not remove a source that is
    // already ending.
    guint displayWatch = 0;
    std::vector<std::unique_ptr<Toplevel>> toplevels;  // in the order they came
    uint64_t nextID = 1;
    guint rebuildIdle = 0;
    bool finished = false;

    // sway's IPC: one connection for requests, one for window events.
    std::unique_ptr<SwayIpc> swayRequests, swayEvents;
    guint swayWatch = 0;
    std::vector<SwayWindow> swayWindows;
    // Filled by rebuild for the matched toplevels, so minimize and activate can address sway's
    // containers by our window IDs.
    std::map<uint64_t, int64_t> swayContainerOf;  // toplevel id to sway's container id

    ~Native() { disconnect(); }

    // Can run twice, from gone and again from the destructor, since each handle is cleared after
    // its release. The order matters: GLib stops watching the descriptors before they are closed,
    // and the proxies go before the display they belong to.
    void disconnect() {
        if (displayWatch) g_source_remove(displayWatch);
        displayWatch = 0;
        if (swayWatch) g_source_remove(swayWatch);
        swayWatch = 0;
        if (rebuildIdle) g_source_remove(rebuildIdle);
        rebuildIdle = 0;
        swayEvents.reset();
        swayRequests.reset();
        // Proxies are freed without requests: the connection may be dead.
        for (auto& t : toplevels) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(t->handle));
        toplevels.clear();
        if (manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
        manager = nullptr;
        if (seat) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat));
        seat = nullptr;
        if (registry) wl_registry_destroy(registry);
        registry = nullptr;
        if (display) wl_display_disconnect(display);
        display = nullptr;
    }

    Toplevel* find(uint64_t id) {
        for (auto& t : toplevels) {
            if (t->id == id) return t.get();
        }
        return nullptr;
    }

    void flush() {
        if (display) wl_display_flush(display);
    }

    // Joins a burst of changes into one rebuild: ten done events in one dispatch queue a single
    // idle call.
    void scheduleRebuild() {
        if (rebuildIdle) return;
        rebuildIdle = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<Native*>(data);
                // Cleared before the rebuild, so a change that arrives meanwhile can schedule
                // another.
                self->rebuildIdle = 0;
                self->owner->rebuild();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    void readSwayTree() {
        if (!swayRequests) return;
        // A failed request keeps the previous list, so a timeout does not take the pids from all
        // windows.
        if (auto windows = swayRequests->tree()) swayWindows = std::move(*windows);
    }

    // Takes sway's IPC for the windows' pids when its socket is there and
    // believed: a connection for requests and one subscribed to window events.
    void followSway(WlrootsWindowSource& source, uid_t sessionUser, pid_t compositorPID) {
        auto path = SwayIpc::socketPath(sessionUser);
        if (!path) return;
        auto requests = std::make_unique<SwayIpc>();
        // Two connections, because a subscribed one carries events that request would take for its
        // answer.
        auto events = std::make_unique<SwayIpc>();
        std::string why;
        if (requests->connect(*path) && events->connect(*path)) {
            // Peer credentials belong to a connection, so each of the two is checked on its own.
            why = requests->untrustedReason(*path, sessionUser, compositorPID);
            if (why.empty()) why = events->untrustedReason(*path, sessionUser, compositorPID);
        }
        if (!why.empty()) {
            // A failed connect leaves `why` empty and a descriptor at -1, so neither branch is
            // taken and the source goes on without sway and without this message.
            Log::line("[Workspace] sway: the IPC socket " + path->string() + " is not believed (" + why +
                      "): windows get no pids from it and are matched by app id");
        } else if (requests->fd() >= 0 && events->fd() >= 0 && events->subscribeToWindows()) {
            swayRequests = std::move(requests);
            swayEvents = std::move(events);
            source.sway_ = true;
            readSwayTree();
        }
    }

    // Dispatches the display's events on the main context; the source is
    // gone when the compositor stops listing windows or the connection closes.
    void watchDisplay(WlrootsWindowSource& source) {
        displayWatch = g_unix_fd_add_full(
            G_PRIORITY_DEFAULT, wl_display_get_fd(display),
            static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
            +[](gint, GIOCondition condition, gpointer data) -> gboolean {
                auto* self = static_cast<WlrootsWindowSource*>(data);
                Native& n = *self->native_;
                // Pending input is dispatched even when a hang-up is reported with it, so the last
                // events are still taken in. The flush sends requests that listeners made, such as
                // destroying a closed handle.
                if ((condition & G_IO_IN) && wl_display_dispatch(n.display) >= 0 && !n.finished) {
                    n.flush();
                    return G_SOURCE_CONTINUE;
                }
                // Reached when nothing was dispatched or the dispatch failed; without a hang-up, a
                // finished event or a display error the watch stays.
                if (!(condition & (G_IO_ERR | G_IO_HUP)) && !n.finished && wl_display_get_error(n.display) == 0) {
                    return G_SOURCE_CONTINUE;
                }
                // gone calls disconnect, which would otherwise remove this source while its
                // callback is still running.
                n.displayWatch = 0;
                self->gone(n.finished ? "it stopped listing windows" : "its connection closed");
                return G_SOURCE_REMOVE;
            },
            &source, nullptr);
    }

    // Reads sway's tree again on each of its window events; when its
    // connection closes, windows go on without its pids.
    void watchSway(WlrootsWindowSource& source) {
        swayWatch = g_unix_fd_add_full(
            G_PRIORITY_DEFAULT, swayEvents->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
            +[](gint, GIOCondition, gpointer data) -> gboolean {
                auto* self = static_cast<WlrootsWindowSource*>(data);
                Native& n = *self->native_;
                std::vector<std::string> events;
                const bool open = n.swayEvents->readEvents(events);
                if (!events.empty()) {
                    // The event payloads are not parsed; they only tell that something changed,
                    // and one fresh tree covers the whole batch.
                    n.readSwayTree();
                    n.scheduleRebuild();
                }
                if (open) return G_SOURCE_CONTINUE;
                n.swayWatch = 0;
                n.swayEvents.reset();
                // The request connection is dropped too. From then on minimize and activate take
                // the foreign-toplevel path, because both test swayRequests.
                n.swayRequests.reset();
                n.swayWindows.clear();
                return G_SOURCE_REMOVE;
            },
            &source, nullptr);
    }

    // ---- listeners ----
    static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* self = static_cast<Native*>(data);
        if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 && !self->manager) {
            // Binding above the advertised version is a protocol error, and binding above ours
            // could bring events without a listener entry. An advertised 1 binds 1; an advertised
            // 5 binds 3.
            self->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
                registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, kManagerVersion)));
            zwlr_foreign_toplevel_manager_v1_add_listener(self->manager, &managerListener, self);
        } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat) {
            // Version 1 is enough: the seat serves only as an argument to the activate request.
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

    static void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<Native*>(data);
        auto t = std::make_unique<Toplevel>();
        t->native = self;
        t->handle = handle;
        t->id = self->nextID++;
        // The listener is attached inside the event that announces the handle, before its title,
        // app id and state are dispatched, so none of them is lost.
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &toplevelListener, t.get());
        self->toplevels.push_back(std::move(t));
    }
    static void onFinished(void* data, zwlr_foreign_toplevel_manager_v1*) {
        auto* self = static_cast<Native*>(data);
        // Only a flag: the watch callback reads it after the dispatch returns, since tearing down
        // the display from inside its own dispatch would free what libwayland is still using.
        self->finished = true;
    }
    static constexpr zwlr_foreign_toplevel_manager_v1_listener managerListener = {onToplevel, onFinished};

    static void onTitle(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
        static_cast<Toplevel*>(data)->title = title ? title : "";
    }
    static void onAppID(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appID) {
        static_cast<Toplevel*>(data)->appID = appID ? appID : "";
    }
    static void onOutputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void onOutputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void onState(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* t = static_cast<Toplevel*>(data);
        // The array holds the complete set of states, so a state that is absent has ended and all
        // three flags start from false.
        t->activated = t->minimized = t->fullscreen = false;
        const auto* values = static_cast<const uint32_t*>(states->data);
        for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
            switch (values[i]) {
                case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED: t->activated = true; break;
                case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED: t->minimized = true; break;
                case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_FULLSCREEN: t->fullscreen = true; break;
                default: break;
            }
        }
    }
    static void onDone(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* t = static_cast<Toplevel*>(data);
        // The compositor sends done after a group of changes. Until the first one a toplevel may
        // lack its title or app id, and rebuild leaves it out.
        t->ready = true;
        t->native->scheduleRebuild();
    }
    static void onClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* t = static_cast<Toplevel*>(data);
        // Saved first, because erasing the entry below frees `t`.
        Native* self = t->native;
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
        self->swayContainerOf.erase(t->id);
        std::erase_if(self->toplevels, [t](const auto& p) { return p.get() == t; });
        self->scheduleRebuild();
    }
    static void onParent(void* data, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1* parent) {
        static_cast<Toplevel*>(data)->hasParent = parent != nullptr;
    }
    static constexpr zwlr_foreign_toplevel_handle_v1_listener toplevelListener = {
        onTitle, onAppID, onOutputEnter, onOutputLeave, onState, onDone, onClosed, onParent};

    // Each toplevel's sway window: the same app id and title (the focused
    // one for the activated toplevel when several are alike), else the one
    // window left with that app id. Unmatched: -1.
    std::vector<int> matchSwayWindows() const {
        // Indices into swayWindows, one for each toplevel. They hold only until the next
        // readSwayTree replaces that list.
        std::vector<int> match(toplevels.size(), -1);
        std::vector<bool> used(swayWindows.size(), false);
        for (size_t k = 0; k < toplevels.size(); ++k) {
            const Toplevel& t = *toplevels[k];
            int best = -1;
            for (size_t i = 0; i < swayWindows.size(); ++i) {
                const SwayWindow& w = swayWindows[i];
                if (used[i] || w.appID != t.appID || w.title != t.title) continue;
                // The first match is taken, and a later one replaces it only when its focus agrees
                // with the toplevel's and the earlier one's does not. With two alike windows, 0
                // unfocused and 1 focused, the activated toplevel takes 1 and the other is left
                // with 0.
                if (best < 0 || (w.focused == t.activated && swayWindows[best].focused != t.activated)) {
                    best = static_cast<int>(i);
                }
            }
            if (best >= 0) {
                used[best] = true;
                match[k] = best;
            }
        }
        // The second pass is for titles that differ for a moment, since the two connections report
        // a change at different times. It runs after all exact matches, so it cannot take a window
        // that another toplevel matches by title.
        for (size_t k = 0; k < toplevels.size(); ++k) {
            if (match[k] >= 0) continue;
            int only = -1, count = 0;
            for (size_t i = 0; i < swayWindows.size(); ++i) {
                if (used[i] || swayWindows[i].appID != toplevels[k]->appID) continue;
                only = static_cast<int>(i);
                ++count;
            }
            // With two or more candidates there is no telling which is right, and no pid is better
            // than that of another window.
            if (count == 1) {
                used[only] = true;
                match[k] = only;
            }
        }
        return match;
    }
};

// The owner is set here because rebuilds scheduled by Native reach the source through it.
WlrootsWindowSource::WlrootsWindowSource() : native_(std::make_unique<Native>()) { native_->owner = this; }

// Defined where Native is complete; destroying it runs disconnect, which also removes the watches
// that point at this source.
WlrootsWindowSource::~WlrootsWindowSource() = default;

// Connects, checks the server, collects the first window list and installs the watches; null when
// any needed part fails. It must run on the main thread, whose loop later runs the callbacks.
std::shared_ptr<WlrootsWindowSource> WlrootsWindowSource::attach(uid_t sessionUser) {
    if (!onMainThread()) return nullptr;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return nullptr;
    // The window list comes from whoever serves the display's socket: it
    // must be the session's user.
    const auto compositor = socketPeer(wl_display_get_fd(display));
    if (compositor && compositor->uid != sessionUser && compositor->uid != ::geteuid()) {
        Log::line("[Workspace] the Wayland display's socket is served by process " + std::to_string(compositor->pid) +
                  " of uid " + std::to_string(compositor->uid) +
                  ", not of the session's user: its window list is not used");
        // No source owns the display yet, so it is closed by hand. Once n.display is set,
        // returning null destroys the source and closes it through disconnect.
        wl_display_disconnect(display);
        return nullptr;
    }
    std::shared_ptr<WlrootsWindowSource> source(new WlrootsWindowSource());
    Native& n = *source->native_;
    n.display = display;
    n.registry = wl_display_get_registry(display);
    wl_registry_add_listener(n.registry, &Native::registryListener, &n);
    // The first round trip delivers the globals, and onGlobal binds the manager during it. Without
    // a manager the compositor does not offer this protocol.
    if (wl_display_roundtrip(display) < 0 || !n.manager) return nullptr;
    // The second round trip brings the toplevels that the new manager announces, so the first
    // rebuild already has a list.
    if (wl_display_roundtrip(display) < 0) return nullptr;

    // Runs before the watches, since watchSway needs the event connection made here. A pid of 0
    // means unknown and skips the comparison with the compositor.
    n.followSway(*source, sessionUser, compositor ? compositor->pid : 0);
    n.watchDisplay(*source);
    if (n.swayEvents) n.watchSway(*source);
    source->rebuild();
    Log::line(std::string("[Workspace] windows from the compositor's foreign toplevels") +
              (source->sway_ ? ", pids from sway's IPC" : ", pids by app id"));
    if (source->sway_) Log::line("[Workspace] sway: windows cannot be minimized; hiding moves them to the scratchpad");
    return source;
}

// Builds a whole new state and swaps it in, so readers see either the old list or the new one.
// After a disconnect the display is null and the list published is empty.
void WlrootsWindowSource::rebuild() {
    Native& n = *native_;
    WindowState next;
    if (n.display) {
        std::vector<int> match = n.matchSwayWindows();
        if (n.swayRequests && std::find(match.begin(), match.end(), -1) != match.end()) {
            n.readSwayTree();  // a window sway has not told of yet
            // The indices from before refer to the replaced list, so the match has to be made
            // again. What is still unmatched is published without sway's pid.
            match = n.matchSwayWindows();
        }
        n.swayContainerOf.clear();
        for (size_t k = 0; k < n.toplevels.size(); ++k) {
            const auto& t = *n.toplevels[k];
            if (!t.ready) continue;
            WindowRecord w;
            w.windowID = t.id;
            w.title = t.title;
            if (!t.appID.empty()) {
                w.gtkApplicationID = t.appID;
                w.resClass = t.appID;
            }
            w.isMinimized = t.minimized;
            w.isActive = t.activated;
            w.isNormal = !t.hasParent;
            if (match[k] >= 0) {
                const SwayWindow& s = n.swayWindows[match[k]];
                w.pid = s.pid > 0 ? s.pid : 0;
                // sway has no minimized windows, so one in the scratchpad is reported as
                // minimized.
                w.isMinimized = w.isMinimized || s.inScratchpad;
                n.swayContainerOf[t.id] = s.id;
            }
            if (w.isActive) next.activeWindowID = w.windowID;
            next.windows.push_back(std::move(w));
        }
    }
    next.windowManagerName = sway_ ? "sway" : "";
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = std::move(next);
        // Copied under the lock and called after it is released: the handler may call state(),
        // which takes the same non-recursive mutex.
        handler = onChange_;
    }
    if (handler) handler();
}

void WlrootsWindowSource::gone(const std::string& why) {
    const std::string who = sway_ ? "sway" : "the compositor";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first report counts; a problem once set is not cleared, which matches the
        // advice to restart.
        if (!problem_.empty()) return;
        problem_ = "The desktop's compositor (" + who + ") has gone, so no program is seen in front and no "
                   "window can be hidden or closed. Log out and in again, or restart the application once the "
                   "desktop is back.";
    }
    Log::line("[Workspace] " + name() + ": the compositor has gone (" + why +
              "); no frontmost application and no window control until the application is started again");
    native_->disconnect();
    native_->swayWindows.clear();
    // Publishes the empty list and tells the handler, which can then read problem() and
    // capabilities(), both already changed.
    rebuild();
}

WindowState WlrootsWindowSource::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void WlrootsWindowSource::setChangeHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onChange_ = std::move(handler);
}

// Brings the state up to date before returning: the round trip takes in the compositor's pending
// events, then sway's tree is read again. Does nothing off the main thread or once disconnected.
void WlrootsWindowSource::refresh() {
    if (!onMainThread() || !native_->display) return;
    if (wl_display_roundtrip(native_->display) < 0) return;  // the watch sees the end
    native_->readSwayTree();
    rebuild();
}

// The weak pointer lets the source be destroyed before the work runs; the work then does nothing.
// The display is tested there too, as gone may have come first.
void WlrootsWindowSource::minimize(const std::vector<uint64_t>& windowIDs) {
    std::weak_ptr<WlrootsWindowSource> weak = weak_from_this();
    performOnMainThread([weak, windowIDs] {
        auto self = weak.lock();
        if (!self || !self->native_->display) return;
        Native& n = *self->native_;
        if (n.swayRequests) {
            for (uint64_t id : windowIDs) {
                auto container = n.swayContainerOf.find(id);
                // A window without a known sway container is skipped.
                if (container == n.swayContainerOf.end()) continue;
                n.swayRequests->command("[con_id=" + std::to_string(container->second) + "] move scratchpad");
            }
            // Read back at once, so the hidden windows are published as minimized without waiting
            // for sway's event.
            n.readSwayTree();
            self->rebuild();
            return;
        }
        for (uint64_t id : windowIDs) {
            if (auto* t = n.find(id)) zwlr_foreign_toplevel_handle_v1_set_minimized(t->handle);
        }
        // Requests are only buffered by libwayland; without the flush they could wait until the
        // next event from the compositor.
        n.flush();
    });
}

void WlrootsWindowSource::close(const std::vector<uint64_t>& windowIDs) {
    std::weak_ptr<WlrootsWindowSource> weak = weak_from_this();
    performOnMainThread([weak, windowIDs] {
        auto self = weak.lock();
        if (!self || !self->native_->display) return;
        for (uint64_t id : windowIDs) {
            // Goes through the protocol under sway too. It asks the window to close, and the
            // record stays until the closed event arrives.
            if (auto* t = self->native_->find(id)) zwlr_foreign_toplevel_handle_v1_close(t->handle);
        }
        self->native_->flush();
    });
}

void WlrootsWindowSource::activate(uint64_t windowID) {
    std::weak_ptr<WlrootsWindowSource> weak = weak_from_this();
    performOnMainThread([weak, windowID] {
        auto self = weak.lock();
        if (!self || !self->native_->display) return;
        Native& n = *self->native_;
        // sway's own focus command also brings a window back from the scratchpad.
        auto container = n.swayContainerOf.find(windowID);
        // The container map can outlive the sway connection, so both are tested.
        if (n.swayRequests && container != n.swayContainerOf.end()) {
            n.swayRequests->command("[con_id=" + std::to_string(container->second) + "] focus");
            return;
        }
        auto* t = n.find(windowID);
        // The protocol's activate request needs a seat, so without one nothing is sent.
        if (!t || !n.seat) return;
        zwlr_foreign_toplevel_handle_v1_activate(t->handle, n.seat);
        n.flush();
    });
}

WindowCapabilities WlrootsWindowSource::capabilities() const {
    WindowCapabilities can;
    std::lock_guard<std::mutex> lock(mutex_);
    // The defaults stand until gone has set a problem; from then on no action is offered.
    if (!problem_.empty()) can = WindowCapabilities{.minimize = false, .close = false, .activate = false};
    return can;
}

// Takes no lock: sway_ is set while attach is still building the source and does not change
// afterwards.
std::string WlrootsWindowSource::name() const { return sway_ ? "sway" : "wlroots"; }

std::string WlrootsWindowSource::problem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

}  // namespace hushwall
