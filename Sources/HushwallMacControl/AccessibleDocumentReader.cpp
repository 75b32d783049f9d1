#include "HushwallMacControl/AccessibleDocumentReader.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Platform/Foundation/FileIO.hpp"

namespace hushwall {

namespace {

constexpr int kCallTimeoutMilliseconds = 500;
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kDocument = "org.a11y.atspi.Document";
constexpr guint32 kStateActive = 1u << 1;

struct VariantDeleter {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

struct Ref {
    std::string name;
    std::string path;
};

Variant call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
             const char* method, GVariant* parameters, const char* replyType) {
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMilliseconds, nullptr, nullptr);
    return Variant(reply);
}

std::vector<Ref> children(GDBusConnection* bus, const Ref& object) {
    std::vector<Ref> result;
    Variant reply = call(bus, object.name, object.path, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!reply) return result;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) result.push_back({name, path});
    g_variant_iter_free(iter);
    return result;
}

std::optional<std::string> accessibleName(GDBusConnection* bus, const Ref& object) {
    Variant reply = call(bus, object.name, object.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kAccessible, "Name"), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    Variant owned(value);
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(value, nullptr));
}

bool isActive(GDBusConnection* bus, const Ref& object) {
    Variant reply = call(bus, object.name, object.path, kAccessible, "GetState", nullptr, "(au)");
    if (!reply) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(au)", &iter);
    guint32 word = 0;
    bool active = false;
    if (g_variant_iter_next(iter, "u", &word)) active = (word & kStateActive) != 0;
    g_variant_iter_free(iter);
    return active;
}

bool hasDocumentInterface(GDBusConnection* bus, const Ref& object) {
    Variant reply = call(bus, object.name, object.path, kAccessible, "GetInterfaces", nullptr, "(as)");
    if (!reply) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    const gchar* interface = nullptr;
    bool found = false;
    while (!found && g_variant_iter_next(iter, "&s", &interface)) found = g_strcmp0(interface, kDocument) == 0;
    g_variant_iter_free(iter);
    return found;
}

// The object's own document attribute, when it is not empty.
std::optional<std::string> ownDocument(GDBusConnection* bus, const Ref& object) {
    if (!hasDocumentInterface(bus, object)) return std::nullopt;
    for (const char* attribute : {"DocURL", "URI"}) {
        Variant reply =
            call(bus, object.name, object.path, kDocument, "GetAttributeValue", g_variant_new("(s)", attribute), "(s)");
        if (!reply) continue;
        const gchar* value = nullptr;
        g_variant_get(reply.get(), "(&s)", &value);
        if (value && *value) return std::string(value);
    }
    return std::nullopt;
}

std::optional<pid_t> processOf(GDBusConnection* bus, const std::string& busName) {
    Variant reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", busName.c_str()), "(u)");
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
}

GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// The session bus address without auto-launching a bus.
std::optional<std::string> sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string socket = std::string(runtime) + "/bus";
        if (fileio::statPath(socket).exists) return "unix:path=" + socket;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> AccessibleDocumentReader::busAddress() {
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return std::string(address);
    auto session = sessionBusAddress();
    if (!session) return std::nullopt;
    std::unique_ptr<GDBusConnection, ObjectDeleter> bus(connect(*session));
    if (!bus) return std::nullopt;
    Variant reply = call(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
    if (!reply) return std::nullopt;
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    if (!address || !*address) return std::nullopt;
    return std::string(address);
}

std::optional<std::string> AccessibleDocumentReader::documentURL(const RunningApplication& app,
                                                                 const WorkspaceWindow& window) {
    static std::mutex mutex;
    static GDBusConnection* bus = nullptr;
    std::lock_guard guard(mutex);
    if (bus && g_dbus_connection_is_closed(bus)) {
        g_object_unref(bus);
        bus = nullptr;
    }
    if (!bus) {
        auto address = busAddress();
        if (!address) return std::nullopt;
        bus = connect(*address);
        if (!bus) return std::nullopt;
    }
    std::vector<pid_t> processIDs;
    for (const ProcessHandle& process : app.processes) processIDs.push_back(process.pid);
    if (app.processIdentifier > 0) processIDs.push_back(app.processIdentifier);
    return documentURL(bus, processIDs, window);
}

std::optional<std::string> AccessibleDocumentReader::documentURL(GDBusConnection* bus,
                                                                 const std::vector<pid_t>& processIDs,
                                                                 const WorkspaceWindow& window) {
    if (!bus || processIDs.empty()) return std::nullopt;
    Ref root{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
    for (const Ref& application : children(bus, root)) {
        auto pid = processOf(bus, application.name);
        if (!pid || std::find(processIDs.begin(), processIDs.end(), *pid) == processIDs.end()) continue;

        std::vector<Ref> windows = children(bus, application);
        std::optional<Ref> match;
        if (window.isActive) {
            for (const Ref& candidate : windows) {
                if (isActive(bus, candidate)) {
                    match = candidate;
                    break;
                }
            }
        }
        if (!match) {
            for (const Ref& candidate : windows) {
                if (accessibleName(bus, candidate) == window.title) {
                    match = candidate;
                    break;
                }
            }
        }
        if (!match) continue;
        if (auto document = ownDocument(bus, *match)) return document;
        for (const Ref& child : children(bus, *match)) {
            if (auto document = ownDocument(bus, child)) return document;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace hushwall
