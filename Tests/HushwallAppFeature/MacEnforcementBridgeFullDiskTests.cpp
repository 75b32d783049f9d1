// The loop while the user's data folder is on a full filesystem (a small
// tmpfs, filled up): every second is still charged and counted, a one-minute
// budget runs out on time and its program is ended, the failure is logged
// once; once space is back, the time used is in the file and the log says
// so once.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Foundation/FileIO.hpp"

#include "BridgeHarness.hpp"
#include "Support/SmallFilesystem.hpp"
#include "Support/SpawnedProcess.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;

constexpr const char* kGame = "org.example.Game";
constexpr pid_t kGamePid = 4242;

int linesWith(const LogCapture& log, const std::string& fragment) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find(fragment) != std::string::npos;
    return n;
}

TEST(BridgeFullDisk, ABudgetRunsOutOnTimeWhileTheDiskIsFullAndItsTimeIsSavedOnceSpaceIsBack) {
    BridgeHarness h;
    test::SmallFilesystem disk(h.dir.path() / "data", 256 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.error();
    const fs::path shared = disk.path() / "hushwallSuite";
    h.store = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(shared), h.clock);
    h.writeDocument(documentWith({groupJSON("g", "Games", "timer", {kGame}, "", 1)}));
    h.workspace->addApplication(kGamePid, kGame, true, "Game");
    h.workspace->setFrontmostProcess(kGamePid);
    auto env = h.environment();
    env.policyFile = disk.path() / "Tolvane/policy.json";
    MacEnforcementBridge bridge(h.store, 1.0, env);
    bridge.start();
    h.loop.advance(1.0);
    auto inFile = [&] {
        std::ifstream in(shared / "web-store.json");
        auto doc = json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
        return doc && (*doc)["usageTimersMs"].contains("g") ? (*doc)["usageTimersMs"]["g"].get<double>() : -1.0;
    };
    ASSERT_EQ(inFile(), 1000);

    LogCapture log;
    disk.fill();
    const std::string failed = "writeData FAILED for " + (shared / "web-store.json").string();
    auto blocked = [&] { return bridge.adapter().currentBlockedBundleIdentifiers().get().count(kGame) > 0; };
    for (int second = 2; second < 60; ++second) {
        h.loop.advance(1.0);
        // What the loop reads is what it charged, though nothing reached the file.
        ASSERT_EQ(h.store->loadUsageTimers().timersMs["g"], second * 1000.0);
    }
    EXPECT_EQ(inFile(), 1000);
    EXPECT_FALSE(blocked()) << "blocked before its minute was used";
    EXPECT_TRUE(h.workspace->actions().empty());
    h.loop.advance(1.0);
    EXPECT_EQ(h.store->loadUsageTimers().timersMs["g"], 60000);
    EXPECT_TRUE(blocked()) << "not blocked with its minute used";
    // The adapter's sweep ends it by the next tick: the call that blocked it
    // could not save the policy file, and such a call hands nothing over
    // and sweeps nothing; the next one, with nothing new to save, sweeps.
    h.loop.advance(1.0);
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& a : h.workspace->actions()) {
            const bool ends = a.kind == FakeWorkspace::ActionKind::terminate ||
                              a.kind == FakeWorkspace::ActionKind::forceTerminate ||
                              a.kind == FakeWorkspace::ActionKind::signal;
            if (ends && a.processIdentifier == kGamePid) return true;
        }
        return false;
    }, 10s)) << "its program was not ended";
    EXPECT_EQ(linesWith(log, failed), 1) << "said once while it lasts";

    disk.release();
    const double counted = h.store->loadUsageTimers().timersMs["g"];
    h.loop.advance(1.0);
    EXPECT_GE(inFile(), counted) << "the time used is not in the file once space is back";
    EXPECT_EQ(linesWith(log, "writeData works again for " + (shared / "web-store.json").string()), 1);
    EXPECT_EQ(linesWith(log, failed), 1);
    // Failed writes left no temporary file behind.
    for (const auto& entry : fs::directory_iterator(shared)) {
        EXPECT_FALSE(fileio::isTemporaryName(entry.path().filename().string())) << entry.path();
    }
    bridge.stop();
}

}  // namespace
}  // namespace hushwall
