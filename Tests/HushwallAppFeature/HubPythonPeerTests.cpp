// The hub against an independent WebSocket client: Debian's
// python3-websockets runs the scenario in peers/hub_peer_scenario.py.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

// An absolute path, because execv() does not search PATH.
constexpr const char* kPython = "/usr/bin/python3";

struct RunResult {
    int exitCode = -1;
    std::string output;
};

// Runs argv with a time limit, collecting stdout and stderr.
RunResult run(std::vector<std::string> args, int timeoutSeconds) {
    int pipeFds[2];
    // Both pipe ends close on exec, but the copies dup2() makes on 1 and 2 do not carry that flag.
    // The child thus keeps just those two, and the parent sees end of file once they are closed.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.output += "\n[timed out]";
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // A timeout and an interrupted poll both go back to the top of the loop, where the
        // deadline decides whether to go on.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal, including the SIGKILL above, gives -1, and a failed execv() gives
    // 127, so neither can pass for success.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(HubPythonPeerTest, IndependentClientScenario) {
    auto probe = run({kPython, "-c", "import websockets"}, 30);
    ASSERT_EQ(probe.exitCode, 0) << "python3-websockets is needed (scripts/install-deps.sh): " << probe.output;

    test::TempDir dir;
    ConnectionHub hub({0, dir.path(), std::vector<std::string>{"chrome-extension://abcdefghijklmnopabcdefghijklmnop"}});
    hub.start();
    ASSERT_TRUE(hub.running()) << hub.lastError();
    // The port is taken from hub.port() after start(), since the hub was configured with 0 and not
    // a fixed number.
    auto result = run({kPython, std::string(HUSHWALL_TEST_SOURCE_DIR) + "/HushwallAppFeature/peers/hub_peer_scenario.py",
                       std::to_string(hub.port())},
                      90);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("scenario passed"), std::string::npos) << result.output;

    auto clusters = nlohmann::json::parse(hub.clustersJSON());
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0]["members"].size(), 2u);
    // The script has exited by now and its connections went with it, yet both members must still
    // be listed in the cluster.
    EXPECT_EQ(clusters[0]["allOnline"], false);
}

}  // namespace
}  // namespace hushwall
