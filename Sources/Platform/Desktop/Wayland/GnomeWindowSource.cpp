/*
 * Turns the answers of the shell extension's D-Bus bridge into a window list, a problem text and a
 * change callback. attach() looks up the owner of the shell's name and a name watch follows it
 * afterwards; both lead to shellAppeared(), which checks the owner, subscribes to its signals and
 * asks for the windows. Replies end in fetched(): a list is published, while a failure empties the
 * list and, unless we were refused, asks the shell about the extension. A generation counter keeps
 * replies of one shell instance from being taken for the next. Window actions travel the other
 * way, through call().
 */
#include "Platform/Desktop/Wayland/GnomeWindowSource.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "Platform/Desktop/GLibPtr.hpp"
#include "Platform/Desktop/MainThread.hpp"
#include "Platform/Desktop/Wayland/PeerProcess.hpp"
#include "Platform/Foundation/Log.hpp"

namespace hushwall {

namespace {

constexpr const char* kShellName = "org.gnome.Shell";
constexpr const char* kBridgePath = "/org/hushwall/WindowBridge";
constexpr const char* kBridgeInterface = "org.hushwall.WindowBridge1";
constexpr const char* kShellPath = "/org/gnome/Shell";
constexpr const char* kExtensionsInterface = "org.gnome.Shell.Extensions";
// Also bounds the blocking calls in attach() and refresh(), so a shell that hangs can hold the
// main thread for five seconds per call.
constexpr int kCallTimeoutMs = 5000;

// The shell's extension states.
constexpr int kStateEnabled = 1;
constexpr int kStateError = 3;
constexpr int kStateOutOfDate = 4;

// The user's directory comes first, then the system ones in GLib's order. GLib keeps ownership of
// the strings; the paths are copies.
std::vector<std::filesystem::path> defaultDataDirectories() {
    std::vector<std::filesystem::path> out;
    out.emplace_back(g_get_user_data_dir());
    for (const gchar* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir) out.emplace_back(*dir);
    return out;
}

bool installedIn(const std::vector<std::filesystem::path>& directories) {
    for (const auto& dir : directories) {
        // With an error code, a directory that cannot be read counts as not holding the extension
        // instead of throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(dir / "gnome-shell/extensions" / kGnomeExtensionUUID / "metadata.json", ec))
            return true;
    }
    return false;
}

// A missing key and a value of another type both give an empty string, because the lookup fails on
// a type mismatch. The looked-up pointer is borrowed from the variant, so the text is copied out
// before the caller releases it.
std::string stringOf(GVariantDict* dict, const char* key) {
    const gchar* value = nullptr;
    if (g_variant_dict_lookup(dict, key, "&s", &value) && value) return value;
    return {};
}

// Missing or not a boolean reads as false.
bool boolOf(GVariantDict* dict, const char* key) {
    gboolean value = FALSE;
    return g_variant_dict_lookup(dict, key, "b", &value) && value;
}

}  // namespace

// The order of the tests matters, since several conditions can hold at once. The shell and its
// owner come first, because nothing about the extension means anything without them. answering
// comes before the extension tests, so a late diagnosis cannot bring back a problem once the
// windows have arrived.
std::string gnomeBridgeProblem(const GnomeBridgeCondition& c) {
    const std::string uuid = kGnomeExtensionUUID;
    const std::string enable = "run `gnome-extensions enable " + uuid +
                               "` (or add it to the org.gnome.shell enabled-extensions key, or turn it on in the "
                               "Extensions app)";
    if (!c.shellRunning) {
        if (c.shellWentAway) {
            return "GNOME Shell went away: no frontmost application and no window control until it is back. If it "
                   "does not come back on its own, log out and back in.";
        }
        return "GNOME Shell is not running on this session's bus: no frontmost application and no window control. "
               "Log out and back in to a GNOME session.";
    }
    if (!c.untrustedOwner.empty()) {
        return "The session-bus name org.gnome.Shell belongs to a program that is not GNOME Shell (" +
               c.untrustedOwner +
               "), so its windows are not believed: no frontmost application and no window control. Log out and "
               "back in.";
    }
    if (c.answering) return {};
    if (c.refusedUs) {
        return "The GNOME Shell extension " + uuid +
               " refuses this program: it answers only the programs named in its allowed-callers file. Reinstall "
               "Hushwall so that the file names this program, then log out and back in.";
    }
    // Not listed by the shell: metadata.json on disk tells a copy the running shell has not loaded
    // from one that was never installed.
    if (!c.extensionKnown) {
        if (c.installedOnDisk) {
            return "The GNOME Shell extension " + uuid +
                   " was installed after GNOME Shell started, so the shell has not loaded it: log out and back in, "
                   "then, if it is still off, " + enable + ".";
        }
        return "The GNOME Shell extension " + uuid +
               " is not installed: install Hushwall again (it puts the extension in share/gnome-shell/extensions), "
               "then log out and back in and " + enable + ".";
    }
    if (c.extensionState == kStateError) {
        return "The GNOME Shell extension " + uuid + " failed to load" +
               (c.extensionError.empty() ? std::string() : " (" + c.extensionError + ")") +
               ": install Hushwall again, then log out and back in.";
    }
    if (c.extensionState == kStateOutOfDate) {
        return "The GNOME Shell extension " + uuid +
               " is not made for this version of GNOME Shell: install the Hushwall release for it.";
    }
    if (c.extensionState == kStateEnabled) {
        return "The GNOME Shell extension " + uuid +
               " is enabled but does not answer (an older copy may still be loaded): log out and back in.";
    }
    return "The GNOME Shell extension " + uuid + " is installed but not enabled, so no usage is counted and no "
           "window is hidden: " + enable + ". If extensions are turned off as a whole, turn them on (the "
           "org.gnome.shell disable-user-extensions key).";
}

// Parts are compared whole and with case: "ubuntu:GNOME" splits into "ubuntu" and "GNOME" and
// gives true, while "gnome" alone gives false.
bool desktopNamesGnome(const std::optional<std::string>& currentDesktop) {
    if (!currentDesktop) return false;
    std::stringstream in(*currentDesktop);
    std::string part;
    while (std::getline(in, part, ':')) {
        if (part == "GNOME" || part == "GNOME-Classic") return true;
    }
    return false;
}

// The D-Bus side of the source, used on the main thread. After shellAppeared() has judged an
// owner, one of owner and refusedOwner holds its name and the other is empty; after
// shellVanished() both are empty.
struct GnomeWindowSource::Native {
    // Our own reference, taken in attach() and dropped in the destructor.
    GDBusConnection* connection = nullptr;
    guint watch = 0;
    // Zero means not subscribed, here and in extensionSubscription; both are set back to zero
    // after unsubscribing so that an id is not released twice.
    guint changedSubscription = 0;
    guint extensionSubscription = 0;
    std::string owner;        // unique name of the shell, empty while absent
    std::string refusedOwner; // an owner of the name that is not the shell
    uint64_t generation = 0;  // bumped on each appearance and vanishing
    std::weak_ptr<GnomeWindowSource> self;
};

// The C callbacks GDBus calls. Their data is a weak pointer on the heap, not the source itself, so
// a callback that runs after the source is gone finds nothing to lock and does nothing. GDBus
// frees it through freeWeak().
class GnomeWindowSourceAccess {
public:
    using Weak = std::weak_ptr<GnomeWindowSource>;

    static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        if (auto source = static_cast<Weak*>(data)->lock()) source->shellAppeared(owner);
    }
    static void vanished(GDBusConnection*, const gchar*, gpointer data) {
        if (auto source = static_cast<Weak*>(data)->lock()) source->shellVanished();
    }
    static void bridgeChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              gpointer data) {
        // The signal's parameters are not read; it serves as a prompt to ask for the whole list
        // again.
        if (auto source = static_cast<Weak*>(data)->lock()) source->fetch();
    }
    // Runs when an extension changes state. Switching ours off leads here too: the fetch then
    // fails and fetched() goes on to find out why.
    static void extensionChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data) {
        const gchar* uuid = nullptr;
        // The child may be read as a string only once the type is known.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
        g_variant_get_child(parameters, 0, "&s", &uuid);
        // The shell sends this signal for other extensions as well; those must not cause a fetch.
        if (!uuid || std::string(uuid) != kGnomeExtensionUUID) return;
        if (auto source = static_cast<Weak*>(data)->lock()) source->fetch();
    }
    static void freeWeak(gpointer data) { delete static_cast<Weak*>(data); }

    // A reply that belongs to the shell instance it was asked of.
    struct Pending {
        Weak source;
        // The value of Native::generation when the call was sent. If it was 3 and the shell has
        // vanished since, the counter stands at 4 and the reply is dropped.
        uint64_t generation;
        // Chooses the handler: true for the GetExtensionInfo reply, false for GetWindows.
        bool diagnosis;
    };
    // Shared end of the asynchronous calls made by fetch() and diagnose().
    static void replied(GObject* object, GAsyncResult* result, gpointer data) {
        // Taken over first, so that the request is freed on the dropped path too.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GErrorPtr error;
        // The call is finished before the generation is looked at, since the result has to be
        // collected even when nobody wants it.
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(object), result, error.out()));
        auto source = pending->source.lock();
        if (source && source->native_ && source->native_->generation == pending->generation) {
            if (pending->diagnosis) source->diagnosed(reply.get());
            else source->completed(reply.get(), error.get());
        }
    }
};

// Gives null off the main thread or without a session bus. A missing or refused shell still gives
// a source, whose problem() explains it, because the watch can pick up a shell that comes later.
std::shared_ptr<GnomeWindowSource> GnomeWindowSource::attach(Options options) {
    if (!onMainThread()) return nullptr;
    GErrorPtr error;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (!connection) {
        Log::line("[Workspace] GNOME: no session bus: " + errorText(error));
        return nullptr;
    }
    std::shared_ptr<GnomeWindowSource> source(new GnomeWindowSource());
    source->options_ = std::move(options);
    if (source->options_.dataDirectories.empty()) source->options_.dataDirectories = defaultDataDirectories();
    source->native_ = std::make_unique<Native>();
    source->native_->connection = connection;
    source->native_->self = source;
    // GDBus reports the name from the main loop, not from within this call, so the source still
    // knows no owner when it returns. The weak pointer made here is freed when the watch is
    // removed.
    source->native_->watch = g_bus_watch_name_on_connection(
        connection, kShellName, G_BUS_NAME_WATCHER_FLAGS_NONE, GnomeWindowSourceAccess::appeared,
        GnomeWindowSourceAccess::vanished, new GnomeWindowSourceAccess::Weak(source), GnomeWindowSourceAccess::freeWeak);
    // The first answer before the caller looks; the watch then follows
    // the name.
    GVariant* owner = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kShellName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (owner) {
        const gchar* name = nullptr;
        g_variant_get(owner, "(&s)", &name);
        // The name is borrowed from the reply, so it has to be used before the unref.
        source->shellAppeared(name);
        g_variant_unref(owner);
        // Waits for the first list, so state() is filled when attach() returns. The request that
        // shellAppeared() has already sent stays under way and publishes again when answered. For
        // a refused owner this returns at once, as owner is empty.
        source->refresh();
    } else {
        // No owner and a failed lookup are treated alike: the default condition gives the text for
        // a shell that is not running.
        source->setProblem(GnomeBridgeCondition{});
    }
    return source;
}

std::string GnomeWindowSource::untrustedShellReason(uid_t user) {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection) return "there is no session bus";
    std::string why = untrustedPeerReason(busNameOwner(connection, kShellName), {"gnome-shell"}, user);
    g_object_unref(connection);
    return why;
}

// No bus, a failed call and a reply later than two seconds all read as false.
bool GnomeWindowSource::shellOnSessionBus() {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection) return false;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kShellName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    g_object_unref(connection);
    return has;
}

// Signals and the watch are withdrawn while the connection reference is still held, which also
// frees their weak pointers. Calls still under way need no cancelling: their Pending can no longer
// lock the source.
GnomeWindowSource::~GnomeWindowSource() {
    if (!native_) return;
    if (native_->changedSubscription) g_dbus_connection_signal_unsubscribe(native_->connection, native_->changedSubscription);
    if (native_->extensionSubscription)
        g_dbus_connection_signal_unsubscribe(native_->connection, native_->extensionSubscription);
    if (native_->watch) g_bus_unwatch_name(native_->watch);
    g_object_unref(native_->connection);
}

// Returns a copy made under the mutex, so a publish() on the main thread cannot change it under
// the caller.
WindowState GnomeWindowSource::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::string GnomeWindowSource::problem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

// publish() works on a copy of the handler, so one that is already being delivered may still run
// once after it is replaced here.
void GnomeWindowSource::setChangeHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onChange_ = std::move(handler);
}

// Reached from attach() and from the name watch. It drops the previous owner's subscriptions,
// judges the new owner, then either follows it or records why not.
void GnomeWindowSource::shellAppeared(const std::string& owner) {
    Native* n = native_.get();
    // attach() and the watch both report the first owner. Without this test the second report
    // would subscribe again and discard the request under way.
    if (owner == n->owner || owner == n->refusedOwner) return;
    if (n->changedSubscription) g_dbus_connection_signal_unsubscribe(n->connection, n->changedSubscription);
    if (n->extensionSubscription) g_dbus_connection_signal_unsubscribe(n->connection, n->extensionSubscription);
    n->changedSubscription = n->extensionSubscription = 0;
    const std::string why =
        untrustedPeerReason(busNameOwner(n->connection, owner), {"gnome-shell"}, options_.user);
    if (!why.empty()) {
        n->owner.clear();
        n->refusedOwner = owner;
        // Makes replies from the previous owner stale. Because replied() drops those, completed()
        // will not run for them, so the fetch flags have to be cleared here; a fetching_ left true
        // would make later fetch() calls wait for a reply that is never handled.
        ++n->generation;
        fetching_ = false;
        fetchAgain_ = false;
        GnomeBridgeCondition next;
        next.shellRunning = true;
        next.untrustedOwner = why;
        setProblem(next);
        // An owner that is not believed leaves an empty list, not the windows of the shell before
        // it.
        publish({});
        return;
    }
    n->refusedOwner.clear();
    n->owner = owner;
    ++n->generation;
    fetching_ = false;
    fetchAgain_ = false;
    condition_.shellRunning = true;
    // Signals from the shell's own connection only.
    n->changedSubscription = g_dbus_connection_signal_subscribe(
        n->connection, owner.c_str(), kBridgeInterface, "Changed", kBridgePath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        GnomeWindowSourceAccess::bridgeChanged, new GnomeWindowSourceAccess::Weak(weak_from_this()),
        GnomeWindowSourceAccess::freeWeak);
    // Listened for beside the bridge's own signal because a bridge that is switched off or fails
    // to load cannot announce it itself.
    n->extensionSubscription = g_dbus_connection_signal_subscribe(
        n->connection, owner.c_str(), kExtensionsInterface, "ExtensionStateChanged", kShellPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, GnomeWindowSourceAccess::extensionChanged,
        new GnomeWindowSourceAccess::Weak(weak_from_this()), GnomeWindowSourceAccess::freeWeak);
    fetch();
}

// The watch also calls this when the name has no owner at the start, so it must work without a
// shell ever having been seen.
void GnomeWindowSource::shellVanished() {
    Native* n = native_.get();
    const bool wasThere = !n->owner.empty();
    if (n->changedSubscription) g_dbus_connection_signal_unsubscribe(n->connection, n->changedSubscription);
    if (n->extensionSubscription) g_dbus_connection_signal_unsubscribe(n->connection, n->extensionSubscription);
    n->changedSubscription = n->extensionSubscription = 0;
    n->owner.clear();
    n->refusedOwner.clear();
    ++n->generation;
    fetching_ = false;
    fetchAgain_ = false;
    GnomeBridgeCondition next;
    // Stays true across repeated calls, so the text keeps saying the shell went away instead of
    // changing to one that says it is not running.
    next.shellWentAway = wasThere || condition_.shellWentAway;
    setProblem(next);
    publish({});
}

// Keeps one GetWindows request under way. Signals that arrive meanwhile are folded into one
// further request: five changes during a call set fetchAgain_ once, and completed() then asks once
// more.
void GnomeWindowSource::fetch() {
    if (native_->owner.empty()) return;
    if (fetching_) {
        fetchAgain_ = true;
        return;
    }
    fetching_ = true;
    g_dbus_connection_call(native_->connection, native_->owner.c_str(), kBridgePath, kBridgeInterface, "GetWindows",
                           nullptr, G_VARIANT_TYPE("(aa{sv}t)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                           nullptr, GnomeWindowSourceAccess::replied,
                           new GnomeWindowSourceAccess::Pending{weak_from_this(), native_->generation, false});
}

// The blocking form of fetch(), for callers that need the list at once. It goes to fetched()
// directly and leaves fetching_ alone, so an asynchronous request under way still completes
// normally.
void GnomeWindowSource::refresh() {
    if (!onMainThread() || native_->owner.empty()) return;
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_sync(native_->connection, native_->owner.c_str(), kBridgePath,
                                                  kBridgeInterface, "GetWindows", nullptr,
                                                  G_VARIANT_TYPE("(aa{sv}t)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, error.out()));
    fetched(reply.get(), error.get());
}

// fetching_ is cleared before the repeat, since fetch() would otherwise just set fetchAgain_ again
// and send nothing.
void GnomeWindowSource::completed(GVariant* reply, GError* error) {
    fetching_ = false;
    fetched(reply, error);
    if (fetchAgain_) {
        fetchAgain_ = false;
        fetch();
    }
}

// Takes the result of both refresh() and completed(). A null reply covers a refusal, a timeout and
// a reply of the wrong type.
void GnomeWindowSource::fetched(GVariant* reply, GError* error) {
    if (!reply) {
        GnomeBridgeCondition next;
        next.shellRunning = true;
        next.refusedUs = error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
        // Looked up at each failure, so an extension installed while we run is noticed.
        next.installedOnDisk = installedIn(options_.dataDirectories);
        // Stored before diagnose(), because diagnosed() starts from condition_ and adds what the
        // shell says.
        condition_ = next;
        // The list empties now; the text for problem() follows later when the cause has to be
        // asked for.
        publish({});
        if (next.refusedUs) setProblem(next);
        else diagnose();
        return;
    }
    WindowState next;
    GVariantIter* windows = nullptr;
    guint64 focused = 0;
    // The iterator is allocated by this call and must be freed below; the entries it hands out
    // carry a reference each.
    g_variant_get(reply, "(aa{sv}t)", &windows, &focused);
    GVariant* entry = nullptr;
    while ((entry = g_variant_iter_next_value(windows))) {
        GVariantDict dict;
        g_variant_dict_init(&dict, entry);
        WindowRecord r;
        guint64 id = 0;
        gint32 pid = 0;
        g_variant_dict_lookup(&dict, "id", "t", &id);
        g_variant_dict_lookup(&dict, "pid", "i", &pid);
        r.windowID = id;
        // A missing or negative pid becomes 0.
        r.pid = pid > 0 ? pid : 0;
        r.title = stringOf(&dict, "title");
        std::string appID = stringOf(&dict, "app-id");
        // The GTK application id stands in when the shell gives no app id; with neither,
        // gtkApplicationID stays unset.
        if (appID.empty()) appID = stringOf(&dict, "gtk-application-id");
        if (!appID.empty()) r.gtkApplicationID = appID;
        r.resClass = stringOf(&dict, "wm-class");
        r.resName = stringOf(&dict, "wm-class-instance");
        r.role = stringOf(&dict, "role");
        r.isMinimized = boolOf(&dict, "minimized");
        r.isNormal = boolOf(&dict, "normal");
        r.isShell = boolOf(&dict, "shell");
        // A focused value of 0 means no window has focus, so it must not match an entry whose id
        // is missing and therefore reads as 0.
        r.isActive = id != 0 && id == focused;
        if (r.isActive) next.activeWindowID = id;
        g_variant_dict_clear(&dict);
        g_variant_unref(entry);
        // A window without an id could not be named in an action, so it is left out of the list.
        if (r.windowID != 0) next.windows.push_back(std::move(r));
    }
    g_variant_iter_free(windows);
    next.windowManagerName = "GNOME Shell";
    GnomeBridgeCondition working;
    working.shellRunning = working.extensionKnown = working.answering = true;
    working.extensionState = kStateEnabled;
    condition_ = working;
    setProblem(working);
    publish(std::move(next));
}

// Asks the shell itself, not the bridge, so an answer can come although the extension is off or
// broken.
void GnomeWindowSource::diagnose() {
    if (native_->owner.empty()) return;
    g_dbus_connection_call(native_->connection, native_->owner.c_str(), kShellPath, kExtensionsInterface,
                           "GetExtensionInfo", g_variant_new("(s)", kGnomeExtensionUUID), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, GnomeWindowSourceAccess::replied,
                           new GnomeWindowSourceAccess::Pending{weak_from_this(), native_->generation, true});
}

// Without a reply the condition stays as fetched() left it, and the text rests on installedOnDisk.
// If a list has arrived in the meantime, answering is already true and the problem stays empty.
void GnomeWindowSource::diagnosed(GVariant* reply) {
    GnomeBridgeCondition next = condition_;
    if (reply) {
        GVariant* info = g_variant_get_child_value(reply, 0);
        GVariantDict dict;
        g_variant_dict_init(&dict, info);
        double state = 0;
        // The shell counts as knowing the extension when its entry has a state; the number arrives
        // as a double.
        next.extensionKnown = g_variant_dict_lookup(&dict, "state", "d", &state);
        next.extensionState = static_cast<int>(state);
        next.extensionError = stringOf(&dict, "error");
        g_variant_dict_clear(&dict);
        g_variant_unref(info);
    }
    setProblem(next);
}

// Keeps the condition, and stores and logs its text when that text is new, so repeated failures
// with the same cause give one log line.
void GnomeWindowSource::setProblem(GnomeBridgeCondition condition) {
    condition_ = condition;
    const std::string text = gnomeBridgeProblem(condition);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // logged_ lets the very first call through even when the text is empty like problem_. A
        // first success then marks the start silently, and a later recovery is logged as one.
        if (text == problem_ && logged_) return;
        problem_ = text;
    }
    if (!text.empty()) Log::line("[Workspace] GNOME: " + text);
    else if (logged_) Log::line("[Workspace] GNOME: the window bridge answers again");
    logged_ = true;
}

// The handler is copied and called after the mutex is released: it may well call state() or
// problem(), which lock the same mutex.
void GnomeWindowSource::publish(WindowState next) {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = std::move(next);
        handler = onChange_;
    }
    if (handler) handler();
}

// Sends an action to the bridge without waiting for an answer; a failure is not reported to the
// caller. May be used from any thread, as the owner is read on the main thread.
void GnomeWindowSource::call(const char* method, GVariant* parameters) {
    // New parameters are floating. Taking a real reference keeps them alive until the posted
    // function runs, and its unref balances this one whether or not the call was sent.
    g_variant_ref_sink(parameters);
    std::weak_ptr<GnomeWindowSource> weak = weak_from_this();
    std::string name = method;
    performOnMainThread([weak, name, parameters] {
        // The shell may have gone between the request and this moment; the action is then dropped.
        if (auto source = weak.lock(); source && !source->native_->owner.empty()) {
            g_dbus_connection_call(source->native_->connection, source->native_->owner.c_str(), kBridgePath,
                                   kBridgeInterface, name.c_str(), parameters, nullptr,
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr, nullptr);
        }
        g_variant_unref(parameters);
    });
}

namespace {

// Gives the argument tuple of Minimize and Close: ids 7 and 9 become ([7, 9],). The result is
// floating, and call() takes it over.
GVariant* idList(const std::vector<uint64_t>& ids) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("at"));
    for (uint64_t id : ids) g_variant_builder_add(&builder, "t", static_cast<guint64>(id));
    return g_variant_new("(at)", &builder);
}

}  // namespace

// An empty list sends nothing, here and in close().
void GnomeWindowSource::minimize(const std::vector<uint64_t>& windowIDs) {
    if (!windowIDs.empty()) call("Minimize", idList(windowIDs));
}

void GnomeWindowSource::close(const std::vector<uint64_t>& windowIDs) {
    if (!windowIDs.empty()) call("Close", idList(windowIDs));
}

void GnomeWindowSource::activate(uint64_t windowID) {
    call("Activate", g_variant_new("(t)", static_cast<guint64>(windowID)));
}

void GnomeWindowSource::unfullscreen(uint64_t windowID) {
    call("Unfullscreen", g_variant_new("(t)", static_cast<guint64>(windowID)));
}

}  // namespace hushwall
