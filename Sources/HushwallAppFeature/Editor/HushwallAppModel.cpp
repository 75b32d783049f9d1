/*
 * Holds the editor's state and carries out its edits: an operation changes the state, notifies the
 * observers and saves, and except for picking a group it then evaluates the selected target.
 * Evaluation replaces the decisions and the overlay status and puts log entries at the front of
 * the state, which saves again when there were decisions. Saving also passes the groups on to the
 * policy adapter. A successful save clears lastError, so an error that has to stay visible must be
 * set after the last save of its path.
 */
#include "HushwallAppFeature/Editor/HushwallAppModel.hpp"

#include <algorithm>

#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/UnicodeText.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace hushwall {

namespace {

constexpr const char* kPrefix = "[HushwallAppModel] ";

// Wraps a shared instance in a shared_ptr whose deleter does nothing, so that defaults and
// injected objects have one type. The referenced object must outlive each copy of the pointer.
template <class T>
std::shared_ptr<const T> unowned(const T& value) {
    return std::shared_ptr<const T>(&value, [](const T*) {});
}

}  // namespace

HushwallAppModel::HushwallAppModel(TolvaneStateStore store) : HushwallAppModel(std::move(store), Options{}) {}

HushwallAppModel::HushwallAppModel(TolvaneStateStore store, Options options)
    : store_(std::move(store)),
      clock_(options.clock ? std::move(options.clock) : unowned<Clock>(SystemClock::shared())),
      calendar_(options.calendar ? std::move(options.calendar) : unowned<Calendar>(CurrentCalendar::shared())),
      makeRuntime_(options.makeRuntime ? std::move(options.makeRuntime)
                                       : RuntimeFactory([]() -> std::unique_ptr<CustomPolicyRuntime> {
                                             return std::make_unique<CustomJavaScriptPolicyRuntime>();
                                         })) {
    macEnforcement_ = std::make_unique<EndpointSecurityPolicyAdapter>(
        options.policyStore ? *options.policyStore : GuardPolicyStore(GuardPolicyStore::defaultURL()),
        EndpointSecurityPolicyAdapter::Options{.defaultMode = MacEnforcementMode::forceTerminate},
        std::move(options.adapterEnvironment));

    // Held back until the evaluation below is over: its log entries may cause a save, and a
    // successful save clears lastError, which would wipe out the load failure.
    std::optional<std::string> loadError;
    try {
        state_ = store_.load();
    } catch (const std::exception& e) {
        state_ = TolvaneAppState::sampleState();
        loadError = std::string(loadErrorPrefix) + e.what();
        // The sample state is about to be saved at the same place: keep the
        // unreadable file beside it.
        try {
            if (auto aside = store_.setAside(clock_->now())) {
                Log::line(std::string(kPrefix) + "unreadable state file " + store_.fileURL.string() +
                          " moved to " + aside->string() + ": " + e.what());
            }
        } catch (const std::exception& moveError) {
            // Set before the evaluation below, which may save: from now on save() fails with this
            // text instead of replacing the unreadable file.
            saveRefusal_ = std::string("the unreadable state file is kept, ") + moveError.what();
            Log::line(std::string(kPrefix) + "unreadable state file " + store_.fileURL.string() +
                      " kept in place, saving is off: " + moveError.what());
        }
    }
    evaluateSelectedTarget();
    if (loadError) setLastError(std::move(loadError));
}

// ---- published values ----

void HushwallAppModel::setState(TolvaneAppState state) {
    state_ = std::move(state);
    changed();
}

void HushwallAppModel::setDecisions(std::vector<PolicyDecision> decisions) {
    decisions_ = std::move(decisions);
    changed();
}

void HushwallAppModel::setStatus(std::optional<OverlayStatus> status) {
    status_ = std::move(status);
    changed();
}

void HushwallAppModel::setLastError(std::optional<std::string> error) {
    lastError_ = std::move(error);
    changed();
}

HushwallAppModel::ObserverId HushwallAppModel::addObserver(std::function<void()> observer) {
    const ObserverId id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void HushwallAppModel::removeObserver(ObserverId id) { observers_.erase(id); }

// Calls the observers that were registered when the change happened. An observer may add or remove
// observers meanwhile: the ids are collected first and looked up again, so a removed one is
// skipped and a new one waits for the next change.
void HushwallAppModel::changed() {
    std::vector<ObserverId> ids;
    ids.reserve(observers_.size());
    for (const auto& [id, observer] : observers_) ids.push_back(id);
    for (ObserverId id : ids) {
        auto it = observers_.find(id);
        if (it == observers_.end()) continue;
        auto observer = it->second;  // may remove itself
        if (observer) observer();
    }
}

// ---- derived ----

std::optional<BlockGroup> HushwallAppModel::selectedGroup() const {
    if (!state_.selectedGroupID) return std::nullopt;
    for (const auto& g : state_.groups) {
        if (g.id == *state_.selectedGroupID) return g;
    }
    return std::nullopt;
}

// Collects targets in group order and keeps the first one seen for an id, so when two groups name
// the same target differently, the earlier group's name wins.
std::vector<BlockTarget> HushwallAppModel::allTargets() const {
    std::vector<BlockTarget> out;
    std::set<std::string> seen;
    auto add = [&](const BlockTarget& t) {
        if (seen.insert(t.id).second) out.push_back(t);
    };
    for (const auto& g : state_.groups) {
        for (const auto& t : g.targets) add(t);
    }
    for (const auto& t : TolvaneAppState::sampleTargets()) add(t);
    return out;
}

std::optional<BlockTarget> HushwallAppModel::selectedTarget() const {
    if (!state_.selectedTargetID) return std::nullopt;
    for (const auto& t : allTargets()) {
        if (t.id == *state_.selectedTargetID) return t;
    }
    return std::nullopt;
}

// ---- operations ----

void HushwallAppModel::selectGroup(const std::string& groupID) {
    state_.selectedGroupID = groupID;
    for (const auto& g : state_.groups) {
        if (g.id != groupID) continue;
        if (!g.targets.empty()) state_.selectedTargetID = g.targets.front().id;
        break;
    }
    changed();
    save();
}

void HushwallAppModel::selectTarget(const std::string& targetID) {
    state_.selectedTargetID = targetID;
    changed();
    // Saved here as well, because the evaluation that follows saves only when it produces
    // decisions.
    save();
    evaluateSelectedTarget();
}

void HushwallAppModel::addGroup(BlockGroupType type) {
    // front() relies on allTargets() having at least one entry, which the sample targets provide
    // when the groups have none.
    const BlockTarget first = allTargets().front();
    BlockGroup g;
    g.id = makeUuidString();
    g.groupType = type;
    g.name = type == BlockGroupType::custom ? "New Custom Rule" : "New Block Group";
    g.enabled = true;
    g.mode = BlockingMode::instant;
    g.allowedMinutes = 15;
    g.resetIntervalHours = 24;
    g.allowSnooze = true;
    g.snoozeMinutes = 30;
    g.snoozeActivationDelayMinutes = 0;
    g.snoozeCooldownMinutes = 0;
    g.snoozeConfirmations = 0;
    for (Weekday day : allCases<Weekday>()) g.activeDays.insert(day);
    g.freezeMode = FreezeMode::none;
    g.strictFreezeHours = 24;
    g.targets = {first};
    if (type == BlockGroupType::custom) g.customRuleSource = TolvaneAppState::sampleGroups().back().customRuleSource;
    // The id has to be read before the group is moved into the list.
    state_.selectedGroupID = g.id;
    state_.selectedTargetID = first.id;
    state_.groups.push_back(std::move(g));
    changed();
    save();
    evaluateSelectedTarget();
}

void HushwallAppModel::deleteSelectedGroup() {
    if (!state_.selectedGroupID) return;
    // A copy, because the optional it comes from is reset below. Deletion removes every group with
    // this id, then selects the first remaining group and its first target, or nothing when the
    // list is empty.
    const std::string id = *state_.selectedGroupID;
    std::erase_if(state_.groups, [&](const BlockGroup& g) { return g.id == id; });
    state_.selectedGroupID.reset();
    state_.selectedTargetID.reset();
    if (!state_.groups.empty()) {
        const auto& first = state_.groups.front();
        state_.selectedGroupID = first.id;
        if (!first.targets.empty()) state_.selectedTargetID = first.targets.front().id;
    }
    changed();
    save();
    evaluateSelectedTarget();
}

// Edits the first group with the selected id in place; without a match the edit is not run and
// nothing is saved. Text fields call this on each change, so one keystroke costs a save and an
// evaluation.
void HushwallAppModel::updateSelectedGroup(const std::function<void(BlockGroup&)>& edit) {
    if (!state_.selectedGroupID) return;
    auto it = std::find_if(state_.groups.begin(), state_.groups.end(),
                           [&](const BlockGroup& g) { return g.id == *state_.selectedGroupID; });
    if (it == state_.groups.end()) return;
    edit(*it);
    changed();
    save();
    evaluateSelectedTarget();
}

void HushwallAppModel::setUsage(int64_t minutes, const std::string& groupID) {
    // Negative input counts as 0, and minutes are stored as seconds: 15 becomes 900.0. The key is
    // the id in Unicode NFC form, so ids that differ only in how accents are composed share one
    // entry.
    const double seconds = static_cast<double>(std::max<int64_t>(minutes, 0)) * 60.0;
    state_.usage.usageByGroupSeconds.insert_or_assign(text::nfc(groupID), seconds);
    changed();
    save();
    evaluateSelectedTarget();
}

std::optional<OverlayStatus> HushwallAppModel::lastOverlayStatus(const std::vector<PolicyDecision>& decisions) {
    // Walks from the back, so the last decision that carries an overlay status wins over earlier
    // ones.
    for (auto it = decisions.rbegin(); it != decisions.rend(); ++it) {
        if (it->overlayStatus) return it->overlayStatus;
    }
    return std::nullopt;
}

// Evaluates even without a selected target; the context then has no target and no active ids. The
// new decisions and status replace the previous ones, also when the result is empty.
void HushwallAppModel::evaluateSelectedTarget() {
    const auto target = selectedTarget();
    ActivityContext context;
    context.now = clock_->now();
    context.target = target;
    if (target) context.activeTargetIDs.insert(target->id);
    context.platform = RuntimePlatform::macOS;
    EvaluationResult result = evaluator_.evaluate(state_.groups, state_.usage, context, *calendar_);
    setDecisions(std::move(result.decisions));
    setStatus(lastOverlayStatus(decisions_));
    appendLogEntries(decisions_);
}

void HushwallAppModel::runSelectedCustomRule(const std::string& eventType) {
    const auto group = selectedGroup();
    if (!group) return;
    DispatchResult result;
    try {
        // The rule host lives only inside this try block, so no script state carries over to the
        // next run, and it is gone before the decisions are published.
        std::unique_ptr<CustomPolicyRuntime> runtime = makeRuntime_();
        if (!runtime) throw CustomJavaScriptPolicyRuntimeError::javaScriptCoreUnavailable();
        runtime->load(group->id, group->customRuleSource);
        CustomRuleEvent event(eventType, group->id, selectedTarget(), clock_->now(), "", "", {});
        result = runtime->dispatch(event);
    } catch (const std::exception& e) {
        // A failed run leaves the earlier decisions and status in place and is logged as a
        // quarantine entry. The log goes first because appending saves, and a successful save
        // would clear the rule error set next.
        appendLog(PolicyApplicationLogEntry{clock_->now(), PolicyAction::quarantine, group->id, e.what()});
        setLastError(std::string(ruleErrorPrefix) + e.what());
        return;
    }
    setDecisions(std::move(result.decisions));
    setStatus(lastOverlayStatus(decisions_));
    appendLogEntries(decisions_);
    setLastError(std::nullopt);
}

void HushwallAppModel::resetSampleData() {
    state_ = TolvaneAppState::sampleState();
    changed();
    setDecisions({});
    setStatus(std::nullopt);
    setLastError(std::nullopt);
    // An explicit save, since the evaluation after it writes nothing when it yields no decisions.
    save();
    evaluateSelectedTarget();
}

// ---- log, save, policy ----

void HushwallAppModel::appendLogEntries(const std::vector<PolicyDecision>& decisions) {
    if (decisions.empty()) return;
    std::vector<PolicyApplicationLogEntry> entries;
    entries.reserve(decisions.size());
    for (const auto& d : decisions) {
        entries.push_back(PolicyApplicationLogEntry{clock_->now(), d.action, d.groupID,
                                                    d.reason.empty() ? std::string(rawValue(d.action)) : d.reason});
    }
    // The batch goes in front as a block and keeps its own order: decisions A and B added to a log
    // holding C give A, B, C.
    state_.logEntries.insert(state_.logEntries.begin(), std::make_move_iterator(entries.begin()),
                             std::make_move_iterator(entries.end()));
    trimLog();
    changed();
    save();
}

void HushwallAppModel::appendLog(PolicyApplicationLogEntry entry) {
    state_.logEntries.insert(state_.logEntries.begin(), std::move(entry));
    trimLog();
    changed();
    save();
}

void HushwallAppModel::trimLog() {
    // New entries are at the front, so cutting the tail drops the oldest: 203 entries lose the
    // last 3.
    if (state_.logEntries.size() > maxLogEntries) state_.logEntries.resize(maxLogEntries);
}

void HushwallAppModel::save() {
    try {
        if (saveRefusal_) {
            // Thrown into the handler below, so that a refused save is reported the same way as a
            // failed write.
            throw TolvaneStateStoreError(TolvaneStateStoreError::Kind::writeFailed, *saveRefusal_);
        }
        store_.save(state_);
        setLastError(std::nullopt);
    } catch (const std::exception& e) {
        setLastError(std::string(saveErrorPrefix) + e.what());
    }
    // Runs after a failed save too: enforcement follows the groups in memory, not the file.
    publishMacEnforcementPolicy();
}

void HushwallAppModel::publishMacEnforcementPolicy() {
    // The adapter runs its calls one at a time on its own thread, in order;
    // errors are dropped.
    macEnforcement_->applyGroups(state_.groups, state_.usage, clock_->now(), {.calendar = calendar_});
}

}  // namespace hushwall
