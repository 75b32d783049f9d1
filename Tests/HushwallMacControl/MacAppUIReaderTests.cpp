/*
 * Tests how an application's windows are read, first against a fake workspace and then against a
 * real message bus. The fixture feeds MacAppUIReader with a trust flag and a document callback
 * that the tests can change between reads, and it records which windows the callback was asked
 * about. The second half starts a private bus daemon and serves a small tree of accessible objects
 * from its own thread, while the test queries it as a separate client. The server must have
 * registered its objects and requested its name before the first query, so the fake's constructor
 * waits for that.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "HushwallMacControl/AccessibleDocumentReader.hpp"
#include "HushwallMacControl/MacAppUIReader.hpp"
#include "Support/FakeWorkspace.hpp"

namespace hushwall {
namespace {

using ErrorKind = MacAppUIReaderError::Kind;

WorkspaceWindow window(uint64_t id, std::string title, bool active = false, bool minimized = false) {
    return WorkspaceWindow{id, std::move(title), active, minimized};
}

// The test framework builds a new fixture for each test, so the fields start from their defaults.
// Within one test, asked keeps growing until it is cleared.
class WindowReaderTest : public ::testing::Test {
protected:
    AppUISnapshot read(const std::string& id) {
        // Both callbacks read the fixture's fields when they are called, so a test changes the
        // outcome of the next read by setting trusted or document.
        return MacAppUIReader::snapshot(id, workspace, [this] { return trusted; },
                                        [this](const RunningApplication& app, const WorkspaceWindow& w) {
                                            // Recorded even if document is empty, so an empty
                                            // asked proves that the callback was never reached.
                                            asked.emplace_back(app.processIdentifier, w.windowID);
                                            return document;
                                        });
    }
    ErrorKind failure(const std::string& id) {
        try {
            read(id);
        } catch (const MacAppUIReaderError& error) {
            return error.kind;
        }
        // The value returned below is also one that tests expect, so it is this line that makes a
        // read without an error fail.
        ADD_FAILURE() << "no error";
        return ErrorKind::appNotRunning;
    }

    FakeWorkspace workspace;
    bool trusted = true;
    // Empty stands for a window that has no document.
    std::optional<std::string> document;
    // Process and window of each request, in call order.
    std::vector<std::pair<pid_t, uint64_t>> asked;
};

TEST_F(WindowReaderTest, TrustIsCheckedBeforeTheApplication) {
    workspace.addApplication(10, "org.example.Mail");
    trusted = false;
    EXPECT_EQ(failure("org.example.Mail"), ErrorKind::accessibilityNotTrusted);
    // A missing application gives the same error as a running one while trust is off, which shows
    // that the trust check comes first.
    EXPECT_EQ(failure("org.example.Missing"), ErrorKind::accessibilityNotTrusted);
    trusted = true;
    EXPECT_EQ(failure("org.example.Missing"), ErrorKind::appNotRunning);
    // Differs from the running application only in the case of one letter, so identifiers are
    // compared exactly.
    EXPECT_EQ(failure("org.example.mail"), ErrorKind::appNotRunning);
    EXPECT_TRUE(asked.empty());
}

TEST_F(WindowReaderTest, TitlesAndTheFocusedWindow) {
    // Windows are listed bottommost first and titles come back reversed. With Lower, Upper and a
    // minimized Min and none active, the titles are Min, Upper, Lower, but the focus passes over
    // Min to Upper, window 2. An empty focused title means a focused window without a title, while
    // nullopt means no focused window.
    struct Case {
        const char* name;
        std::vector<WorkspaceWindow> windows;
        std::vector<std::string> titles;      // topmost first
        std::optional<std::string> focused;   // title of the focused window
        std::optional<uint64_t> askedWindow;  // window whose document was asked for
    } cases[] = {
        {"active window", {window(1, "Back"), window(2, ""), window(3, "Inbox", true)}, {"Inbox", "", "Back"},
         "Inbox", 3},
        {"empty title of the active window", {window(1, "Back"), window(2, "", true)}, {"", "Back"}, "", 2},
        {"no active window: topmost shown one", {window(1, "Lower"), window(2, "Upper"), window(3, "Min", false, true)},
         {"Min", "Upper", "Lower"}, "Upper", 2},
        {"all minimized", {window(1, "A", false, true), window(2, "B", false, true)}, {"B", "A"}, std::nullopt,
         std::nullopt},
        {"no windows", {}, {}, std::nullopt, std::nullopt},
    };
    workspace.addApplication(10, "org.example.Mail");
    // A second process with the same identifier. Its window must not show up in any result, not
    // even in the case where process 10 has no windows.
    workspace.addApplication(11, "org.example.Mail");
    workspace.setWindows(11, {window(9, "Second instance", true)});
    document = "file:///home/user/letter.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        workspace.setWindows(10, c.windows);
        AppUISnapshot snapshot = read("org.example.Mail");
        EXPECT_EQ(snapshot.bundleIdentifier, "org.example.Mail");
        EXPECT_EQ(snapshot.windowTitles, c.titles);
        EXPECT_EQ(snapshot.focusedWindowTitle, c.focused);
        if (c.askedWindow) {
            // Exactly one request is expected, for the focused window of process 10.
            EXPECT_EQ(asked, (std::vector<std::pair<pid_t, uint64_t>>{{10, *c.askedWindow}}));
            EXPECT_EQ(snapshot.focusedURL, document);
        } else {
            // document still holds a URL here, so without a focused window the reader must not ask
            // for one at all.
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(snapshot.focusedURL, std::nullopt);
        }
    }
    document.reset();
    workspace.setWindows(10, {window(1, "Inbox", true)});
    EXPECT_EQ(read("org.example.Mail").focusedURL, std::nullopt);
}

// ---- the accessibility bus ----

constexpr const char* kInterfaceXml = R"XML(
<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetInterfaces"><arg direction="out" type="as"/></method>
    <property name="Name" type="s" access="read"/>
  </interface>
  <interface name="org.a11y.atspi.Document">
    <method name="GetAttributeValue"><arg direction="in" type="s"/><arg direction="out" type="s"/></method>
  </interface>
</node>)XML";

// One accessible object. Its object path is the key in the tree, and children holds the paths of
// other entries.
struct Node {
    std::string name;
    bool active = false;
    std::vector<std::string> children;
    // Attribute names and values. An attribute may be present with an empty value, which differs
    // from having no Document interface.
    std::optional<std::map<std::string, std::string>> document;  // present: has the Document interface
};

// One application on a private bus, served from its own thread: the
// registry root lists it, and its windows are the tree below.
class FakeAccessibilityBus {
public:
    explicit FakeAccessibilityBus(std::map<std::string, Node> tree) : tree_(std::move(tree)) {
        testBus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(testBus_);
        address_ = g_test_dbus_get_bus_address(testBus_);
        // Started only once the address is known, since serve() connects to it. The mutex and the
        // flags it uses are already constructed when this body runs.
        thread_ = std::thread([this] { serve(); });
        std::unique_lock guard(mutex_);
        // The predicate covers a signal sent before the wait begins and spurious wakeups. serve()
        // sets loop_ and owned_ before started_, so both can be read without the lock afterwards.
        ready_.wait(guard, [&] { return started_; });
    }
    ~FakeAccessibilityBus() {
        // The loop has to end before the join, or the join would wait forever. The daemon goes
        // last, so the server thread can still close its connection in order.
        g_main_loop_quit(loop_);
        thread_.join();
        g_test_dbus_down(testBus_);
        g_object_unref(testBus_);
    }
    bool owned() const { return owned_; }
    const std::string& address() const { return address_; }

private:
    // Runs on the server thread, where GDBus delivers the calls. The tree doesn't change after
    // construction, so it is read without a lock.
    static void methodCall(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                           const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer data) {
        auto* self = static_cast<FakeAccessibilityBus*>(data);
        // at() finds the path because only keys of the tree are registered as objects.
        const Node& node = self->tree_.at(path);
        std::string m = method;
        if (m == "GetChildren") {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a(so)"));
            for (const auto& child : node.children) {
                // A reference is a bus name and a path. All nodes live on one connection, so each
                // child carries the fake's own unique name.
                g_variant_builder_add(&builder, "(so)", self->uniqueName_.c_str(), child.c_str());
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(so))", &builder));
        } else if (m == "GetState") {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("au"));
            // The state set is 64 bits sent as two 32-bit words, low word first. Active is bit 1,
            // so an active node sends 2 and 0.
            g_variant_builder_add(&builder, "u", node.active ? (1u << 1) : 0u);
            g_variant_builder_add(&builder, "u", 0u);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(au)", &builder));
        } else if (m == "GetInterfaces") {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&builder, "s", "org.a11y.atspi.Accessible");
            // Has to agree with serve(), which registers the Document interface for the same
            // nodes.
            if (node.document) g_variant_builder_add(&builder, "s", "org.a11y.atspi.Document");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
        } else if (m == "GetAttributeValue" && std::string(interface) == "org.a11y.atspi.Document") {
            const gchar* key = nullptr;
            // "&s" borrows the string from parameters, so key is not freed and is valid only while
            // they are.
            g_variant_get(parameters, "(&s)", &key);
            // An attribute the node lacks is answered with an empty string and not an error.
            // Asking /app/compose/view for DocURL gives "", and only URI gives its file.
            std::string value;
            if (node.document) {
                auto it = node.document->find(key);
                if (it != node.document->end()) value = it->second;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", value.c_str()));
        } else {
            // Each call needs an answer, or the caller would block until its timeout.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
        }
    }
    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                 GError**, gpointer data) {
        // Name is the only property in the interface description, so the property name isn't
        // looked at.
        auto* self = static_cast<FakeAccessibilityBus*>(data);
        return g_variant_new_string(self->tree_.at(path).name.c_str());
    }

    void serve() {
        GMainContext* context = g_main_context_new();
        // GDBus calls the handlers in the context that is the thread's default at registration.
        // Without this push they would go to the global default context, which nobody runs here,
        // and calls would get no answer.
        g_main_context_push_thread_default(context);
        // The message bus flag makes the connection say hello to the daemon, which assigns the
        // unique name read below.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        uniqueName_ = g_dbus_connection_get_unique_name(connection);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
        static const GDBusInterfaceVTable vtable = {methodCall, getProperty, nullptr, {}};
        // Objects are registered before the name is requested, so a client that finds the name can
        // already reach the whole tree.
        for (const auto& [path, node] : tree_) {
            g_dbus_connection_register_object(connection, path.c_str(), info->interfaces[0], &vtable, this, nullptr,
                                              nullptr);
            // The indexes follow the order in the XML: 0 is Accessible, 1 is Document.
            if (node.document) {
                g_dbus_connection_register_object(connection, path.c_str(), info->interfaces[1], &vtable, this,
                                                  nullptr, nullptr);
            }
        }
        // Flag 4 asks not to be queued if the name is taken, so the reply settles at once whether
        // the fake owns it.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.a11y.atspi.Registry", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            // 1 means primary owner. Other results, or no reply, leave owned_ false and the test
            // stops at its assertion.
            owned_ = result == 1;
            g_variant_unref(reply);
        }
        // Created before started_ is set, because the destructor quits this loop and may run any
        // time after the constructor returns.
        loop_ = g_main_loop_new(context, FALSE);
        {
            std::lock_guard guard(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        // Serves calls until the destructor quits the loop. The cleanup below then runs on this
        // same thread.
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        g_dbus_node_info_unref(info);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::map<std::string, Node> tree_;
    GTestDBus* testBus_ = nullptr;
    std::string address_;
    std::string uniqueName_;
    std::thread thread_;
    // Created and released by the server thread, but quit from the thread that destroys the fake.
    GMainLoop* loop_ = nullptr;
    // Guards started_, which ready_ signals.
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool owned_ = false;
};

TEST(AccessibleDocumentReader, FocusedDocumentFromTheAccessibilityBus) {
    // The search returns an allocated string, which is freed since only its presence matters. The
    // private bus can't start without this program.
    if (gchar* daemon = g_find_program_in_path("dbus-daemon")) {
        g_free(daemon);
    } else {
        GTEST_SKIP() << "dbus-daemon is not installed";
    }
    // The root lists one application with three windows. Compose is active under a different name,
    // so only its state can identify it. Plain has its document two levels down, out of reach of a
    // search that stops at direct children.
    std::map<std::string, Node> tree = {
        {"/org/a11y/atspi/accessible/root", Node{"root", false, {"/app"}, std::nullopt}},
        {"/app", Node{"Mail", false, {"/app/compose", "/app/notes", "/app/plain"}, std::nullopt}},
        // The active window: empty document of its own, a child with one.
        {"/app/compose", Node{"Renamed by the app", true, {"/app/compose/toolbar", "/app/compose/view"},
                              std::map<std::string, std::string>{{"DocURL", ""}}}},
        {"/app/compose/toolbar", Node{"Toolbar", false, {}, std::nullopt}},
        {"/app/compose/view", Node{"View", false, {}, std::map<std::string, std::string>{{"URI", "file:///tmp/draft.eml"}}}},
        {"/app/notes", Node{"Notes", false, {}, std::map<std::string, std::string>{{"DocURL", "https://example.org/n"}}}},
        {"/app/plain", Node{"Plain", false, {"/app/plain/deep"}, std::nullopt}},
        {"/app/plain/deep", Node{"Deep", false, {"/app/plain/deeper"}, std::nullopt}},
        {"/app/plain/deeper", Node{"Deeper", false, {}, std::map<std::string, std::string>{{"DocURL", "file:///x"}}}},
    };
    FakeAccessibilityBus fake(tree);
    ASSERT_TRUE(fake.owned());
    // A connection of its own, so queries pass through the daemon. This thread may block on a
    // reply because the fake answers from another.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        fake.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // The fake runs inside the test process, so the bus reports this process as the owner of its
    // connection.
    const std::vector<pid_t> us = {getpid()};

    // For the active Compose window the empty DocURL doesn't count, the toolbar has no document,
    // and the view's URI is the answer. Window 4 has the same title but isn't active, and no node
    // bears that name, so nothing is found.
    struct Case {
        const char* name;
        std::vector<pid_t> pids;
        WorkspaceWindow window;
        std::optional<std::string> expected;
    } cases[] = {
        {"active window by state, child's document", us, window(1, "Compose", true), "file:///tmp/draft.eml"},
        {"window by name, own document", us, window(2, "Notes"), "https://example.org/n"},
        {"only direct children are asked", us, window(3, "Plain"), std::nullopt},
        {"no window of that name", us, window(4, "Compose"), std::nullopt},
        {"another application's processes", {getpid() + 100000}, window(1, "Compose", true), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AccessibleDocumentReader::documentURL(bus, c.pids, c.window), c.expected);
    }
    // The client's reference is dropped while the fake still exists; its destructor stops the
    // daemon at the end of the scope.
    g_object_unref(bus);
}

}  // namespace
}  // namespace hushwall
