/*
 * Wires a MacEnforcementBridge to parts owned by BridgeHarness and reads its effects back from the
 * settings file and the rule log. A test typically builds a document with groupJSON() and
 * documentWith(), saves it, starts a bridge, advances the loop and then looks at document(),
 * usageMs() or messages(). The bridge gets plain or non-owning pointers to the loop, clock and
 * calendar, so the harness must outlive it. useAnswerRuntime() has to come before environment() or
 * makeBridge(), which read its flag when called.
 */
#pragma once
// A headless enforcement loop for tests: manual main loop and clock, fake
// workspace, windowless overlays, a hub that is not listening, the real rule
// host and a temporary shared directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"
#include "HushwallMacControl/Overlays/NullOverlayWindowFactory.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/TempDir.hpp"

namespace hushwall::test {

// A rule runtime for tests whose rules are plain functions of the event
// that return the whole answer: {decisions, intents, timers, panels}. It
// runs in the real rule host in place of the built-in runtime script.
inline constexpr const char* kAnswerRuntimeScript = R"JS(
var HushwallRuntime = (function () {
  const rules = new Map();
  return {
    load: function (groupId, source) {
      const rule = (new Function('"use strict"; return (' + source + "\n);"))();
      if (typeof rule !== "function") throw new Error("not a function");
      rules.set(groupId, rule);
      return JSON.stringify({ handlers: 1, decisions: [] });
    },
    unload: function (groupId) { rules.delete(groupId); },
    dispatch: function (event) {
      const rule = rules.get(event.groupID);
      const answer = rule ? (rule(event) || {}) : {};
      return JSON.stringify({ decisions: answer.decisions || [], intents: answer.intents || [],
                              timers: answer.timers || [], panels: answer.panels || [] });
    },
  };
})();
)JS";

// A decision object for rule answers.
inline std::string decisionJS(const std::string& action, const std::string& targetIDs = "[]",
                              const std::string& reason = "", const std::string& metadata = "{}") {
    // The arguments are pasted in as JavaScript source. targetIDs and metadata must be whole
    // expressions, such as "['a']" and "{}", while action and reason land between single quotes
    // without escaping and so must hold no apostrophe, backslash or line break.
    return "{action: '" + action + "', targetIDs: " + targetIDs + ", reason: '" + reason +
           "', shieldMessage: '', metadata: " + metadata + "}";
}

struct BridgeHarness {
    static constexpr double kStart = 1'790'000'000;

    // Members are destroyed in reverse order, so the directory goes last, after the store and hub.
    // The loop takes the clock's address, so the clock is declared before it.
    TempDir dir;
    ManualClock clock{Instant{kStart}};
    ManualMainLoop loop{&clock};
    FixedZoneCalendar calendar;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::unique_ptr<ConnectionHub> hub;
    std::shared_ptr<UsageAccountant> accountant = std::make_shared<UsageAccountant>();
    std::shared_ptr<TolvaneWebStore> store;
    bool answerRuntime = false;

    BridgeHarness() {
        ConnectionHub::Configuration configuration;
        configuration.port = 0;
        hub = std::make_unique<ConnectionHub>(configuration);
        store = makeStore();
    }

    std::filesystem::path sharedDirectory() const { return dir.path() / "shared"; }
    std::filesystem::path policyFile() const { return dir.path() / "support/Tolvane/policy.json"; }
    std::filesystem::path localFiles() const { return dir.path() / "support/Hushwall/LocalFiles"; }

    // Each call gives a separate store object over the same shared directory. Passing a second one
    // to makeBridge() lets a test run a bridge that does not share the first store object.
    std::shared_ptr<TolvaneWebStore> makeStore() const {
        return std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(sharedDirectory()), clock);
    }

    // Rules are plain answer functions (kAnswerRuntimeScript) instead of the
    // built-in registry runtime.
    void useAnswerRuntime() {
        answerRuntime = true;
        const auto bundle = dir.path() / "resources/hushwallSuite_HushwallCore.bundle";
        // The stream creates the file but not its parent directories, so they come first. The
        // unnamed stream closes at the end of its statement, which puts the script on disk before
        // this returns.
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle / "custom-rule-runtime.js") << kAnswerRuntimeScript;
    }

    MacEnforcementBridge::Environment environment() {
        MacEnforcementBridge::Environment env;
        env.mainLoop = &loop;
        // The clock and calendar are members, so the deleters do nothing; an ordinary shared_ptr
        // would try to free part of the harness.
        env.clock = std::shared_ptr<const Clock>(&clock, [](const Clock*) {});
        env.calendar = std::shared_ptr<const Calendar>(&calendar, [](const Calendar*) {});
        env.workspace = workspace;
        env.hub = UsageSyncHub::over(*hub);
        env.accountant = accountant;
        if (answerRuntime) {
            const auto resources = dir.path() / "resources";
            // The path is captured by value because the function is called after this local is
            // gone. Without the flag, makeRuleRuntime keeps the default that Environment gives it.
            env.makeRuleRuntime = [resources] {
                return std::make_unique<CustomJavaScriptPolicyRuntime>(std::vector<std::filesystem::path>{resources});
            };
        }
        env.localFilesDirectory = localFiles();
        env.policyFile = policyFile();
        // No installed applications and no signatures, so results do not depend on the machine
        // running the tests.
        env.adapterEnvironment.installedApplications = [] { return std::vector<InstalledApplication>{}; };
        env.adapterEnvironment.readSignature = [](const std::string&) { return std::optional<MacCodeSigningInfo>{}; };
        env.overlays = OverlayServices::headless(loop, clock, OverlayRect{0, 0, 1280, 1024});
        return env;
    }

    std::unique_ptr<MacEnforcementBridge> makeBridge(std::shared_ptr<TolvaneWebStore> over = nullptr) {
        // A null `over` means the harness's own store. Each call builds a new environment, so
        // changes a test made to an earlier one are not carried over.
        return std::make_unique<MacEnforcementBridge>(over ? over : store, 1.0, environment());
    }

    // ---- the settings document ----
    void writeDocument(const json::Json& document) { store->save(document); }
    // Reads the file, not the store object, so a test sees what was really saved. Text that does
    // not parse gives an empty Json.
    json::Json document() const {
        std::ifstream in(sharedDirectory() / "web-store.json");
        // The extra parentheses keep this from being parsed as a function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = json::parse(text);
        return parsed ? *parsed : json::Json();
    }
    double usageMs(const std::string& groupID) const {
        auto doc = document();
        // -1 means no timer is recorded, which a test can tell from a recorded 0. Both contains()
        // checks must precede the indexing, which would otherwise reach a missing value.
        if (!doc.contains("usageTimersMs") || !doc["usageTimersMs"].contains(groupID)) return -1;
        return doc["usageTimersMs"][groupID].get<double>();
    }

    // Messages of the rule log, in order.
    static std::vector<std::string> messages(const MacEnforcementBridge& bridge) {
        std::vector<std::string> out;
        for (const auto& entry : bridge.ruleLog()) out.push_back(entry.message);
        return out;
    }
    static int count(const MacEnforcementBridge& bridge, const std::string& fragment) {
        int n = 0;
        // Adds one per matching entry, however often the fragment occurs in it; an empty fragment
        // matches every entry.
        for (const auto& entry : bridge.ruleLog()) n += entry.message.find(fragment) != std::string::npos;
        return n;
    }
};

// A group object of the page's document.
inline json::Json groupJSON(const std::string& id, const std::string& name, const std::string& mode,
                            std::vector<std::string> apps = {}, const std::string& rule = "",
                            int allowedMinutes = 15, int resetIntervalHours = 24) {
    // The rule text decides the type: empty gives "app", anything else gives "custom" and is
    // stored as blockingRulesText below.
    json::Json group = {{"id", id},           {"name", name},
                        {"groupType", rule.empty() ? "app" : "custom"},
                        {"mode", mode},       {"enabled", true},
                        {"allowedMinutes", allowedMinutes},
                        {"resetIntervalHours", resetIntervalHours}};
    // Made an array explicitly, so a group without apps carries [] and not null. The app "a"
    // becomes {"id": "a", "name": "a"}.
    json::Json list = json::Json::array();
    for (const auto& app : apps) list.push_back({{"id", app}, {"name", app}});
    group["apps"] = list;
    if (!rule.empty()) group["blockingRulesText"] = rule;
    return group;
}

// An empty vector still writes blockedGroups, as an empty array.
inline json::Json documentWith(std::vector<json::Json> groups) {
    json::Json doc = json::Json::object();
    doc["blockedGroups"] = groups;
    return doc;
}

}  // namespace hushwall::test
