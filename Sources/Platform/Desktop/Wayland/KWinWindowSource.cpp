/*
 * Follows KWin's windows through a script loaded into KWin, which calls back over D-Bus. attach()
 * exports the object, takes the bus name and watches for KWin; when KWin appears, a copy of the
 * script carrying a fresh secret is loaded and started. Report calls replace state_, and
 * NextActions calls are held open until queue() has something to send or a timer ends.
 * methodCall() accepts calls that come from KWin's own connection and carry the current secret.
 * mutex_ guards state_, problem_, ids_, queued_ and onChange_, while Native is worked on in the
 * thread whose main context attach() was called with.
 */
#include "Platform/Desktop/Wayland/KWinWindowSource.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Platform/Desktop/GLibPtr.hpp"
#include "Platform/Desktop/Wayland/PeerProcess.hpp"
#include "Platform/Foundation/Log.hpp"

namespace hushwall {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKWinName = "org.kde.KWin";

// GDBus rejects calls that do not fit this description, which is why methodCall() unpacks the
// arguments without checking types and takes whatever is not Report for NextActions.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.hushwall.KWinWindows">
    <method name="Report">
      <arg type="s" name="secret" direction="in"/>
      <arg type="s" name="report" direction="in"/>
    </method>
    <method name="NextActions">
      <arg type="s" name="secret" direction="in"/>
      <arg type="s" name="actions" direction="out"/>
    </method>
  </interface>
</node>)";

// The script we load runs inside KWin: it must be a regular file that only
// root or we can change.
std::string unsafeScriptReason(const fs::path& path) {
    struct stat st {};
    // stat follows links, so the tests below judge the file a link leads to.
    if (::stat(path.c_str(), &st) != 0) return "it cannot be read";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "it belongs to another user";
    // Mode 0644 passes; 0664 is refused for its group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "others may change it";
    return {};
}

// Why the owner of org.kde.KWin is not KWin; empty when it is.
std::string untrustedKWinReason(GDBusConnection* bus, uid_t user) {
    return untrustedPeerReason(busNameOwner(bus, kKWinName), {"kwin_wayland", "kwin_x11"}, user);
}

// 128 random bits as hex; empty when the kernel gives none.
std::string makeSecret() {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so it is
    // repeated until the 16 bytes are full.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xaf becomes "af", and 16 bytes give 32 characters.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Goes through the whole text instead of stopping at the first difference, so the time taken does
// not tell how much matched. An empty expected secret matches nothing, which shuts callers out
// before a script is loaded and after KWin has gone.
bool sameSecret(const std::string& expected, const char* given) {
    if (expected.empty() || !given) return false;
    const size_t length = std::strlen(given);
    if (length != expected.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i) difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return difference == 0;
}

// A folder only we may enter: in the runtime directory when there is one.
fs::path privateFolder() {
    // The temporary directory is tried second, also when the runtime directory is set but no
    // folder can be made in it.
    std::vector<std::string> bases;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) bases.emplace_back(runtime);
    bases.emplace_back(g_get_tmp_dir());
    for (const auto& base : bases) {
        std::string pattern = base + "/hushwall-kwin-XXXXXX";
        // mkdtemp creates the folder with mode 0700 and writes the chosen name over the X
        // characters, so pattern is then the real path.
        if (::mkdtemp(pattern.data())) return pattern;
    }
    return {};
}

}  // namespace

// Handed to GLib as a raw pointer in callbacks and timers, although the source owns it. The
// destructor therefore has to withdraw or cancel them before this goes away.
struct KWinWindowSource::Native {
    GDBusConnection* bus = nullptr;
    // The main context of the thread that called attach(); queue() posts to it from other threads.
    GMainContext* context = nullptr;
    guint registration = 0;
    guint watch = 0;
    // Without the name the script's calls would go elsewhere, so kwinAppeared() loads nothing
    // while this is false.
    bool ownsName = false;
    std::string kwinOwner;  // unique name of KWin's connection; empty while gone
    // Set at the first appearance, to tell KWin's return from its start in the log.
    bool kwinSeen = false;
    bool reported = false;  // the loaded script has reported
    fs::path script;
    // The copy KWin loads (the script with this load's secret), until the
    // script has reported.
    fs::path scriptCopy;
    std::string secret;
    bool refusalLogged = false;
    std::string refusedOwner;  // a non-KWin owner of org.kde.KWin, logged once
    // The NextActions call being held, at most one. It is ours until it is answered or released.
    GDBusMethodInvocation* pendingPoll = nullptr;
    // Zero when no timer runs; the same goes for firstReportTimer.
    guint pollTimer = 0;
    guint firstReportTimer = 0;
    GCancellable* cancellable = nullptr;
    Options options;
    std::weak_ptr<KWinWindowSource> owner;
};

// The callbacks and steps that need the source's private parts. A callback locks the owner before
// using the source, so the source stays alive for as long as the callback runs.
struct KWinWindowSourceAccess {
    using Native = KWinWindowSource::Native;

    // Deletes the folder made for the copy together with the file, so scriptCopy must always be a
    // file directly inside such a folder. Calling it again does nothing, as the path is cleared.
    static void removeScriptCopy(Native& n) {
        if (n.scriptCopy.empty()) return;
        std::error_code ec;
        fs::remove_all(n.scriptCopy.parent_path(), ec);
        n.scriptCopy.clear();
    }

    // The script with a new secret, in a file only we may read; empty
    // (and `why` set) when it cannot be written.
    static fs::path writeScriptCopy(Native& n, std::string& why) {
        removeScriptCopy(n);
        // Replaces the secret for each load, so a script left over from an earlier load is refused
        // from here on.
        n.secret = makeSecret();
        if (n.secret.empty()) {
            why = "no random secret could be made";
            return {};
        }
        std::string text;
        {
            const int in = ::open(n.script.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) {
                why = "it cannot be read";
                return {};
            }
            char buffer[65536];
            ssize_t got;
            while ((got = ::read(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
            ::close(in);
        }
        const fs::path folder = privateFolder();
        if (folder.empty()) {
            why = "no private folder could be made for its copy";
            return {};
        }
        const fs::path copy = folder / KWinWindowSource::scriptFileName;
        // O_EXCL makes this fail if the file exists already, and 0600 keeps the secret from other
        // users.
        const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The secret is a line of script in front of the original text. It consists of hex digits,
        // so it needs no escaping inside the quotes.
        const std::string content = "var secret = \"" + n.secret + "\";\n" + text;
        bool written = out >= 0;
        // A write may take just part of the text; done marks where the next one continues.
        for (size_t done = 0; written && done < content.size();) {
            const ssize_t put = ::write(out, content.data() + done, content.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) written = false;
            else done += static_cast<size_t>(put);
        }
        if (out >= 0) ::close(out);
        if (!written) {
            // scriptCopy is not set yet, so removeScriptCopy() would not find this folder and it
            // has to be removed here.
            std::error_code ec;
            fs::remove_all(folder, ec);
            why = "its private copy cannot be written";
            return {};
        }
        n.scriptCopy = copy;
        return copy;
    }

    // The script the options name, or the first of scriptCandidates that
    // is there; empty when there is none.
    static fs::path findScript(const KWinWindowSource::Options& options) {
        // A path from the options is returned without a look at the disk; attach() tests it
        // afterwards along with the found ones.
        if (options.scriptPath) return *options.scriptPath;
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        // If our own executable cannot be read, an empty path is passed on, which gives no
        // candidates.
        for (const auto& candidate : KWinWindowSource::scriptCandidates(ec ? fs::path() : exe)) {
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
        return {};
    }

    // Exports the object the script reports to; false (the problem set)
    // when the bus refuses it.
    static bool serveReports(KWinWindowSource& source) {
        Native& n = *source.native_;
        GErrorPtr error;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {&methodCall, nullptr, nullptr, {}};
        // The object gets the raw Native pointer and no free function, so it must be unregistered
        // before Native is destroyed.
        n.registration = g_dbus_connection_register_object(n.bus, KWinWindowSource::objectPath, info->interfaces[0],
                                                           &vtable, &n, nullptr, error.out());
        g_dbus_node_info_unref(info);
        if (n.registration) return true;
        source.setProblem("Hushwall cannot take KWin's window reports (" + errorText(error) +
                          "): budgets, focus events and hiding do not work on this desktop. Restart Hushwall.");
        return false;
    }

    // Takes the bus name the script calls; the problem says so when another
    // program holds it.
    static void takeBusName(KWinWindowSource& source) {
        Native& n = *source.native_;
        GErrorPtr error;
        // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1: we are the primary owner.
        GVariantPtr reply(g_dbus_connection_call_sync(n.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", KWinWindowSource::busName, 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                      error.out()));
        // Stays 0 when the call fails, which counts as not owning the name.
        guint32 answer = 0;
        if (reply) g_variant_get(reply.get(), "(u)", &answer);
        n.ownsName = answer == 1 || answer == 4;  // primary owner, or already ours
        if (n.ownsName) return;
        source.setProblem(std::string("Another program holds the session-bus name ") + KWinWindowSource::busName +
                          " that KWin's window reports go to (" +
                          errorText(error, "another copy of Hushwall may be running") +
                          "): budgets, focus events and hiding do not work on this desktop. Quit the other copy, "
                          "then restart Hushwall.");
    }

    static std::shared_ptr<KWinWindowSource> lock(Native* native) { return native->owner.lock(); }

    // Answers the held NextActions call with the whole queue and empties it. One queued minimize
    // gives [{"action":"minimize","window":"..."}], an empty queue gives []. With no call held the
    // queue is left alone, and the script's next request collects it.
    static void answerPoll(KWinWindowSource& source) {
        Native& n = *source.native_;
        if (!n.pendingPoll) return;
        nlohmann::json actions = nlohmann::json::array();
        {
            std::lock_guard<std::mutex> lock(source.mutex_);
            for (auto& [action, window] : source.queued_) actions.push_back({{"action", action}, {"window", window}});
            source.queued_.clear();
        }
        // Returning the value gives the invocation away, so pendingPoll is cleared first and
        // cannot be answered twice.
        GDBusMethodInvocation* invocation = n.pendingPoll;
        n.pendingPoll = nullptr;
        if (n.pollTimer) g_source_remove(n.pollTimer);
        n.pollTimer = 0;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", actions.dump().c_str()));
    }

    static bool hasQueued(KWinWindowSource& source) {
        std::lock_guard<std::mutex> lock(source.mutex_);
        return !source.queued_.empty();
    }

    // Takes a report over as the new state. The first good one after a load also ends the waiting:
    // the copy is deleted, the timer stopped and the problem cleared.
    static void report(KWinWindowSource& source, const char* text) {
        Native& n = *source.native_;
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(source.mutex_);
            // Parsed under the mutex because it changes ids_, which queue() reads from other
            // threads.
            auto state = parseKWinReport(text, source.ids_);
            // Text that is not a report keeps the last state and does not count as the first
            // report.
            if (!state) return;
            // The report does not carry KWin's process id; kwinAppeared() set it, and it would be
            // lost in the move below.
            state->windowManagerPID = source.state_.windowManagerPID;
            source.state_ = std::move(*state);
            handler = source.onChange_;
        }
        if (!n.reported) {
            n.reported = true;
            removeScriptCopy(n);  // KWin has read it
            if (n.firstReportTimer) g_source_remove(n.firstReportTimer);
            n.firstReportTimer = 0;
            source.setProblem({});
            Log::line("[Workspace] KWin: following windows through the window script");
        }
        // Called after the mutex is released and the problem is cleared, so a handler that calls
        // state() or problem() does not deadlock and sees both up to date.
        if (handler) handler();
    }

    // Entry point for the script's calls. The sender is compared first, which admits KWin's
    // connection; the secret then tells our script from others running inside KWin, as they share
    // that connection.
    static void methodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto source = lock(static_cast<Native*>(data));
        if (!source) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
            return;
        }
        Native& n = *source->native_;
        // Both are unique connection names. An empty kwinOwner means that no KWin is followed at
        // present, and nobody is let in.
        if (n.kwinOwner.empty() || !sender || n.kwinOwner != sender) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "only KWin may call this object");
            return;
        }
        const gchar* secret = nullptr;
        g_variant_get_child(parameters, 0, "&s", &secret);
        if (!sameSecret(n.secret, secret)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "only Hushwall's window script may call this object");
            // One line per source, since a script that keeps calling would otherwise fill the log.
            if (!n.refusalLogged) {
                n.refusalLogged = true;
                Log::line(std::string("[Workspace] KWin: refused a ") +
                          (g_strcmp0(method, "Report") == 0 ? "window report" : "request for window actions") +
                          " without this run's secret (another script in KWin sent it); only Hushwall's own "
                          "window script is believed");
            }
            return;
        }
        // The report is handled before the reply goes out, so the new state is in place when the
        // script gets its answer.
        if (g_strcmp0(method, "Report") == 0) {
            const gchar* text = nullptr;
            g_variant_get(parameters, "(&s&s)", nullptr, &text);
            report(*source, text);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        // NextActions: a request still held is answered empty first.
        if (n.pendingPoll) {
            GDBusMethodInvocation* old = n.pendingPoll;
            n.pendingPoll = nullptr;
            g_dbus_method_invocation_return_value(old, g_variant_new("(s)", "[]"));
        }
        if (n.pollTimer) g_source_remove(n.pollTimer);
        n.pollTimer = 0;
        n.pendingPoll = invocation;
        // Actions queued between two polls are waiting already and go out at once.
        if (hasQueued(*source)) {
            answerPoll(*source);
            return;
        }
        // With nothing to send the call is held. When actionPollLimit has passed, answerPoll()
        // replies with an empty list unless an action came first.
        n.pollTimer = g_timeout_add(static_cast<guint>(n.options.actionPollLimit.count()),
                                    +[](gpointer data) -> gboolean {
                                        auto* native = static_cast<Native*>(data);
                                        // This timer ends by returning G_SOURCE_REMOVE. Clearing
                                        // the id first keeps answerPoll() from removing it a
                                        // second time.
                                        native->pollTimer = 0;
                                        if (auto s = lock(native)) answerPoll(*s);
                                        return G_SOURCE_REMOVE;
                                    },
                                    &n);
    }

    // Calls KWin's scripting object, with ten seconds to answer. NO_AUTO_START keeps the bus from
    // launching a KWin that is not there. The callback gets Native as a raw pointer, so it must
    // test for cancellation before using it.
    static void call(Native& n, const char* method, GVariant* parameters, const GVariantType* replyType,
                     GAsyncReadyCallback done) {
        g_dbus_connection_call(n.bus, kKWinName, "/Scripting", "org.kde.kwin.Scripting", method, parameters, replyType,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, n.cancellable, done, &n);
    }

    // unloadScript (a copy of ours left by an earlier run), loadScript, start.
    static void loadScript(Native& n) {
        // Starts a chain in which each reply sends the next call. From here on a report counts as
        // the first of this load.
        n.reported = false;
        call(n, "unloadScript", g_variant_new("(s)", KWinWindowSource::scriptPluginName), nullptr,
             +[](GObject* object, GAsyncResult* result, gpointer data) {
                 GErrorPtr error;
                 GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(object), result, error.out()));
                 // Cancelled means the destructor has run, so data may point to freed memory and
                 // must not be touched. Other errors are ignored, as there is often no old script
                 // to unload.
                 if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
                 auto* native = static_cast<Native*>(data);
                 std::string why;
                 // Written just before it is needed, after the old script has been unloaded.
                 const fs::path copy = writeScriptCopy(*native, why);
                 if (copy.empty()) {
                     if (auto source = lock(native)) {
                         source->setProblem("Hushwall's window script for KWin (" + native->script.string() +
                                            ") is not loaded: " + why +
                                            ". Budgets, focus events and hiding do not work on this desktop. "
                                            "Restart Hushwall.");
                     }
                     return;
                 }
                 call(*native, "loadScript",
                      g_variant_new("(ss)", copy.c_str(), KWinWindowSource::scriptPluginName),
                      G_VARIANT_TYPE("(i)"), &loaded);
             });
    }

    // Continues after loadScript. Both ways of being refused delete the copy, because no report
    // will come to do it.
    static void loaded(GObject* object, GAsyncResult* result, gpointer data) {
        GErrorPtr error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(object), result, error.out()));
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        auto* native = static_cast<Native*>(data);
        auto source = lock(native);
        if (!source) return;
        if (!reply) {
            removeScriptCopy(*native);
            source->setProblem("KWin refused to load Hushwall's window script (" + errorText(error) +
                               "): budgets, focus events and hiding do not work on this desktop. Restart Hushwall; "
                               "if KWin still refuses, log out and back in.");
            return;
        }
        gint32 id = -1;
        g_variant_get(reply.get(), "(i)", &id);
        // A negative number in a successful reply means the plugin name is already in use.
        if (id < 0) {
            removeScriptCopy(*native);
            source->setProblem(
                "KWin refused to load Hushwall's window script (a script named \"" +
                std::string(KWinWindowSource::scriptPluginName) +
                "\" is already running in KWin): budgets, focus events and hiding do not work on this desktop. "
                "Quit any other copy of Hushwall, then restart it.");
            return;
        }
        call(*native, "start", nullptr, nullptr, +[](GObject* object, GAsyncResult* result, gpointer data) {
            GErrorPtr error;
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(object), result, error.out()));
            if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            auto* native = static_cast<Native*>(data);
            auto source = lock(native);
            if (!source) return;
            if (error) {
                removeScriptCopy(*native);
                source->setProblem("KWin did not start Hushwall's window script (" + errorText(error) +
                                   "): budgets, focus events and hiding do not work on this desktop. Restart "
                                   "Hushwall; if that does not help, log out and back in.");
                return;
            }
            // The script can report before the reply to start arrives; a timer would then wait for
            // something that has already happened.
            if (native->reported) return;
            if (native->firstReportTimer) g_source_remove(native->firstReportTimer);
            // A start without an error does not prove that the script works, so its first report
            // has a time limit.
            native->firstReportTimer = g_timeout_add(
                static_cast<guint>(native->options.firstReportLimit.count()),
                +[](gpointer data) -> gboolean {
                    auto* native = static_cast<Native*>(data);
                    native->firstReportTimer = 0;
                    auto source = lock(native);
                    if (source && !native->reported) {
                        // The secret is kept, so a report that comes after the limit is still
                        // accepted and clears this problem again.
                        removeScriptCopy(*native);
                        source->setProblem(
                            "KWin loaded Hushwall's window script but the script does not run (KWin's log may say "
                            "why): budgets, focus events and hiding do not work on this desktop. Reinstall "
                            "Hushwall, then restart it.");
                    }
                    return G_SOURCE_REMOVE;
                },
                native);
        });
    }

    // Called by the name watch when the name gets an owner, both at the start and after a restart
    // of KWin. It judges the owner again each time, since attach() has judged only the first.
    static void kwinAppeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
        auto* native = static_cast<Native*>(data);
        auto source = lock(native);
        if (!source) return;
        const bool returned = native->kwinSeen;
        native->kwinSeen = true;
        // Whoever took the name after KWin is not followed.
        const auto peer = busNameOwner(bus, owner);
        const std::string why = untrustedPeerReason(peer, {"kwin_wayland", "kwin_x11"}, native->options.user);
        if (!why.empty()) {
            // With no owner set, methodCall() turns callers away while the name is in these hands.
            native->kwinOwner.clear();
            if (native->refusedOwner != owner) {
                native->refusedOwner = owner;
                source->setProblem("the session-bus name org.kde.KWin belongs to a program that is not KWin (" +
                                   why +
                                   "), so its window reports are not believed: budgets, focus events and hiding "
                                   "do not work on this desktop. Log out and back in.");
            }
            return;
        }
        native->kwinOwner = owner;
        // Zero when the peer could not be looked up.
        const pid_t pid = peer ? peer->pid : 0;
        {
            std::lock_guard<std::mutex> lock(source->mutex_);
            source->state_.windowManagerPID = pid;
            source->state_.windowManagerName = "KWin";
        }
        if (returned) Log::line("[Workspace] KWin is back on the session bus: loading the window script again");
        // Without our bus name the problem set by takeBusName() stands and no script is loaded.
        if (native->ownsName) loadScript(*native);
    }

    // Puts back what belongs to one run of KWin, so that kwinAppeared() can begin afresh.
    static void kwinVanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* native = static_cast<Native*>(data);
        auto source = lock(native);
        // The watch also reports a name that has no owner at the start, and a refused owner
        // leaving. Neither had windows here, so nothing is reset.
        if (!source || !native->kwinSeen || native->kwinOwner.empty()) return;
        native->kwinOwner.clear();
        native->reported = false;
        // An empty secret matches nothing in sameSecret(), so the old script's calls stay refused
        // until the next load.
        native->secret.clear();
        removeScriptCopy(*native);
        if (native->firstReportTimer) g_source_remove(native->firstReportTimer);
        native->firstReportTimer = 0;
        if (native->pendingPoll) {
            // The caller has left the bus, so the held call is released without a reply.
            g_object_unref(native->pendingPoll);
            native->pendingPoll = nullptr;
        }
        if (native->pollTimer) g_source_remove(native->pollTimer);
        native->pollTimer = 0;
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(source->mutex_);
            source->state_ = WindowState{};
            // Waiting actions name windows of the KWin that is gone and must not reach the next
            // one.
            source->queued_.clear();
            handler = source->onChange_;
        }
        source->setProblem(
            "KWin has gone away (it left the session bus): budgets, focus events and hiding are paused until it is "
            "back. Log out and back in if the desktop does not recover.");
        if (handler) handler();
    }
};

// A missing bus, a failed call and no answer within two seconds all give false.
bool KWinWindowSource::kwinOnSessionBus() {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kKWinName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    if (!reply) return false;
    gboolean has = FALSE;
    g_variant_get(reply.get(), "(b)", &has);
    return has;
}

// For /opt/app/bin/hushwall this gives the script file in /opt/app/bin and then in
// /opt/app/share/hushwall/kwin. An empty path, or one without a folder, gives no candidates.
std::vector<fs::path> KWinWindowSource::scriptCandidates(const fs::path& executable) {
    if (executable.empty() || !executable.has_parent_path()) return {};
    const fs::path dir = executable.parent_path();
    return {dir / scriptFileName, (dir.parent_path() / "share" / "hushwall" / "kwin" / scriptFileName).lexically_normal()};
}

// Null means there is no KWin to follow, or that the owner of its name is not believed. Trouble on
// our own side, such as a missing script, still returns a source, so that problem() can tell the
// user.
std::shared_ptr<KWinWindowSource> KWinWindowSource::attach(Options options) {
    if (!kwinOnSessionBus()) return nullptr;
    GErrorPtr error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
        Log::line("[Workspace] KWin: no session bus: " + errorText(error));
        return nullptr;
    }
    if (std::string why = untrustedKWinReason(bus.get(), options.user); !why.empty()) {
        Log::line("[Workspace] KWin: the session-bus name org.kde.KWin belongs to a program that is not KWin (" +
                  why + "): the KWin window source is not used");
        return nullptr;
    }
    std::shared_ptr<KWinWindowSource> source(new KWinWindowSource());
    source->native_ = std::make_unique<Native>();
    Native& n = *source->native_;
    n.bus = bus.release();
    // Takes a reference, which the destructor gives back.
    n.context = g_main_context_ref_thread_default();
    n.cancellable = g_cancellable_new();
    n.options = options;
    n.owner = source;

    n.script = KWinWindowSourceAccess::findScript(options);
    if (n.script.empty()) {
        source->setProblem(std::string("Hushwall's window script for KWin (") + scriptFileName +
                           ") is missing from its installation: budgets, focus events and hiding do not work on this "
                           "desktop. Reinstall Hushwall.");
        return source;
    }
    if (std::string reason = unsafeScriptReason(n.script); !reason.empty()) {
        source->setProblem("Hushwall's window script for KWin (" + n.script.string() + ") is not loaded: " + reason +
                           ". Budgets, focus events and hiding do not work on this desktop. Reinstall Hushwall.");
        n.script.clear();
        return source;
    }

    if (!KWinWindowSourceAccess::serveReports(*source)) return source;
    // The object is exported before the name is taken, so whoever finds the name finds the object
    // too. A failure here does not end attach(): KWin is still watched, but no script is loaded.
    KWinWindowSourceAccess::takeBusName(*source);
    // Comes last because its callback may load the script, which needs the object and the name in
    // place.
    n.watch = g_bus_watch_name_on_connection(n.bus, kKWinName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &KWinWindowSourceAccess::kwinAppeared,
                                             &KWinWindowSourceAccess::kwinVanished, &n, nullptr);
    return source;
}

KWinWindowSource::~KWinWindowSource() {
    if (!native_) return;
    Native& n = *native_;
    // Comes first: replies still under way then end as cancelled, and their callbacks return
    // without touching Native.
    g_cancellable_cancel(n.cancellable);
    if (n.watch) g_bus_unwatch_name(n.watch);
    if (n.pollTimer) g_source_remove(n.pollTimer);
    if (n.firstReportTimer) g_source_remove(n.firstReportTimer);
    // Lets a waiting script go on with an empty list instead of leaving its call open.
    if (n.pendingPoll) g_dbus_method_invocation_return_value(n.pendingPoll, g_variant_new("(s)", "[]"));
    if (n.registration) g_dbus_connection_unregister_object(n.bus, n.registration);
    KWinWindowSourceAccess::removeScriptCopy(n);
    // KWin would keep the script running after we are gone. The call waits at most one second, so
    // a hanging KWin cannot hold up the exit for long.
    if (!n.kwinOwner.empty() && !n.script.empty()) {
        GVariantPtr reply(g_dbus_connection_call_sync(n.bus, kKWinName, "/Scripting", "org.kde.kwin.Scripting",
                                                      "unloadScript", g_variant_new("(s)", scriptPluginName), nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr));
    }
    if (n.ownsName) {
        GVariantPtr reply(g_dbus_connection_call_sync(n.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", busName), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      1000, nullptr, nullptr));
    }
    // Released last, since the calls above still use the connection.
    g_object_unref(n.cancellable);
    g_object_unref(n.bus);
    g_main_context_unref(n.context);
}

WindowState KWinWindowSource::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void KWinWindowSource::setChangeHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onChange_ = std::move(handler);
}

std::string KWinWindowSource::problem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

// Logs a text when it changes, and after the mutex is released. An empty text clears the problem
// without a log line.
void KWinWindowSource::setProblem(std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (problem_ == text) return;
        problem_ = text;
    }
    if (!text.empty()) Log::line("[Workspace] KWin: " + text);
}

// Usable from any thread: the actions are stored under the mutex, and the answer is sent in the
// context that handles the script's calls.
void KWinWindowSource::queue(const char* action, const std::vector<uint64_t>& windowIDs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint64_t id : windowIDs) {
            // Numbers that ids_ no longer knows belong to closed windows and are skipped.
            if (auto kwinID = ids_.kwinID(id)) queued_.emplace_back(action, *kwinID);
        }
        // Tests the whole queue, so actions left from earlier calls are still sent even if none of
        // these windows is known.
        if (queued_.empty()) return;
    }
    // The mutex must be free by now: when the caller already runs in that context, the function is
    // called directly and answerPoll() locks it again. The weak pointer lets a posted call outlive
    // the source, and the last argument frees it.
    auto* weak = new std::weak_ptr<KWinWindowSource>(weak_from_this());
    g_main_context_invoke_full(
        native_->context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            if (auto source = static_cast<std::weak_ptr<KWinWindowSource>*>(data)->lock()) {
                KWinWindowSourceAccess::answerPoll(*source);
            }
            return G_SOURCE_REMOVE;
        },
        weak, +[](gpointer data) { delete static_cast<std::weak_ptr<KWinWindowSource>*>(data); });
}

void KWinWindowSource::minimize(const std::vector<uint64_t>& windowIDs) { queue("minimize", windowIDs); }

void KWinWindowSource::close(const std::vector<uint64_t>& windowIDs) { queue("close", windowIDs); }

void KWinWindowSource::activate(uint64_t windowID) { queue("activate", {windowID}); }

}  // namespace hushwall
