/*
 * Drives a page and a hub from one test thread: waits pump the main loop until a condition holds,
 * so the view, the hub and the page go on working while a test waits. The fixture makes the hub in
 * SetUp, a test writes the stored document and may set fakes, and open() then builds the window on
 * both. Tests act through scripts and clicks, and read results from the page or from the document
 * on disk. The peer runs as a child process, with JSON lines on its pipes in both directions.
 */
#pragma once
// The settings page of a main view in the real web engine, under a private
// X display, with the view's real loop and a real hub on a free port; and a
// browser-extension peer on that hub (python3-websockets, driven by lines).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HushwallAppFeature/App/TolvaneMainView.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallAppFeature/Enforcement/UsageSyncHub.hpp"
#include "HushwallMacControl/Overlays/OverlayServices.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/PageTesting.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

namespace hushwall::test {

using PageJson = json::Json;
using PageClock = std::chrono::steady_clock;

// The origin a LinePeer connects with unless told another.
inline constexpr const char* kLinePeerOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// A browser-extension peer: tests/HushwallPanel/peers/line_peer.py.
class LinePeer {
public:
    LinePeer(int port, const std::string& program, const std::string& origin = kLinePeerOrigin) {
        int in[2];
        int out[2];
        // Close-on-exec matters here: dup2 clears it on the child's copies, while the originals go
        // at exec. The peer then holds no write end of its own input, and closing toPeer_ gives it
        // end of file.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::string script = std::string(HUSHWALL_TEST_SOURCE_DIR) + "/HushwallPanel/peers/line_peer.py";
            std::string portText = std::to_string(port);
            // Returns only on failure, and _exit then ends the child without running the test
            // program's exit handlers a second time.
            execl("/usr/bin/python3", "python3", script.c_str(), portText.c_str(), program.c_str(), origin.c_str(),
                  static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toPeer_ = in[1];
        // Non-blocking, so that received() takes what is there and returns at once instead of
        // stalling the main loop.
        fromPeer_ = out[0];
        ::fcntl(fromPeer_, F_SETFL, O_NONBLOCK);
    }
    ~LinePeer() {
        if (toPeer_ >= 0) ::close(toPeer_);
        // After a failed fork pid_ is -1, and kill with -1 would signal every process this user
        // may signal.
        if (pid_ > 0) {
            for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Comes after 51 sleeps of 20 ms, so a peer that does not leave at end of input
                // has about a second.
                if (i == 50) ::kill(pid_, SIGKILL);
            }
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fromPeer_ >= 0) ::close(fromPeer_);
    }
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    void send(const PageJson& message) {
        std::string line = message.dump() + "\n";
        // ASSERT returns from send() only; the calling test goes on with the failure recorded.
        ASSERT_EQ(::write(toPeer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Every message received so far, oldest first (other output in `noise`).
    const std::vector<PageJson>& received() {
        char buffer[65536];
        // A read may end inside a line. After {"a":1}, a newline and {"b" the first becomes a
        // message, and {"b" stays in pending_ until the rest arrives.
        ssize_t n;
        while ((n = ::read(fromPeer_, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // Parsed without exceptions: broken text gives a discarded value, which is no object.
            // It lands in noise, as does the peer's error output, which shares the pipe.
            auto parsed = PageJson::parse(line, nullptr, false);
            if (parsed.is_object()) {
                messages_.push_back(std::move(parsed));
            } else {
                noise += line + "\n";
            }
        }
        return messages_;
    }

    // The newest message of this kind that meets `test`, waiting (with the
    // main loop running) up to the limit.
    std::optional<PageJson> waitFor(const std::string& kind, const std::function<bool(const PageJson&)>& test,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::optional<PageJson> found;
        pumpUntilTrue(
            [&] {
                const auto& all = received();
                // Messages are kept after a match, so one that came before the call counts too. To
                // wait for a later message of the same kind, `test` has to tell the two apart.
                for (auto it = all.rbegin(); it != all.rend(); ++it) {
                    if ((*it).value("kind", "") == kind && test(*it)) {
                        found = *it;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    // Filled only while received() runs, directly or through waitFor().
    std::string noise;

private:
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string pending_;
    std::vector<PageJson> messages_;
};

class PageOnTheHub : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves only this SetUp, with hub still null. A derived SetUp that goes on to
        // use the fixture has to check IsSkipped() first.
        if (!startPageDisplay()) GTEST_SKIP() << "no X display (Xvfb, openbox) or GTK could not start";
        ConnectionHub::Configuration configuration;
        configuration.port = 0;
        configuration.defaultsDirectory = tmp.path() / "defaults";
        configuration.allowedOrigins = std::vector<std::string>{kLinePeerOrigin};
        hub = std::make_unique<ConnectionHub>(configuration);
        // writeDocument() creates no folder, and its stream would fail silently without this one.
        std::filesystem::create_directories(sharedDirectory());
    }

    void TearDown() override {
        // The window goes first and the loop runs briefly, because the view holds a plain pointer
        // to the hub, which is stopped last. TearDown also runs after a skip, hence the null
        // checks.
        if (window) gtk_widget_destroy(window);
        window = nullptr;
        pumpFor(std::chrono::milliseconds(100));
        if (hub) hub->stop();
    }

    std::filesystem::path sharedDirectory() const { return tmp.path() / "shared"; }
    std::filesystem::path document() const { return sharedDirectory() / "web-store.json"; }
    void writeDocument(const PageJson& doc) { std::ofstream(document(), std::ios::binary) << doc.dump(); }
    // A missing or half-written file gives a discarded value, not an exception, so callers that
    // poll check is_object() first.
    PageJson storedDocument() const {
        std::ifstream in(document(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return PageJson::parse(text, nullptr, false);
    }
    // The group object with this id in the stored document ({} when none).
    PageJson storedGroup(const std::string& id) const {
        const PageJson doc = storedDocument();
        if (doc.is_object() && doc.contains("blockedGroups") && doc["blockedGroups"].is_array()) {
            for (const auto& g : doc["blockedGroups"]) {
                if (g.is_object() && g.value("id", "") == id) return g;
            }
        }
        return PageJson::object();
    }

    // A main view (its loop, the hub above) in a window, the page loaded.
    void open() {
        TolvaneMainView::Environment environment;
        environment.hub = hub.get();
        environment.sharedDirectory = [this] { return sharedDirectory(); };
        environment.loginItem = loginItem;
        // A reference into environment, to be filled before the move into makeWidget below.
        MacEnforcementBridge::Environment& loop = environment.bridge;
        loop.workspace = workspace;
        loop.hub = UsageSyncHub::over(*hub);
        loop.accountant = std::make_shared<UsageAccountant>();
        // Both paths lie in the temporary folder, which keeps the user's own files out of the
        // test.
        loop.localFilesDirectory = tmp.path() / "support/Hushwall/LocalFiles";
        loop.policyFile = tmp.path() / "support/Tolvane/policy.json";
        loop.adapterEnvironment.installedApplications = [] { return std::vector<InstalledApplication>{}; };
        loop.adapterEnvironment.readSignature = [](const std::string&) { return std::optional<MacCodeSigningInfo>{}; };
        loop.overlays = OverlayServices::headless(GLibMainLoop::shared(), SystemClock::shared());
        environment.webView.dialogs = dialogs;
        environment.webView.openExternal = [](const std::string&) {};
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
        GtkWidget* body = TolvaneMainView::makeWidget(std::move(environment));
        gtk_container_add(GTK_CONTAINER(window), body);
        gtk_widget_show_all(window);
        // The list is the caller's to free, but the widgets in it are not: web is borrowed and
        // ends with the window.
        GList* children = gtk_container_get_children(GTK_CONTAINER(body));
        ASSERT_NE(children, nullptr);
        ASSERT_TRUE(WEBKIT_IS_WEB_VIEW(children->data));
        web = WEBKIT_WEB_VIEW(children->data);
        g_list_free(children);
        ASSERT_TRUE(pageUntil("document.readyState === 'complete' && !!window.__mgPageInfo")) << "the page did not load";
    }

    // Runs a script in the page; its value as JSON ({"error": text} when it threw).
    PageJson page(const std::string& script) { return evaluateInPage(web, script); }
    bool pageUntil(const std::string& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
        // The brackets make !! cover the whole condition: without them, !!x === 'No' would compare
        // a boolean with text. An element counts as true and null as false; a script that throws
        // gives an error object, so the wait goes on.
        return pumpUntilTrue([&] { return page("!!(" + condition + ")") == PageJson(true); }, limit);
    }
    void click(const std::string& selector) {
        ASSERT_EQ(page(clickScript(selector)), PageJson(true)) << selector;
    }

    // The visible part of the page as a PNG under the test program's
    // directory ("artifacts"); the path written.
    std::filesystem::path screenshot(const std::string& name) {
        const PageSnapshot shot = snapshotOfPage(web, WEBKIT_SNAPSHOT_REGION_VISIBLE);
        EXPECT_TRUE(shot.done);
        const auto out = artifactsDirectory() / name;
        // Without a surface the path is still returned, though nothing was written to it.
        if (shot.surface) {
            EXPECT_EQ(cairo_surface_write_to_png(shot.surface, out.c_str()), CAIRO_STATUS_SUCCESS);
            cairo_surface_destroy(shot.surface);
        }
        return out;
    }

    // Declared before the hub and so destroyed after it, as the hub's defaults lie in this folder.
    TempDir tmp;
    std::unique_ptr<ConnectionHub> hub;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    // Not owned: the object has to outlive the window, which TearDown destroys.
    LoginItemService* loginItem = nullptr;  // the main view's, when set before open()
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
};

}  // namespace hushwall::test
