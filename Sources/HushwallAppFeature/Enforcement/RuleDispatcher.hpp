#pragma once
// The rule dispatch. Once a tick it keeps the rule host in step with the
// groups and sends the tick's events to the rules of the enabled groups
// that are active and not in an active snooze; their answers are
// collected for the tick (the blocked applications for the adapter, the
// timers, toasts and panels for the overlays), their intents carried out.
// A single event outside the tick (a snooze press, a panel event, a file
// request's reply) goes to its group's rule, and the answer is acted on at
// once.
//
// Main thread only.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HushwallAppFeature/Enforcement/OverlayPanels.hpp"
#include "HushwallAppFeature/Enforcement/RuleEventStream.hpp"
#include "HushwallAppFeature/Enforcement/RuleHost.hpp"
#include "HushwallAppFeature/Enforcement/RuleIntents.hpp"
#include "HushwallAppFeature/Enforcement/RuleLog.hpp"
#include "HushwallCore/UsageState.hpp"
#include "HushwallMacControl/Overlays/ToastOverlayPanelController.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "Platform/Foundation/Calendar.hpp"

namespace hushwall {

class RuleDispatcher {
public:
    // What the rules answered in one tick.
    struct DispatchOutput {
        // Shielded minus allowed identifiers.
        std::set<std::string> blockedBundleIDs;
        // The timers and panels answered to tick events.
        std::vector<CustomTimerSnapshot> timers;
        std::vector<std::pair<std::string, std::string>> toasts;  // message, level
        std::vector<PanelSnapshot> panels;
    };
    // What the loop's rule side is made of.
    struct Parts {
        TolvaneWebStore& store;
        Workspace& workspace;
        const Calendar& calendar;
        const Clock& clock;
        RuleHost& rules;
        RuleLog& log;
        RuleEventStream& events;
        RuleIntents& intents;
        OverlayPanels& panels;
        ToastOverlayPanelController& toasts;
    };

    explicit RuleDispatcher(Parts parts) : parts_(parts) {}

    // The tick's events, the frontmost application and the lifecycle
    // events taken from the event stream; of `usage` only the snoozes count.
    DispatchOutput dispatchTick(const std::vector<BlockGroup>& groups, const UsageSnapshot& usage, Instant now);

    // Single events for the document's group with the id; nothing when
    // there is none.
    void fireSnoozePress(const std::string& groupID);
    void firePanelEvent(const std::string& groupID, const std::map<std::string, std::string>& data);
    void fireLocalFileEvent(const std::string& groupID, const std::map<std::string, std::string>& data);

private:
    using Lifecycle = std::vector<RuleEventStream::AppLifecycleEvent>;
    // One tick's answers so far.
    struct TickAnswers {
        std::set<std::string> shielded;
        std::set<std::string> allowed;
        DispatchOutput output;
    };

    // The enabled groups, after the rule host is brought in step with the
    // rule groups among them (or every rule is unloaded when there is none).
    std::vector<const BlockGroup*> keepRulesInStep(const std::vector<BlockGroup>& groups);
    void dispatchGroup(const BlockGroup& group, const Lifecycle& lifecycle, bool switched,
                       const RuleEventStream::EventContext& context, TickAnswers& answers);
    void collect(DispatchResult answer, const CustomRuleEvent& event, const BlockGroup& group, TickAnswers& answers);
    void fireSingleEvent(const std::string& groupID, const std::string& type, std::map<std::string, std::string> data);
    void dispatchSingleEvent(const CustomRuleEvent& event, const BlockGroup& group,
                             const std::optional<std::string>& frontmost);

    Parts parts_;
};

}  // namespace hushwall
