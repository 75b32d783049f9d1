/*
 * Puts a pretend compositor on the bus from a private thread. The constructor starts run(), which
 * connects, registers two objects, requests the names, and passes the outcome back through a
 * promise before it enters its main loop. From then on that loop answers calls through
 * Access::method and fires Access::sendReports, both working from the pid and identifier given at
 * construction. The destructor makes the loop quit and joins the thread, and run() itself releases
 * what it created.
 */
#include "Support/BusNameStandIn.hpp"

#include <nlohmann/json.hpp>

namespace hushwall::test {

namespace {

// run() picks the interfaces by position, [0] for /Scripting and [1] for the window bridge, so
// their order here matters. GDBus checks incoming calls against this description, and the replies
// in Access::method must match its out types.
constexpr const char* kXML = R"(<node>
  <interface name="org.kde.kwin.Scripting">
    <method name="loadScript"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="i" direction="out"/></method>
    <method name="start"/>
    <method name="unloadScript"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
  <interface name="org.hushwall.WindowBridge1">
    <method name="GetWindows"><arg type="aa{sv}" direction="out"/><arg type="t" direction="out"/></method>
    <method name="Activate"><arg type="t" direction="in"/></method>
    <method name="Minimize"><arg type="at" direction="in"/></method>
    <method name="Close"><arg type="at" direction="in"/></method>
    <signal name="Changed"/>
  </interface>
</node>)";

}  // namespace

// Nested so that the plain functions GLib calls back can reach the private members through their
// gpointer.
struct BusNameStandIn::Access {
    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<BusNameStandIn*>(data);
        // One handler serves both objects and goes by method name alone, which works because the
        // two interfaces share no name.
        if (g_strcmp0(name, "loadScript") == 0) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 1));
        } else if (g_strcmp0(name, "unloadScript") == 0) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
        } else if (g_strcmp0(name, "GetWindows") == 0) {
            GVariantBuilder windows, window;
            g_variant_builder_init(&windows, G_VARIANT_TYPE("aa{sv}"));
            g_variant_builder_init(&window, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&window, "{sv}", "id", g_variant_new_uint64(7));
            g_variant_builder_add(&window, "{sv}", "pid", g_variant_new_int32(self->pid_));
            g_variant_builder_add(&window, "{sv}", "title", g_variant_new_string("Forged"));
            g_variant_builder_add(&window, "{sv}", "app-id", g_variant_new_string(self->appID_.c_str()));
            g_variant_builder_add(&window, "{sv}", "normal", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&windows, "a{sv}", &window);
            // The builders are consumed here, so no unref follows. The second value is read as 64
            // bits from the variadic arguments, hence guint64. It equals the id of the only
            // window, which makes that window the focused one.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(aa{sv}t)", &windows, guint64{7}));
        } else {
            // start, Activate, Minimize and Close have no out arguments, so an empty reply
            // completes them. Without one the caller would wait until its timeout.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    static gboolean sendReports(gpointer data) {
        auto* self = static_cast<BusNameStandIn*>(data);
        const std::string text = self->report();
        // Both argument tuples are built anew on each tick, since a call consumes the floating
        // variant it is given.
        for (GVariant* arguments : {g_variant_new("(s)", text.c_str()),
                                    g_variant_new("(ss)", "0123456789abcdef0123456789abcdef", text.c_str())}) {
            // With no callback nobody waits for an answer, so an absent receiver does not hold up
            // the loop, and the flag keeps the bus from launching one.
            g_dbus_connection_call(self->connection_, "org.hushwall.HushwallPanel.KWinWindows",
                                   "/org/hushwall/HushwallPanel/KWinWindows", "org.hushwall.KWinWindows", "Report",
                                   arguments, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr,
                                   nullptr);
        }
        g_dbus_connection_emit_signal(self->connection_, nullptr, "/org/hushwall/WindowBridge",
                                      "org.hushwall.WindowBridge1", "Changed", nullptr, nullptr);
        return G_SOURCE_CONTINUE;
    }
};

BusNameStandIn::BusNameStandIn(const std::string& address, pid_t pid, const std::string& appID,
                               std::vector<std::string> names)
    : pid_(pid), appID_(appID), names_(std::move(names)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    // Waits until run() has reported, so context_ and loop_ are set before the destructor can use
    // them.
    ok_ = started.get();
}

BusNameStandIn::~BusNameStandIn() {
    // The quit is queued on the thread's own context. A direct g_main_loop_quit() could come
    // before g_main_loop_run() and be lost, and join() would then hang.
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
}

std::string BusNameStandIn::report() const {
    const nlohmann::json window = {{"id", "{forged}"}, {"desktopFileName", appID_}, {"resourceClass", appID_},
                                   {"caption", "Forged"}, {"pid", pid_}, {"normal", true}};
    // "active" repeats the window's id to mark it as focused. The explicit array() keeps "windows"
    // a list even with a single entry: {"active":"{forged}","windows":[{...}]}.
    return nlohmann::json{{"active", "{forged}"}, {"windows", nlohmann::json::array({window})}}.dump();
}

void BusNameStandIn::run(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // Must precede the registrations: GDBus delivers method calls to the context that was the
    // thread default when the object was registered, and this thread runs only this one.
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Carries the result through the steps below. A failure skips the remaining requests but not
    // the loop, so the promise is still fulfilled and the destructor still has a loop to stop.
    bool owned = connection_ != nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    static const GDBusInterfaceVTable vtable = {&Access::method, nullptr, nullptr, {}};
    if (owned) {
        owned = g_dbus_connection_register_object(connection_, "/Scripting", info->interfaces[0], &vtable, this,
                                                  nullptr, nullptr) &&
                g_dbus_connection_register_object(connection_, "/org/hushwall/WindowBridge", info->interfaces[1],
                                                  &vtable, this, nullptr, nullptr);
    }
    for (const auto& name : names_) {
        if (!owned) break;
        // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1: the primary owner.
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // Stays 0 if the call fails, so a missing reply counts as not owned. A name held by
        // another connection answers 3, which ends the round with false too.
        guint32 answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        owned = answer == 1;
    }
    GSource* timer = g_timeout_source_new(200);
    g_source_set_callback(timer, &Access::sendReports, this, nullptr);
    // Attached to this context by hand, as g_timeout_add() would use the default one. Without a
    // connection the timer stays idle, because sendReports needs connection_.
    if (connection_) g_source_attach(timer, context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // Comes after loop_ is set, because the constructor may return, and the destructor run, as
    // soon as this is done.
    ready.set_value(owned);
    g_main_loop_run(loop_);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_node_info_unref(info);
    if (connection_) {
        // Closing the connection makes the bus release the names, so another owner can take them
        // afterwards.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

}  // namespace hushwall::test
