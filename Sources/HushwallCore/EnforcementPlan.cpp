/*
 * Flattens the enabled block groups into plan entries, and writes and reads such a plan as JSON.
 * The builder takes the groups in order, sorts the targets of a group by kind into three id sets
 * and copies its schedule and texts. The build that takes native targets first merges them into
 * copies of the groups, then hands over to the plain build. The builder brings target ids to NFC,
 * so that two spellings of one text count as one id.
 */
#include "HushwallCore/EnforcementPlan.hpp"

#include "HushwallCore/ModelCoding.hpp"
#include "HushwallCore/SharedAppGroupStore.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {
namespace {

// ASCII text is already in NFC, so a set of plain ids is handed back as it came. The first id that
// is not ASCII sends the whole set through nfcSet.
std::set<std::string> nfcSetOf(std::set<std::string> set) {
    for (const auto& e : set) {
        if (!text::isAscii(e)) return nfcSet(set);
    }
    return set;
}

}  // namespace

// The three id sets are normalized here. Code that starts from the default constructor and assigns
// the fields, as the plan builder does, has to supply NFC ids itself.
EnforcementPlanEntry::EnforcementPlanEntry(std::string groupID, std::string name, BlockingMode mode,
                                           std::set<Weekday> weekdays, std::vector<TimeWindow> windows,
                                           int64_t allowedMinutes, std::optional<int64_t> thresholdMinutes,
                                           std::set<std::string> applicationTargetIDs,
                                           std::set<std::string> categoryTargetIDs,
                                           std::set<std::string> webDomainTargetIDs, std::string shieldTitle,
                                           std::string shieldMessage, bool requiresHostEvaluation)
    : groupID(std::move(groupID)),
      name(std::move(name)),
      mode(mode),
      weekdays(std::move(weekdays)),
      windows(std::move(windows)),
      allowedMinutes(allowedMinutes),
      thresholdMinutes(thresholdMinutes),
      applicationTargetIDs(nfcSetOf(std::move(applicationTargetIDs))),
      categoryTargetIDs(nfcSetOf(std::move(categoryTargetIDs))),
      webDomainTargetIDs(nfcSetOf(std::move(webDomainTargetIDs))),
      shieldTitle(std::move(shieldTitle)),
      shieldMessage(std::move(shieldMessage)),
      requiresHostEvaluation(requiresHostEvaluation) {}

// An id that occurs in more than one of the sets appears once in the result, so its size can be
// less than the sum of theirs.
std::set<std::string> EnforcementPlanEntry::allTargetIDs() const {
    std::set<std::string> all = applicationTargetIDs;
    all.insert(categoryTargetIDs.begin(), categoryTargetIDs.end());
    all.insert(webDomainTargetIDs.begin(), webDomainTargetIDs.end());
    return all;
}

// A new field must be added here as well, or entries that differ just in it compare equal. The
// defaulted comparison of EnforcementPlan depends on this one for its entries.
bool operator==(const EnforcementPlanEntry& a, const EnforcementPlanEntry& b) {
    return text::equal(a.groupID, b.groupID) && text::equal(a.name, b.name) && a.mode == b.mode &&
           a.weekdays == b.weekdays && a.windows == b.windows && a.allowedMinutes == b.allowedMinutes &&
           a.thresholdMinutes == b.thresholdMinutes && textSetsEqual(a.applicationTargetIDs, b.applicationTargetIDs) &&
           textSetsEqual(a.categoryTargetIDs, b.categoryTargetIDs) &&
           textSetsEqual(a.webDomainTargetIDs, b.webDomainTargetIDs) && text::equal(a.shieldTitle, b.shieldTitle) &&
           text::equal(a.shieldMessage, b.shieldMessage) && a.requiresHostEvaluation == b.requiresHostEvaluation;
}

// The pointer leads into entries: it is null when no group matches, and stops being valid once the
// vector reallocates or the plan is gone.
const EnforcementPlanEntry* EnforcementPlan::entry(const std::string& groupID) const {
    for (const auto& e : entries) {
        if (text::equal(e.groupID, groupID)) return &e;
    }
    return nullptr;
}

json::Json encode(const EnforcementPlanEntry& e) {
    json::Json out = json::Json::object();
    out["groupID"] = e.groupID;
    out["name"] = e.name;
    out["mode"] = std::string(rawValue(e.mode));
    out["weekdays"] = encode(e.weekdays);
    out["windows"] = encode(e.windows);
    out["allowedMinutes"] = e.allowedMinutes;
    // Leaving the key out keeps "no threshold" apart from a threshold of 0 minutes.
    if (e.thresholdMinutes) out["thresholdMinutes"] = *e.thresholdMinutes;
    out["applicationTargetIDs"] = encodeTextSet(e.applicationTargetIDs);
    out["categoryTargetIDs"] = encodeTextSet(e.categoryTargetIDs);
    out["webDomainTargetIDs"] = encodeTextSet(e.webDomainTargetIDs);
    out["shieldTitle"] = e.shieldTitle;
    out["shieldMessage"] = e.shieldMessage;
    out["requiresHostEvaluation"] = e.requiresHostEvaluation;
    return out;
}

// The keys must stay the same as in encode above. thresholdMinutes is taken as stored, not worked
// out again from mode and allowedMinutes.
EnforcementPlanEntry decodeEnforcementPlanEntry(const json::Json& v) {
    json::expectObject(v, "EnforcementPlanEntry");
    EnforcementPlanEntry e;
    e.groupID = json::requireString(v, "groupID");
    e.name = json::requireString(v, "name");
    e.mode = requireEnum<BlockingMode>(v, "mode");
    e.weekdays = decodeWeekdays(json::require(v, "weekdays"));
    e.windows = decodeTimeWindows(json::require(v, "windows"));
    e.allowedMinutes = json::requireInt64(v, "allowedMinutes");
    e.thresholdMinutes = json::optionalInt64(v, "thresholdMinutes");
    e.applicationTargetIDs = requireTextSet(v, "applicationTargetIDs");
    e.categoryTargetIDs = requireTextSet(v, "categoryTargetIDs");
    e.webDomainTargetIDs = requireTextSet(v, "webDomainTargetIDs");
    e.shieldTitle = json::requireString(v, "shieldTitle");
    e.shieldMessage = json::requireString(v, "shieldMessage");
    e.requiresHostEvaluation = json::requireBool(v, "requiresHostEvaluation");
    return e;
}

json::Json encode(const EnforcementPlan& plan) {
    json::Json entries = json::Json::array();
    for (const auto& e : plan.entries) entries.push_back(encode(e));
    return json::Json{{"generatedAt", SharedAppGroupStore::encodeDate(plan.generatedAt)}, {"entries", std::move(entries)}};
}

EnforcementPlan decodeEnforcementPlan(const json::Json& v) {
    json::expectObject(v, "EnforcementPlan");
    EnforcementPlan plan;
    plan.generatedAt = SharedAppGroupStore::decodeDate(json::require(v, "generatedAt"), "generatedAt");
    for (const auto& e : json::requireArray(v, "entries")) plan.entries.push_back(decodeEnforcementPlanEntry(e));
    return plan;
}

EnforcementPlan EnforcementPlanBuilder::build(const std::vector<BlockGroup>& groups,
                                              const std::map<std::string, std::vector<BlockTarget>>& nativeTargetsByGroup,
                                              Instant generatedAt) {
    // The extras go into a copy, so the caller's groups stay as they were.
    std::vector<BlockGroup> merged = groups;
    for (auto& group : merged) {
        const std::vector<BlockTarget>* extras = findByText(nativeTargetsByGroup, group.id);
        if (extras == nullptr || extras->empty()) continue;
        // Matching goes by id alone: an extra with the id of an own target is left out even when
        // its kind differs. The set is not extended while extras are added, so two extras with one
        // id both go in; targetIDs folds them together if they land in the same id set.
        std::set<std::string> ownIDs;
        for (const auto& t : group.targets) ownIDs.insert(text::nfc(t.id));
        for (const auto& extra : *extras) {
            if (!ownIDs.count(text::nfc(extra.id))) group.targets.push_back(extra);
        }
    }
    return build(merged, generatedAt);
}

EnforcementPlan EnforcementPlanBuilder::build(const std::vector<BlockGroup>& groups, Instant generatedAt) {
    using Kind = BlockTarget::Kind;
    EnforcementPlan plan;
    plan.generatedAt = generatedAt;
    for (const auto& g : groups) {
        if (!g.enabled) continue;
        EnforcementPlanEntry e;
        e.groupID = g.id;
        e.name = g.name;
        e.mode = g.mode;
        e.weekdays = g.activeDays;
        e.windows = g.timeWindows;
        e.allowedMinutes = g.allowedMinutes;
        // With allowedMinutes 30, a timed mode gets a threshold of 30; another mode still carries
        // allowedMinutes 30 but has no threshold.
        if (isTimed(g.mode)) e.thresholdMinutes = g.allowedMinutes;
        // These three calls decide where a target kind ends up. A kind named in none of them would
        // drop out of the plan without an error, so a new kind needs a place here.
        e.applicationTargetIDs = targetIDs(g, {Kind::application, Kind::legacyPlatform});
        e.categoryTargetIDs = targetIDs(g, {Kind::category});
        e.webDomainTargetIDs = targetIDs(g, {Kind::webDomain, Kind::urlPattern});
        e.shieldTitle = g.name;
        // A group named "Evenings" without a message of its own gets "Evenings is blocked."
        e.shieldMessage = g.fallbackMessage.empty() ? g.name + " is blocked." : g.fallbackMessage;
        e.requiresHostEvaluation = g.groupType == BlockGroupType::custom;
        plan.entries.push_back(std::move(e));
    }
    return plan;
}

// Ids are normalized before they go in, so equal spellings within the group leave one element. The
// inner loop can stop at the first match because a target has one kind.
std::set<std::string> EnforcementPlanBuilder::targetIDs(const BlockGroup& group,
                                                        std::initializer_list<BlockTarget::Kind> kinds) {
    std::set<std::string> ids;
    for (const auto& t : group.targets) {
        for (auto k : kinds) {
            if (t.kind == k) {
                ids.insert(text::nfc(t.id));
                break;
            }
        }
    }
    return ids;
}

}  // namespace hushwall
