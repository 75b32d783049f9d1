// The real application started as a session leader, as a launcher that
// gives every program a session of its own starts it: blocked programs
// started the same way on its display are ended, those of another display
// or of none are left alone (see PanelHarness).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "EndToEnd/PanelHarness.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The pid whose command line is exactly `argv`, if one runs.
std::optional<pid_t> pidRunning(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const auto& a : argv) wanted += a + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fileText(entry.path() / "cmdline") == wanted) return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

// The session id of a pid (field 6 of its stat line).
pid_t sessionOf(pid_t pid) {
    const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0, group = 0, session = -1;
    rest >> state >> ppid >> group >> session;
    return session;
}

// Running, and no zombie (programs whose starter ended are reaped by
// whoever adopted them, maybe late).
bool alive(pid_t pid) {
    const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool hasAuditSession() {
    const std::string id = fileText("/proc/self/sessionid");
    return !id.empty() && id != "4294967295";
}

}  // namespace

TEST(SessionScopeEndToEnd, ProgramsInSessionsOfTheirOwnAreBlockedOnlyOnTheApplicationsDisplay) {
    test::PanelHarness panel;
    if (auto why = panel.unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (hasAuditSession()) GTEST_SKIP() << "the audit login session decides here";
    if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no setsid";
    const fs::path target = panel.copyProgram("/bin/sleep", "hushwall-scope-target");
    panel.addDesktopEntry("org.hushwall.ScopeTarget", "Scope Target", target.string() + " 600");
    panel.writeSettings(json{{"blockedGroups",
                              json::array({{{"id", "g-instant"},
                                            {"name", "Instant Scope Group"},
                                            {"groupType", "app"},
                                            {"mode", "instant"},
                                            {"apps", json::array({{{"id", "org.hushwall.ScopeTarget"},
                                                                   {"name", "Scope Target"}}})}}})}});
    panel.start({}, /*ownSession=*/true);
    ASSERT_TRUE(test::eventually([&] { return !panel.windowsOf(panel.pid(), "Mac Orbel").empty(); }, 30s))
        << panel.log();
    ASSERT_EQ(sessionOf(panel.pid()), panel.pid()) << "the application leads a session of its own";
    ASSERT_TRUE(test::eventually(
        [&] { return fileText(panel.policyFile()).find("org.hushwall.ScopeTarget") != std::string::npos; }, 30s))
        << panel.log();

    // Each program in a session of its own, as a launcher starts it; the
    // starter itself ends at once.
    const std::string display = panel.display().display();
    struct Case {
        const char* name;
        std::vector<std::string> env;  // env(1) arguments before setsid
        const char* argument;          // tells the programs apart
        bool blocked;
    } cases[] = {
        {"our display", {"DISPLAY=" + display}, "601", true},
        {"our display, another screen", {"DISPLAY=" + display + ".0"}, "602", true},
        {"another display", {"-u", "XDG_SESSION_ID", "-u", "WAYLAND_DISPLAY", "DISPLAY=:4242"}, "603", false},
        {"no display", {"-u", "DISPLAY", "-u", "XDG_SESSION_ID", "-u", "WAYLAND_DISPLAY"}, "604", false},
    };
    // Twice: after the first round the application has read every program's
    // environment once already.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::pair<const Case*, pid_t>> started;
        for (const Case& c : cases) {
            std::vector<std::string> argv = {"/usr/bin/env"};
            argv.insert(argv.end(), c.env.begin(), c.env.end());
            argv.insert(argv.end(), {"/usr/bin/setsid", "--fork", target.string(), c.argument});
            auto starter = panel.spawnAsUser(argv);
            ASSERT_TRUE(starter->wait(5s).has_value()) << c.name;
            std::optional<pid_t> pid;
            ASSERT_TRUE(test::eventually([&] { return (pid = pidRunning({target.string(), c.argument})).has_value(); },
                                         5s))
                << c.name;
            ASSERT_EQ(sessionOf(*pid), *pid) << c.name << ": in a session of its own";
            started.emplace_back(&c, *pid);
        }
        for (const auto& [c, pid] : started) {
            if (!c->blocked) continue;
            EXPECT_TRUE(test::eventually([&, pid = pid] { return !alive(pid); }, 5s))
                << c->name << ": still running\n"
                << panel.log();
        }
        // Several sweeps later the others still run.
        std::this_thread::sleep_for(3s);
        for (const auto& [c, pid] : started) {
            if (c->blocked) continue;
            EXPECT_TRUE(alive(pid)) << c->name << ": ended";
            ::kill(pid, SIGKILL);
        }
    }
    EXPECT_TRUE(panel.running()) << panel.log();
}
