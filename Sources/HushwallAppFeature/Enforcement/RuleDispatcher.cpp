/*
 * Turns events into rule calls and rule answers into effects, along two paths. dispatchTick brings
 * the loaded rules in step, sends the active groups their events and gathers the answers in one
 * TickAnswers, so that blocking is settled only after the last group has answered. The fire
 * methods look a group up in the store, send it one event and act on the answer at once. Both
 * paths log through eventFiredLine, run decisions through applyDecisions and pass the intents on.
 * A tick relies on the front that the event stream was given in beginTick.
 */
#include "HushwallAppFeature/Enforcement/RuleDispatcher.hpp"

#include <cmath>

#include "HushwallAppFeature/Enforcement/RuleDecisions.hpp"
#include "HushwallCore/ModelCoding.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

namespace {

// Whether the event-fired line names the application in front.
enum class FiredLine { withApp, withoutApp };

std::string eventFiredLine(const CustomRuleEvent& event, FiredLine form) {
    std::string line = "event fired: " + event.type +
                       " | target: " + (event.target ? event.target->displayName : std::string("none"));
    if (form == FiredLine::withApp) {
        const auto app = event.data.find("appId");
        line += " | app: " + (app == event.data.end() ? std::string() : app->second);
    }
    return line + " | url: " + (event.url.empty() ? std::string("\u2014") : event.url);
}

}  // namespace

// ---- the tick ----

RuleDispatcher::DispatchOutput RuleDispatcher::dispatchTick(const std::vector<BlockGroup>& groups,
                                                            const UsageSnapshot& usage, Instant now) {
    // The pointers refer into `groups`, so that vector must stay unchanged until the tick's
    // dispatch is over.
    const std::vector<const BlockGroup*> enabled = keepRulesInStep(groups);
    // Taken before any group is looked at, so a tick without an active group still empties the
    // queue and the groups that are dispatched all see the same events.
    const Lifecycle lifecycle = parts_.events.takeLifecycleEvents();
    const bool switched = parts_.events.frontmostSwitched();
    RuleEventStream::EventContext context;
    context.appName = parts_.events.frontmost().name();
    TickAnswers answers;
    bool listed = false;
    for (const BlockGroup* group : enabled) {
        if (!group->isActive(now, parts_.calendar)) continue;
        const SnoozeState* snooze = findByText(usage.snoozesByGroup, group->id);
        if (snooze && snooze->phase(now) == SnoozePhase::active) continue;
        // The running applications are listed at most once per tick, for the
        // first group that gets events.
        if (!listed) {
            context.allApps = parts_.events.tickRunningAppsJSON();
            listed = true;
        }
        dispatchGroup(*group, lifecycle, switched, context, answers);
    }
    // Waits for the last group because an allow cancels a shield whichever group gave it: with a
    // and b shielded by one group and b allowed by another, only a is blocked.
    for (const std::string& id : answers.shielded) {
        if (!answers.allowed.count(id)) answers.output.blockedBundleIDs.insert(id);
    }
    // The output is a member of a local, which a plain return would copy.
    return std::move(answers.output);
}

// A disabled group is left out of the rule groups, so its rule gets unloaded. A group outside its
// schedule or in a snooze keeps its rule loaded, since dispatchTick tests for those only
// afterwards.
std::vector<const BlockGroup*> RuleDispatcher::keepRulesInStep(const std::vector<BlockGroup>& groups) {
    std::vector<const BlockGroup*> enabled;
    std::vector<BlockGroup> ruleGroups;
    for (const BlockGroup& group : groups) {
        if (!group.enabled) continue;
        enabled.push_back(&group);
        if (!group.customRuleSource.empty()) ruleGroups.push_back(group);
    }
    if (!ruleGroups.empty()) {
        // reconcile uses the runtime without checking for it, so it must not run when creation
        // failed.
        if (parts_.rules.ensureRuntime()) parts_.rules.reconcile(ruleGroups);
    } else if (!parts_.rules.loadedRuleSources().empty()) {
        parts_.rules.unloadAllRules();
    }
    return enabled;
}

void RuleDispatcher::dispatchGroup(const BlockGroup& group, const Lifecycle& lifecycle, bool switched,
                                   const RuleEventStream::EventContext& context, TickAnswers& answers) {
    const bool hasRule = !group.customRuleSource.empty();
    for (const CustomRuleEvent& event : parts_.events.eventsForGroup(group, lifecycle, switched, context)) {
        if (event.type != "tickEvent") parts_.log.append("log", group.name, eventFiredLine(event, FiredLine::withApp));
        // Tested again for each event because a dispatch can itself pause the rule; the group's
        // remaining events of the tick are then logged but not sent.
        if (!hasRule || !parts_.rules.hasRuntime() || parts_.rules.isPaused(group.id)) continue;
        if (auto answer = parts_.rules.dispatch(event, group)) collect(std::move(*answer), event, group, answers);
    }
}

void RuleDispatcher::collect(DispatchResult answer, const CustomRuleEvent& event, const BlockGroup& group,
                             TickAnswers& answers) {
    const std::optional<std::string>& frontmost = parts_.events.frontmost().identifier();
    // A decision without ids is about the application in front.
    auto into = [&frontmost](std::set<std::string>& ids) {
        return [&ids, &frontmost](const PolicyDecision& decision) {
            // With app1 in front, a decision without ids adds app1 to the set; with nothing in
            // front it adds nothing, as the other branch inserts an empty list.
            if (decision.targetIDs.empty() && frontmost) {
                ids.insert(*frontmost);
            } else {
                ids.insert(decision.targetIDs.begin(), decision.targetIDs.end());
            }
        };
    };
    DispatchOutput& output = answers.output;
    applyDecisions(answer.decisions, group, parts_.log,
                   {.shield = into(answers.shielded),
                    .allow = into(answers.allowed),
                    .toast = [&output](const std::string& message, const std::string& level) {
                        output.toasts.emplace_back(message, level);
                    }});
    // Answers to the other events add no timers or panels to the tick, while their decisions and
    // intents count like those of a tick event. Appending keeps what earlier groups answered.
    if (event.type == "tickEvent") {
        output.timers.insert(output.timers.end(), answer.timers.begin(), answer.timers.end());
        output.panels.insert(output.panels.end(), answer.panels.begin(), answer.panels.end());
    }
    parts_.intents.process(answer.intents, frontmost);
}

// ---- single events ----

void RuleDispatcher::fireSnoozePress(const std::string& groupID) {
    // Whole milliseconds, so the rule gets digits without a fraction: 1234.9 becomes "1234".
    const double ms = std::floor(parts_.clock.now().epochMilliseconds());
    fireSingleEvent(groupID, "snoozePress", {{"triggeredAt", std::to_string(json::saturatingInt64(ms))}});
}

void RuleDispatcher::firePanelEvent(const std::string& groupID, const std::map<std::string, std::string>& data) {
    fireSingleEvent(groupID, "panelEvent", data);
}

void RuleDispatcher::fireLocalFileEvent(const std::string& groupID, const std::map<std::string, std::string>& data) {
    fireSingleEvent(groupID, "localFileEvent", data);
}

void RuleDispatcher::fireSingleEvent(const std::string& groupID, const std::string& type,
                                     std::map<std::string, std::string> data) {
    // Held in a local for the whole call, since `group` points into it.
    const auto imported = parts_.store.importedGroups();
    const BlockGroup* group = RuleHost::findGroup(imported, groupID);
    if (!group) return;
    // The workspace's frontmost application as it is, a browser too.
    const auto frontApp = parts_.workspace.frontmostApplication();
    const std::optional<std::string> frontmost = frontApp ? frontApp->bundleIdentifier : std::nullopt;
    RuleEventStream::EventContext context;
    context.appName = frontApp && frontApp->localizedName ? *frontApp->localizedName : std::string();
    // Listed afresh, without the tick's cache, because a single event can come between two ticks.
    context.allApps = parts_.events.runningAppsJSON();
    dispatchSingleEvent(parts_.events.makeEvent(type, *group, frontmost, std::move(data), context), *group, frontmost);
}

void RuleDispatcher::dispatchSingleEvent(const CustomRuleEvent& event, const BlockGroup& group,
                                         const std::optional<std::string>& frontmost) {
    parts_.log.append("log", group.name, eventFiredLine(event, FiredLine::withoutApp));
    if (group.customRuleSource.empty()) return;
    if (!parts_.rules.ensureRuntime()) return;
    // Building comes before the pause test: buildRule lifts the pause of a rule whose source has
    // changed, so the edited rule can answer this very event.
    if (!parts_.rules.isLoaded(group.id)) parts_.rules.buildRule(group.id);
    if (parts_.rules.isPaused(group.id)) return;
    auto answer = parts_.rules.dispatch(event, group);
    if (!answer) return;
    ToastOverlayPanelController& toasts = parts_.toasts;
    RuleIntents& intents = parts_.intents;
    applyDecisions(answer->decisions, group, parts_.log,
                   {.shield = [&](const PolicyDecision&) {
                        // There is no later tick step to collect a block here, so a shield acts
                        // directly on the application in front, and does nothing when there is
                        // none. Allow decisions have no handler on this path.
                        if (frontmost) intents.terminateApplication(*frontmost);
                    },
                    .toast = [&toasts](const std::string& message, const std::string& level) {
                        toasts.show(message, level);
                    }});
    intents.process(answer->intents, frontmost);
    // Called for an answer without panels too, so the overlay side always gets the group's latest
    // list.
    parts_.panels.update(std::move(answer->panels), group.id);
}

}  // namespace hushwall
