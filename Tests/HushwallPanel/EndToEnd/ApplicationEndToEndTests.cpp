// The real application end to end, in a home of its own on a private
// display (see PanelHarness).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "EndToEnd/PanelHarness.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int hubPort = 8787;

json serverOn(json groups = json::array()) {
    return json{{"blockedGroups", std::move(groups)}, {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}};
}

}  // namespace

TEST(ApplicationEndToEnd, QuitsCleanlyOnSigtermAndReleasesTheHubPort) {
    test::PanelHarness panel;
    if (auto why = panel.unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(test::loopbackPortIsFree(hubPort)) << "something else holds the hub's port";
    panel.writeSettings(serverOn());
    panel.start();
    ASSERT_TRUE(test::eventually([&] { return !panel.windowsOf(panel.pid(), "Mac Orbel").empty(); }, 30s))
        << panel.log();
    ASSERT_TRUE(test::eventually([&] { return !test::loopbackPortIsFree(hubPort); }, 10s)) << panel.log();
    panel.screenshot("end-to-end-started");

    auto status = panel.stop(SIGTERM, 10s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << panel.log();
    EXPECT_TRUE(test::loopbackPortIsFree(hubPort));
}
