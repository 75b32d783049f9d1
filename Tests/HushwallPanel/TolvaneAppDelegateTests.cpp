// The application delegate behind its ports: the launch step (uninstall
// option, hub and login item set by the stored flag), the login-item sync
// and its logged failures, the quit confirmation and the terminate step.
// The hub is a real one on a free port; the login item, the alerts and the
// application are fakes that record what was asked of them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HushwallAppFeature/App/TolvaneAppDelegate.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallPanel/PanelAppDelegate.hpp"
#include "Platform/Foundation/Log.hpp"
#include "AppTesting.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

// Answers each modal from a queue filled beforehand and keeps a copy of each alert, so a test can
// check both the wording and how often the delegate asked.
class ScriptedAlerts final : public AlertPresenter {
public:
    std::deque<int> answers;
    std::vector<ModalAlert> shown;
    int runModal(const ModalAlert& alert) override {
        shown.push_back(alert);
        // An alert that no test planned for gets noButton, because front() on an empty deque is
        // undefined. It still shows up in the recorded list.
        if (answers.empty()) return noButton;
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// Puts all calls into one list in the order they come, so a test can check the order as well as
// the number. An empty list means the delegate asked nothing of the application.
class RecordingApplication final : public ApplicationHost {
public:
    std::vector<std::string> calls;
    void activate() override { calls.push_back("activate"); }
    void requestTermination() override { calls.push_back("requestTermination"); }
    void terminateWithoutAsking() override { calls.push_back("terminateWithoutAsking"); }
};

bool portIsFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Address reuse lets the bind succeed while old connections of a stopped listener are still in
    // TIME_WAIT. A socket still listening on the port makes it fail all the same.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Owns the hub and the fakes; the delegates get plain pointers to them, so a delegate must not
// outlive its test. State carries over between the rows of a table unless the test resets it.
class AppDelegateTest : public ::testing::Test {
protected:
    // Port 0 leaves the choice of a free port to the system, so the tests do not depend on a fixed
    // one.
    AppDelegateTest() : hub_(ConnectionHub::Configuration{0, dir_.path() / "defaults", std::nullopt}) {}
    // Runs after a failed ASSERT too, and before the members are destroyed, so the hub is stopped
    // while its folder still exists.
    ~AppDelegateTest() override { hub_.stop(); }

    // The type parameter lets PanelAppDelegate be built from the same services. The default
    // arguments hold just the program path, which makes an ordinary launch.
    template <typename Delegate = TolvaneAppDelegate>
    std::unique_ptr<Delegate> makeDelegate(std::vector<std::string> arguments = {"/usr/bin/HushwallPanel"}) {
        TolvaneAppDelegate::Services services;
        services.arguments = std::move(arguments);
        services.application = &application_;
        services.hub = &hub_;
        services.loginItem = &loginItem_;
        services.alerts = &alerts_;
        // Counts its calls, so a test can tell whether the delegate asked for the settings folder
        // at all.
        services.sharedDirectory = [this] {
            ++storeOpenings_;
            return shared();
        };
        return std::make_unique<Delegate>(std::move(services));
    }
    fs::path shared() const { return dir_.path() / "shared"; }
    // Replaces any earlier document. The stream is a temporary, so the text is flushed and the
    // file closed by the end of the statement, before a delegate reads it.
    void writeSettings(const std::string& text) {
        fs::create_directories(shared());
        std::ofstream(shared() / "web-store.json") << text;
    }
    // For true this gives
    // {"blockedGroups":[],"globalSettings":{"connection":{"serverEnabled":true}}}; the three
    // closing braces end connection, globalSettings and the document.
    static std::string serverFlag(bool on) {
        return std::string(R"({"blockedGroups":[],"globalSettings":{"connection":{"serverEnabled":)") +
               (on ? "true" : "false") + "}}}";
    }
    // Returns void because a fatal gtest assertion can only be used in a function without a
    // result.
    void linkCluster() {
        test::linkCluster(hub_);
        ASSERT_EQ(hub_.activeClusterCount(), 1);
    }

    // Must stay declared ahead of hub_: members are initialised in this order, and the hub's
    // configuration takes its path from this folder.
    test::TempDir dir_;
    ConnectionHub hub_;
    test::FakeLoginItem loginItem_;
    ScriptedAlerts alerts_;
    RecordingApplication application_;
    int storeOpenings_ = 0;
};

}  // namespace

TEST_F(AppDelegateTest, LaunchFollowsTheStoredServerFlag) {
    struct Case {
        const char* name;
        std::optional<std::string> settings;  // absent: no document
        LoginItemStatus status;
        bool hubRunning;
        int registers;
        int unregisters;
    };
    // With the flag on, each status but enabled leads to one register call; with it off, only
    // enabled leads to an unregister call. The number 1 counts as on, the text "true" does not.
    const std::vector<Case> cases = {
        {"on, not registered", serverFlag(true), LoginItemStatus::notRegistered, true, 1, 0},
        {"on, needs approval: registered again", serverFlag(true), LoginItemStatus::requiresApproval, true, 1, 0},
        {"on, not found", serverFlag(true), LoginItemStatus::notFound, true, 1, 0},
        {"on, already registered", serverFlag(true), LoginItemStatus::enabled, true, 0, 0},
        {"on as 1", R"({"globalSettings":{"connection":{"serverEnabled":1}}})", LoginItemStatus::notRegistered, true,
         1, 0},
        {"off, registered", serverFlag(false), LoginItemStatus::enabled, false, 0, 1},
        {"off, not registered", serverFlag(false), LoginItemStatus::notRegistered, false, 0, 0},
        {"off, needs approval", serverFlag(false), LoginItemStatus::requiresApproval, false, 0, 0},
        {"no document counts as off", std::nullopt, LoginItemStatus::enabled, false, 0, 1},
        {"unreadable document counts as off", "{not json", LoginItemStatus::enabled, false, 0, 1},
        {"flag as text is off", R"({"globalSettings":{"connection":{"serverEnabled":"true"}}})",
         LoginItemStatus::enabled, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the row that has no document would find the one written by the row before
        // it.
        fs::remove_all(shared());
        if (c.settings) writeSettings(*c.settings);
        hub_.start();  // so that "off" has something to stop
        // A fresh fake gives each row its own counts, so the expected numbers are not sums over
        // earlier rows.
        loginItem_ = test::FakeLoginItem{};
        loginItem_.current = c.status;
        application_.calls.clear();

        // The delegate is a temporary that is gone after this statement, so the checks below see
        // what the launch leaves behind without it.
        makeDelegate()->applicationDidFinishLaunching();

        EXPECT_EQ(hub_.running(), c.hubRunning);
        EXPECT_EQ(loginItem_.registers, c.registers);
        EXPECT_EQ(loginItem_.unregisters, c.unregisters);
        EXPECT_TRUE(application_.calls.empty());
        // Rows with the flag on leave the hub running; stopping it gives the next row the same
        // starting point.
        hub_.stop();
    }
}

TEST_F(AppDelegateTest, UninstallOptionRemovesTheLoginItemAndQuitsWithoutAsking) {
    struct Case {
        const char* name;
        LoginItemStatus status;
        int unregisters;
    };
    const std::vector<Case> cases = {
        {"registered", LoginItemStatus::enabled, 1},
        {"not registered", LoginItemStatus::notRegistered, 0},
        {"needs approval", LoginItemStatus::requiresApproval, 0},
    };
    // Linked clusters would make an ordinary quit ask; nobody answers during
    // an uninstall.
    linkCluster();
    // An ordinary launch would start the hub with this flag, so a hub that stays stopped shows
    // that the uninstall path ignores it.
    writeSettings(serverFlag(true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loginItem_ = test::FakeLoginItem{};
        loginItem_.current = c.status;
        application_.calls.clear();

        makeDelegate({"/usr/bin/HushwallPanel", "--unregister-login-item"})->applicationDidFinishLaunching();

        EXPECT_EQ(loginItem_.unregisters, c.unregisters);
        EXPECT_EQ(loginItem_.registers, 0);
        EXPECT_EQ(application_.calls, std::vector<std::string>{"terminateWithoutAsking"});
        EXPECT_TRUE(alerts_.shown.empty());
        // The counter is not reset between rows, so zero here covers all the launches so far.
        EXPECT_EQ(storeOpenings_, 0);
        EXPECT_FALSE(hub_.running());
    }
}

// The near misses add a value, change the case, add a letter or put a space in front. The option
// has to match a whole argument exactly.
TEST_F(AppDelegateTest, OnlyTheExactOptionIsTheUninstallPath) {
    const std::vector<std::vector<std::string>> ordinary = {
        {"/usr/bin/HushwallPanel", "--unregister-login-item=1"},
        {"/usr/bin/HushwallPanel", "--UNREGISTER-LOGIN-ITEM"},
        {"/usr/bin/HushwallPanel", "--unregister-login-items"},
        {"/usr/bin/HushwallPanel", " --unregister-login-item"},
    };
    writeSettings(serverFlag(true));
    for (const auto& arguments : ordinary) {
        SCOPED_TRACE(arguments.back());
        application_.calls.clear();
        makeDelegate(arguments)->applicationDidFinishLaunching();
        EXPECT_TRUE(application_.calls.empty());
        // With the stored flag on, a running hub is the sign that the ordinary launch was taken;
        // the uninstall path leaves it stopped.
        EXPECT_TRUE(hub_.running());
        hub_.stop();
    }
    // The program path counts as an argument too.
    EXPECT_TRUE(TolvaneAppDelegate::isUninstallInvocation({"--unregister-login-item"}));
    // The position does not matter, nor do other arguments around the option.
    EXPECT_TRUE(TolvaneAppDelegate::isUninstallInvocation({"/p", "x", "--unregister-login-item", "y"}));
}

TEST_F(AppDelegateTest, LoginItemFailuresAreLoggedAndTheLaunchCompletes) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool serverOn;
        LoginItemStatus status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"register", {"/p"}, true, LoginItemStatus::notRegistered,
         "[ConnectionHub] login-item sync failed: disk on fire"},
        {"unregister", {"/p"}, false, LoginItemStatus::enabled, "[ConnectionHub] login-item sync failed: disk on fire"},
        {"uninstall", {"/p", "--unregister-login-item"}, true, LoginItemStatus::enabled,
         "[ConnectionHub] uninstall login-item unregister failed: disk on fire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(serverFlag(c.serverOn));
        loginItem_ = test::FakeLoginItem{};
        loginItem_.current = c.status;
        loginItem_.fail = true;
        application_.calls.clear();
        LogCapture log;
        EXPECT_NO_THROW(makeDelegate(c.arguments)->applicationDidFinishLaunching());
        std::vector<std::string> hubLines;
        for (const auto& line : log.lines()) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix test.
            if (line.rfind("[ConnectionHub]", 0) == 0) hubLines.push_back(line);
        }
        // Comparing the whole list also catches a failure that is logged twice.
        EXPECT_EQ(hubLines, std::vector<std::string>{c.line});
        // Only the uninstall row passes a second argument.
        const bool uninstall = c.arguments.size() > 1;
        // In the register row this is true && !false: the hub runs although the registration
        // failed. In the uninstall row it is true && !true, so the hub stays stopped.
        EXPECT_EQ(hub_.running(), c.serverOn && !uninstall);
        EXPECT_EQ(application_.calls.size(), uninstall ? 1u : 0u);
        hub_.stop();
    }
}

// Activation comes first even when the launch is an uninstall that quits straight away.
TEST_F(AppDelegateTest, PanelDelegateActivatesBeforeTheLaunchStep) {
    makeDelegate<PanelAppDelegate>({"/p", "--unregister-login-item"})->applicationDidFinishLaunching();
    EXPECT_EQ(application_.calls, (std::vector<std::string>{"activate", "terminateWithoutAsking"}));
}

TEST_F(AppDelegateTest, QuitWithoutLinkedClustersNeedsNoAnswer) {
    auto delegate = makeDelegate();
    EXPECT_EQ(delegate->applicationShouldTerminate(), TolvaneAppDelegate::TerminateReply::terminateNow);
    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
}

// The answer is an index into the alert's buttons: 0 is Quit, 1 is Cancel. Closing the alert with
// no button counts as Cancel. One delegate serves all rows, so it must ask anew each time.
TEST_F(AppDelegateTest, QuitWithLinkedClustersAsksAndOnlyQuitQuits) {
    linkCluster();
    hub_.start();
    auto delegate = makeDelegate();
    struct Case {
        int answer;
        TolvaneAppDelegate::TerminateReply reply;
    };
    const std::vector<Case> cases = {
        {0, TolvaneAppDelegate::TerminateReply::terminateNow},
        {1, TolvaneAppDelegate::TerminateReply::terminateCancel},
        {AlertPresenter::noButton, TolvaneAppDelegate::TerminateReply::terminateCancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        alerts_.shown.clear();
        alerts_.answers = {c.answer};
        EXPECT_EQ(delegate->applicationShouldTerminate(), c.reply);
        // Fatal, because front() on an empty list below would be undefined.
        ASSERT_EQ(alerts_.shown.size(), 1u);
        const ModalAlert& alert = alerts_.shown.front();
        EXPECT_EQ(alert.messageText, "Quit and pause web-app bridge links?");
        EXPECT_EQ(alert.informativeText,
                  "You have linked groups. Quitting stops the local server, so linked browsers will show this Mac "
                  "as offline and shared changes won't sync until you reopen the app.");
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Quit", "Cancel"}));
        // Asking changes nothing.
        EXPECT_TRUE(hub_.running());
        // Holds after the terminateNow reply too: the hub is stopped in applicationWillTerminate,
        // not while asking.
        EXPECT_EQ(hub_.activeClusterCount(), 1);
    }
}

TEST_F(AppDelegateTest, TerminateStopsTheHubAndReleasesItsPort) {
    hub_.start();
    ASSERT_TRUE(hub_.running()) << hub_.lastError();
    // Kept in a variable because the port is needed again after the hub has stopped.
    const int port = hub_.port();
    // Shows that the probe does see the port as taken, so the opposite result at the end comes
    // from the terminate step.
    EXPECT_FALSE(portIsFree(port));
    makeDelegate()->applicationWillTerminate();
    EXPECT_FALSE(hub_.running());
    EXPECT_TRUE(portIsFree(port));
}
