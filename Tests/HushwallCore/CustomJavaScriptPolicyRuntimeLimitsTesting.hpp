#pragma once
// The rule host met as the enforcement loop meets it, for the tests of its
// guards (CustomJavaScriptPolicyRuntime*Tests, RuleEngineProcessLimitsTests):
// a host with one healthy group beside the rule under test, events, the
// failure of a call that must return within the bound, this process's
// peak size, threads and children, and a busy neighbour core.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"
#include "HushwallCore/RuleEngineProcess.hpp"
#include "HushwallCore/RuleScriptContext.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/MemoryCage.hpp"
#include "Support/BusyThreads.hpp"
#include "Support/RuleHostTesting.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {

inline void PrintTo(const CustomJavaScriptPolicyRuntimeError& e, std::ostream* os) { *os << e.what(); }

namespace test {

using Error = CustomJavaScriptPolicyRuntimeError;
using Clock = std::chrono::steady_clock;

// The engine reads the zone once: fix it before any context exists.
const bool zoneFixed = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// Generous for a loaded machine, far below a hang.
constexpr auto kReturnBound = std::chrono::milliseconds(3 * kRuleScriptTimeLimitMilliseconds);

inline CustomRuleEvent event(std::string type, std::string group) {
    return CustomRuleEvent(std::move(type), std::move(group), std::nullopt, Instant::fromSeconds(1767225600), "", "",
                           {{"appId", "com.example.app"}});
}

inline std::vector<std::string> reasons(const DispatchResult& result) {
    std::vector<std::string> out;
    for (const auto& d : result.decisions) out.push_back(d.reason);
    return out;
}

// The failure of `f`, which must fail with the host's error and return within the bound.
template <class F>
Error failureWithinBound(F&& f) {
    auto start = Clock::now();
    try {
        f();
        ADD_FAILURE() << "the call succeeded";
    } catch (const Error& e) {
        EXPECT_LT(Clock::now() - start, kReturnBound) << e.what();
        return e;
    }
    return Error::invalidResult();
}

// The process's peak resident size (VmHWM), in bytes.
inline size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Threads of this process.
inline int threadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Processes whose parent is this one, ended ones not yet reaped included.
inline int childCount() {
    int n = 0;
    const std::string self = std::to_string(getpid());
    if (DIR* dir = opendir("/proc")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::ifstream status(std::string("/proc/") + e->d_name + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("PPid:", 0) == 0) {
                    n += line.substr(line.find_first_not_of(" \t", 5)) == self;
                    break;
                }
            }
        }
        closedir(dir);
    }
    return n;
}

// Keeps one other core busy while it lives.
struct BusyNeighbour : test::BusyThreads {
    BusyNeighbour() : BusyThreads(1) {}
};

class RuleRuntimeLimits : public ::testing::Test {
protected:
    CustomJavaScriptPolicyRuntime runtime{std::vector<std::filesystem::path>{}};
    LogCapture log;  // keeps the many exception lines out of the output

    void SetUp() override {
        runtime.load("healthy", R"((r) => {
            let n = 0;
            r.register("tickEvent", "count", (e, h) => h.log("tick " + (++n)));
        })");
    }
    // The healthy group still answers, and counts on from where it was.
    void expectHealthyTick(int n) {
        EXPECT_EQ(reasons(runtime.dispatch(event("tickEvent", "healthy"))), std::vector<std::string>{"tick " + std::to_string(n)});
    }
};

}  // namespace test
}  // namespace hushwall
