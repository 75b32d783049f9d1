// The example rules of the page's manual, taken from the manual itself and
// run by the loop with the built-in rule runtime: they do what the manual
// says they do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>

#include "BridgeHarness.hpp"

namespace hushwall {
namespace {

using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;

// Takes the code blocks out of the manual's text and runs them as group rules in a bridge over the
// fake workspace, so an edit to the manual that breaks an example fails here. The fixture loads
// the blocks once per test and pins the time zone; at() then gives a harness set to a chosen
// moment. The tests pick examples by position, which ties them to the order of the blocks in the
// manual.
constexpr const char* kChess = "org.gnome.Chess";
constexpr const char* kTerminal = "org.gnome.Terminal";

// The code blocks of the custom-rules manual, in order.
std::vector<std::string> manualExamples() {
    // A file that cannot be opened yields no lines and so an empty list, which the size check in
    // SetUp() reports.
    std::ifstream in(std::string(HUSHWALL_TEST_SOURCE_DIR) +
                     "/../Sources/HushwallWebUI/Resources/WebAssets/manual/4-custom-rules.md");
    std::vector<std::string> blocks;
    std::string line;
    // Points at the block being filled, or is null between blocks. A block is added just while it
    // is null, so growth of the vector cannot leave it dangling.
    std::string* open = nullptr;
    while (std::getline(in, line)) {
        // Any line that begins with the fence toggles the state, so a language name after it is
        // ignored and the fence itself stays out of the block.
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
            } else {
                blocks.emplace_back();
                open = &blocks.back();
            }
        } else if (open) {
            *open += line + "\n";
        }
    }
    return blocks;
}

class ManualRuleExamples : public ::testing::Test {
protected:
    void SetUp() override {
        // The rule engine reads the hour in the local zone.
        setenv("TZ", "UTC", 1);
        tzset();
        examples = manualExamples();
        // A fatal failure in SetUp() keeps gtest from running the test body, so examples[0] and
        // examples[1] exist wherever they are used.
        ASSERT_EQ(examples.size(), 2u) << "the manual's examples";
    }
    // A harness whose clock shows this UTC time.
    static std::unique_ptr<BridgeHarness> at(const char* isoTime) {
        auto h = std::make_unique<BridgeHarness>();
        // Shifts the clock by the distance from its start time, which may be negative. The parsed
        // time is used unchecked, so isoTime has to be valid.
        h->clock.advance(parseIso8601(isoTime)->secondsSince1970 - BridgeHarness::kStart);
        return h;
    }
    std::vector<std::string> examples;
    LogCapture log;
};

// The rule judges the application the event is about, not the one in front when the event arrives.
// The first two cases set these against each other; in the last two they agree, so just the hour
// or the weekday spares chess.
TEST_F(ManualRuleExamples, ChessWaitsUntilNoonForTheApplicationThatCameToTheFront) {
    struct Case {
        const char* what;
        const char* time;
        const char* activated;  // the application the focus event is about
        pid_t frontAtTick;      // the application in front when the event is sent
        bool blocked;
    };
    const Case cases[] = {
        {"chess comes to the front on a Monday morning", "2026-12-14T09:00:00Z", kChess, 200, true},
        {"another application comes to the front while chess is in front", "2026-12-14T09:00:00Z", kTerminal, 100, false},
        {"chess after noon", "2026-12-14T13:00:00Z", kChess, 100, false},
        {"chess on a Saturday", "2026-12-19T09:00:00Z", kChess, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = at(c.time);
        // The group lists no applications, so a block can come from the rule alone.
        json::Json group = groupJSON("g-chess", "Chess limits", "instant", {}, examples[0]);
        group["groupType"] = "app";
        h->writeDocument(documentWith({group}));
        // Copies, so that adding the second application cannot affect what is posted for the
        // first.
        const RunningApplication chess = h->workspace->addApplication(100, std::string(kChess), true, "Chess");
        const RunningApplication terminal = h->workspace->addApplication(200, std::string(kTerminal), true, "Terminal");
        h->workspace->setFrontmostProcess(c.frontAtTick);
        auto bridge = h->makeBridge();
        bridge->start();
        // Three cases expect no block, and they would pass just as well with a rule that failed to
        // build.
        ASSERT_EQ(BridgeHarness::count(*bridge, "Rule built: 1 handler(s)"), 1) << json::Json(BridgeHarness::messages(*bridge)).dump();

        h->workspace->post(WorkspaceNotification::didActivateApplication,
                           std::string(c.activated) == kChess ? chess : terminal);
        h->loop.advance(1.0);

        int chessTerminated = 0;
        int others = 0;
        for (const auto& a : h->workspace->actions()) {
            // Polite and forced terminations both count, as either would end the application.
            if (a.kind != FakeWorkspace::ActionKind::terminate && a.kind != FakeWorkspace::ActionKind::forceTerminate) continue;
            (a.processIdentifier == 100 ? chessTerminated : others) += 1;
        }
        EXPECT_EQ(chessTerminated > 0, c.blocked);
        EXPECT_EQ(others, 0);
        EXPECT_EQ(BridgeHarness::count(*bridge, std::string("App blocked: ") + kChess), c.blocked ? 1 : 0);
        EXPECT_EQ(BridgeHarness::count(*bridge, "Chess waits until noon."), c.blocked ? 1 : 0);
        // The handler's log is a toast too.
        const auto& toasts = bridge->toastOverlay().model().toasts.get();
        ASSERT_EQ(toasts.size(), c.blocked ? 1u : 0u);
        if (c.blocked) {
            EXPECT_EQ(toasts[0].message, "[Chess limits] Chess waits until noon.");
        }
        bridge->stop();
    }
}

// A press makes the rule ask for a file to be appended to, and the answer arrives later through
// the loop, so each press needs a runPending() before its result can be seen.
TEST_F(ManualRuleExamples, SnoozePressesAreAppendedToARuleFileAndTheAnswerComesBack) {
    auto h = at("2026-12-14T09:00:00Z");
    h->writeDocument(documentWith({groupJSON("g-notes", "Notes", "instant", {}, examples[1])}));
    auto bridge = h->makeBridge();
    bridge->start();
    ASSERT_EQ(BridgeHarness::count(*bridge, "Rule built: 2 handler(s)"), 1) << json::Json(BridgeHarness::messages(*bridge)).dump();

    for (int press = 1; press <= 2; ++press) {
        bridge->fireSnoozePress("g-notes");
        EXPECT_EQ(h->loop.runPending(), 1) << "one file request, answered after the press";
        // A line is 20 characters of time plus a newline, 21 bytes: 21 after the first press, 42
        // after the second.
        const std::string holds = "snoozes.txt now holds " + std::to_string(21 * press) + " bytes.";
        EXPECT_EQ(BridgeHarness::count(*bridge, holds), 1) << json::Json(BridgeHarness::messages(*bridge)).dump();
        const auto& toasts = bridge->toastOverlay().model().toasts.get();
        ASSERT_FALSE(toasts.empty());
        EXPECT_EQ(toasts.back().message, "[Notes] " + holds);
    }
    std::ifstream in(h->localFiles() / "snoozes.txt");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Both lines carry the same time because nothing advances the clock between the presses.
    EXPECT_EQ(text, "2026-12-14T09:00:00Z\n2026-12-14T09:00:00Z\n");
    bridge->stop();
}

}  // namespace
}  // namespace hushwall
