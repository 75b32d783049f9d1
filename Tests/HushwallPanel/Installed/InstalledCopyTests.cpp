// An installed HushwallPanel, run by run-installed-copy.sh with the source
// and build trees hidden: it shows its page, its block groups end a blocked
// program, and a group's rule runs in its rule engine.
//
// HUSHWALL_INSTALLED_PROGRAM: the installed program; HUSHWALL_HIDDEN_TREES:
// the hidden directories, separated by ':'; HUSHWALL_INSTALLED_KIND: a word
// for the screenshot's name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "EndToEnd/PanelHarness.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Blocks the rule target at its first tick: only the rule engine can end it.
constexpr const char* kRule = R"((rules, helpers) => {
  let blocked = false;
  rules.register("tickEvent", "block-rule-target", (event, h) => {
    if (!blocked) { blocked = true; event.block("org.hushwall.RuleTarget"); }
  });
})";

}  // namespace

TEST(InstalledCopy, SourceAndBuildTreesAreOutOfReach) {
    const std::string hidden = environmentText("HUSHWALL_HIDDEN_TREES");
    ASSERT_FALSE(hidden.empty()) << "run through run-installed-copy.sh";
    std::stringstream list(hidden);
    for (std::string dir; std::getline(list, dir, ':');) {
        // Gone, or an empty directory over it.
        std::error_code ec;
        const bool gone = !fs::exists(dir, ec) && !ec;
        EXPECT_TRUE(gone || fs::is_empty(dir, ec)) << dir << " is not hidden";
    }
}

TEST(InstalledCopy, ShowsItsPageAndItsGroupsAndRulesEndBlockedPrograms) {
    const std::string program = environmentText("HUSHWALL_INSTALLED_PROGRAM");
    ASSERT_FALSE(program.empty()) << "run through run-installed-copy.sh";
    ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " cannot be run";
    test::PanelHarness panel;
    panel.setProgram(program);
    if (auto why = panel.unavailable(); !why.empty()) GTEST_SKIP() << why;

    const fs::path target = panel.copyProgram("/bin/sleep", "hushwall-test-target");
    const fs::path ruleTarget = panel.copyProgram("/bin/sleep", "hushwall-rule-target");
    panel.addDesktopEntry("org.hushwall.TestTarget", "Test Target", target.string() + " 600");
    panel.addDesktopEntry("org.hushwall.RuleTarget", "Rule Target", ruleTarget.string() + " 600");
    panel.writeSettings(json{{"blockedGroups", json::array({
        {{"id", "g-instant"}, {"name", "Instant Target Group"}, {"groupType", "app"}, {"mode", "instant"},
         {"apps", json::array({{{"id", "org.hushwall.TestTarget"}, {"name", "Test Target"}}})}},
        {{"id", "g-rule"}, {"name", "Rule Group"}, {"groupType", "custom"}, {"blockingRulesText", kRule}},
    })}});

    panel.start();
    ASSERT_TRUE(test::eventually([&] { return !panel.windowsOf(panel.pid(), "Mac Orbel").empty(); }, 30s))
        << panel.log();

    // The page comes from the installed assets and shows the seeded groups.
    std::string page;
    EXPECT_TRUE(test::eventually([&] {
        page = panel.copyPageText();
        return page.find("Instant Target Group") != std::string::npos && page.find("Rule Group") != std::string::npos;
    }, 45s)) << page << "\n" << panel.log();
    panel.screenshot("installed-copy-" + (environmentText("HUSHWALL_INSTALLED_KIND").empty()
                                              ? std::string("run")
                                              : environmentText("HUSHWALL_INSTALLED_KIND")));

    // The instant group ends its program; the rule, run by the engine the
    // installed program starts, ends the other.
    struct Case {
        const char* name;
        fs::path program;
    };
    for (const Case& c : {Case{"group", target}, Case{"rule", ruleTarget}}) {
        SCOPED_TRACE(c.name);
        auto running = panel.spawnAsUser({c.program.string(), "600"});
        auto status = running->wait(20s);
        ASSERT_TRUE(status.has_value()) << "the blocked program still runs\n" << panel.log();
        EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
    }
    EXPECT_NE(panel.log().find("App blocked: org.hushwall.RuleTarget"), std::string::npos) << panel.log();

    auto stopped = panel.stop(SIGTERM, 10s);
    ASSERT_TRUE(stopped.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << *stopped << "\n" << panel.log();
}
