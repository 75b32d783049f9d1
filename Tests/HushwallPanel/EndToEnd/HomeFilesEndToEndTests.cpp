// What the real application leaves in a home: every folder it (and WebKit
// for its page) writes there is named in the README's "Where things live",
// and the README's removal command takes all of it away, the login item
// included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "EndToEnd/PanelHarness.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readmeText() {
    std::ifstream in(std::string(HUSHWALL_TEST_SOURCE_DIR) + "/../README.md");
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The text of the README section that starts with this heading line.
std::string readmeSection(const std::string& heading) {
    const std::string text = readmeText();
    const size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos) return {};
    const size_t end = text.find("\n## ", start + heading.size() + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The indented command line after the README's "<!-- uninstall-command -->".
std::string uninstallCommand() {
    const std::string text = readmeText();
    const std::string marker = "<!-- uninstall-command -->\n";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    const size_t start = at + marker.size();
    std::string line = text.substr(start, text.find('\n', start) - start);
    return line.rfind("    ", 0) == 0 ? line.substr(4) : std::string();
}

// Every path below the folder, relative to it.
std::set<std::string> pathsBelow(const fs::path& folder) {
    std::set<std::string> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        paths.insert(fs::relative(it->path(), folder).string());
    }
    return paths;
}

std::string listed(const std::set<std::string>& paths) {
    std::string text;
    for (const auto& p : paths) text += "\n  " + p;
    return text;
}

}  // namespace

TEST(HomeFilesEndToEnd, TheReadmeNamesEveryFolderWrittenAndItsCommandRemovesThemAll) {
    test::PanelHarness panel;
    if (auto why = panel.unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(test::loopbackPortIsFree(8787)) << "something else holds the hub's port";
    const std::string command = uninstallCommand();
    ASSERT_FALSE(command.empty()) << "no removal command in the README";

    const fs::path home = panel.home();
    const fs::path config = home / "config";
    const fs::path cache = home / "cache";
    const fs::path data = panel.dataHome();

    // The switch on (the login item is written), a group to block (the
    // policy is written), the page loaded.
    panel.addDesktopEntry("org.hushwall.TestTarget", "Test Target", "/bin/true");
    const std::set<std::string> before = pathsBelow(home);
    panel.writeSettings(
        {{"blockedGroups", nlohmann::json::array({{{"id", "g"}, {"name", "Instant"}, {"groupType", "app"},
                                                    {"mode", "instant"},
                                                    {"apps", nlohmann::json::array({{{"id", "org.hushwall.TestTarget"},
                                                                                    {"name", "Test Target"}}})}}})},
         {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}});
    panel.start();
    const fs::path entry = config / "autostart" / "org.hushwall.HushwallPanel.desktop";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(entry); }, 30s)) << panel.log();
    std::string page;
    ASSERT_TRUE(test::eventually([&] {
        page = panel.copyPageText();
        return page.find("Groups") != std::string::npos;
    }, 60s)) << page << panel.log();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(panel.policyFile()); }, 30s)) << panel.log();
    auto status = panel.stop(SIGTERM, 10s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";

    // Every folder the run made at the top of the config, data and cache
    // homes is named where the README says where things live.
    const std::string places = readmeSection("## Where things live on Linux");
    ASSERT_FALSE(places.empty());
    std::set<std::string> made;
    const std::vector<std::pair<fs::path, std::string>> roots = {
        {config, "XDG_CONFIG_HOME"}, {data, "XDG_DATA_HOME"}, {cache, "XDG_CACHE_HOME"}};
    for (const auto& [root, variable] : roots) {
        for (const auto& e : fs::directory_iterator(root)) {
            const std::string relative = fs::relative(e.path(), home).string();
            if (before.count(relative)) continue;
            made.insert(relative);
            // As "`$XDG_DATA_HOME/NAME`" or "`$XDG_DATA_HOME/NAME/...`".
            const std::regex named("\\$" + variable + "/" + e.path().filename().string() + "[`/]");
            EXPECT_TRUE(std::regex_search(places, named)) << relative << " is not named in \"Where things live\"";
        }
    }
    EXPECT_TRUE(made.count("config/hushwallSuite") || made.count("config/autostart")) << listed(made);

    // The README's command, as the user would run it, takes away all of it.
    const std::string shell = "env HOME='" + home.string() + "' XDG_CONFIG_HOME='" + config.string() +
                              "' XDG_DATA_HOME='" + data.string() + "' XDG_CACHE_HOME='" + cache.string() +
                              "' sh -c '" + command + "'";
    ASSERT_EQ(std::system(shell.c_str()), 0) << shell;
    std::set<std::string> left;
    for (const std::string& p : pathsBelow(home)) {
        if (before.count(p) || p == panel.logFile().filename().string()) continue;
        if (p.rfind("runtime/", 0) == 0 || p == "runtime") continue;  // goes at logout
        // Empty XDG folders other programs share (autostart, cache) may stay.
        if (fs::is_directory(home / p) && fs::is_empty(home / p)) continue;
        left.insert(p);
    }
    EXPECT_TRUE(left.empty()) << "left in the home:" << listed(left);
    EXPECT_FALSE(fs::exists(entry));
}
