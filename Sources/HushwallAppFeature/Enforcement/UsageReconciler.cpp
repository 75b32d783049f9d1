#include "HushwallAppFeature/Enforcement/UsageReconciler.hpp"

#include <algorithm>
#include <cmath>

#include "HushwallAppFeature/Hub/HubStamps.hpp"
#include "HushwallCore/ModelCoding.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

// The stamp of the loop's usage contributions: none, so that they never
// change the cluster's stored contributions or settings.
constexpr double kUnstamped = 0;

double periodMs(const BlockGroup& group) {
    return static_cast<double>(std::max<int64_t>(0, group.resetIntervalHours)) * 3600000.0;
}

// A freeze the user must undo (an ended strict freeze no longer counts).
bool frozenHere(const BlockGroup& group, double nowMs) {
    if (group.freezeMode == FreezeMode::none) return false;
    if (group.freezeMode != FreezeMode::strict || !group.frozenAt) return true;
    return nowMs < group.frozenAt->epochMilliseconds() + static_cast<double>(group.strictFreezeHours) * 3600000.0;
}

}  // namespace

void UsageReconciler::Counters::setTimer(const std::string& id, double ms) {
    all.timersMs[id] = ms;
    changed.timersMs[id] = ms;
}

void UsageReconciler::Counters::setReset(const std::string& id, double atMs) {
    all.resetAtMs[id] = atMs;
    changed.resetAtMs[id] = atMs;
}

double UsageReconciler::Counters::timer(const std::string& id) const {
    auto it = all.timersMs.find(id);
    return it == all.timersMs.end() ? 0.0 : it->second;
}

UsageReconciler::UsageReconciler(TolvaneWebStore& store, UsageSyncHub& hub, UsageAccountant& accountant,
                                 const Calendar& calendar, double tickInterval)
    : store_(store), hub_(hub), accountant_(accountant), calendar_(calendar), tickInterval_(tickInterval) {}

UsageReconciler::~UsageReconciler() { accountant_.release(this); }

// ---- the sample ----

void UsageReconciler::stopSampling() {
    lastSampleAt_.reset();
    accountant_.release(this);
}

double UsageReconciler::elapsedSeconds(Instant now, Charging charging) {
    double elapsed = 0;
    if (lastSampleAt_) {
        elapsed = std::clamp(now - *lastSampleAt_, 0.0, 4 * tickInterval_);
        if (!std::isfinite(elapsed)) elapsed = 0;
        const std::string document = store_.fileURL().string();
        const bool mayCharge = charging == Charging::asStartedLoop ? accountant_.mayCharge(document, this)
                                                                   : !accountant_.ownedByAnother(document, this);
        if (!mayCharge) elapsed = 0;
    }
    lastSampleAt_ = now;
    return elapsed;
}

// ---- the counters ----

UsageSnapshot UsageReconciler::reconcile(const std::vector<BlockGroup>& groups,
                                         const std::set<std::string>& generatedGroupIDs,
                                         const FrontmostApplication& frontmost, double elapsed, Instant now) {
    // With what earlier ticks charged but could not write (a full disk):
    // the store keeps it and adds it to the next write that succeeds.
    Counters counters{.all = store_.loadUsageTimers(), .nowMs = now.epochMilliseconds()};
    for (const BlockGroup& group : groups) {
        if (!group.enabled || !isTimed(group.mode)) continue;
        // An id the import made up is new on every read: counters filed under
        // it would be lost, and every read would announce another group.
        if (generatedGroupIDs.count(group.id)) continue;
        reconcileGroup(group, counters, frontmost, elapsed, now);
    }
    store_.writeUsage(counters.changed.timersMs, counters.changed.resetAtMs);

    UsageSnapshot usage;
    for (const auto& [id, ms] : counters.all.timersMs) usage.usageByGroupSeconds[text::nfc(id)] = ms / 1000.0;
    usage.snoozesByGroup = store_.loadSnoozes();
    return usage;
}

void UsageReconciler::reconcileGroup(const BlockGroup& group, Counters& counters,
                                     const FrontmostApplication& frontmost, double elapsed, Instant now) {
    const double furthestAhead = counters.nowMs + std::max(periodMs(group), hub::kStampSkewMs);
    const double anchor = currentAnchor(group, counters, furthestAhead);
    const double delta = charge(group, counters, frontmost, elapsed, now);
    const double ownMs = countOwn(group.id, anchor, counters, delta);
    exchangeWithHub(group, counters, delta, ownMs, furthestAhead);
}

double UsageReconciler::currentAnchor(const BlockGroup& group, Counters& counters, double furthestAhead) {
    const std::string& id = group.id;
    const double nowMs = counters.nowMs;
    if (!counters.all.resetAtMs.count(id)) counters.setReset(id, nowMs);
    double anchor = counters.all.resetAtMs[id];
    const double period = periodMs(group);
    // A clock set back leaves the period ahead of it, by less than a
    // period; one further ahead (a shared reset taken before resets were
    // judged) is no period of this group's: a new one starts now.
    if (period > 0 && (!std::isfinite(anchor) || anchor > furthestAhead)) {
        anchor = nowMs;
        counters.setReset(id, nowMs);
        counters.setTimer(id, 0);
    }
    if (period > 0 && nowMs - anchor >= period) {
        counters.setTimer(id, 0);
        anchor += period * std::floor((nowMs - anchor) / period);
        counters.setReset(id, anchor);
    }
    return anchor;
}

double UsageReconciler::charge(const BlockGroup& group, Counters& counters, const FrontmostApplication& frontmost,
                               double elapsed, Instant now) {
    const std::optional<std::string>& front = frontmost.identifier();
    if (!front || !(elapsed > 0) || !group.isActive(now, calendar_)) return 0;
    const bool holds = std::any_of(group.targets.begin(), group.targets.end(),
                                   [&](const BlockTarget& t) { return frontmost.isTarget(t, *front); });
    if (!holds) return 0;
    const double delta = elapsed * 1000.0;
    counters.setTimer(group.id, counters.timer(group.id) + delta);
    return delta;
}

double UsageReconciler::countOwn(const std::string& id, double anchor, const Counters& counters, double delta) {
    auto [own, fresh] = ownUsage_.try_emplace(id, OwnUsage{anchor, 0});
    if (fresh) {
        auto it = counters.all.timersMs.find(id);
        own->second.ms = it == counters.all.timersMs.end() ? 0.0 : it->second - delta;
    } else if (own->second.anchor != anchor) {
        own->second = OwnUsage{anchor, 0};
    }
    own->second.ms += delta;
    return own->second.ms;
}

void UsageReconciler::exchangeWithHub(const BlockGroup& group, Counters& counters, double delta, double ownMs,
                                      double furthestAhead) {
    const std::string& id = group.id;
    if (!hub_.sharedUsage(group.name)) {
        clusterSeededGroups_.erase(id);
        return;
    }
    // The whole local usage once after the group is found linked, then the
    // time charged since.
    hub::Value contribution = hub::Value::object();
    contribution["usageResetAtMs"] = 0;
    const bool seeded = clusterSeededGroups_.count(id) > 0;
    if (!seeded) {
        contribution["usageMs"] = counters.timer(id);
    } else if (delta != 0) {
        contribution["usageDeltaMs"] = delta;
    }
    hub_.applySync(ConnectionHub::kApplicationProgram, group.name, std::string(rawValue(group.groupType)),
                   contribution, kUnstamped);
    if (!seeded) clusterSeededGroups_.insert(id);

    auto shared = hub_.sharedUsage(group.name);
    if (!shared) return;
    // Only sound numbers reach the document. A group frozen here keeps its
    // own period and never drops below what was counted here.
    const bool frozen = frozenHere(group, counters.nowMs);
    if (std::isfinite(shared->ms) && shared->ms >= 0) {
        const double value = frozen ? std::max(shared->ms, ownMs) : shared->ms;
        auto it = counters.all.timersMs.find(id);
        if (it == counters.all.timersMs.end() || it->second != value) counters.setTimer(id, value);
    }
    if (!frozen && std::isfinite(shared->resetAtMs) && shared->resetAtMs > 0 && shared->resetAtMs <= furthestAhead) {
        auto it = counters.all.resetAtMs.find(id);
        if (it == counters.all.resetAtMs.end() || it->second != shared->resetAtMs) {
            counters.setReset(id, shared->resetAtMs);
        }
    }
}

}  // namespace hushwall
