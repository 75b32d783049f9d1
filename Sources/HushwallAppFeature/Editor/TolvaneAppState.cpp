/*
 * Builds the editor's document, fills it with sample content, compares it and converts it to and
 * from JSON. On the way in, the raw JSON is first walked to hold its dates to one written form,
 * and then the model decoders turn each part into values. On the way out, the members are encoded
 * one after another with ISO-8601 dates. The samples build on each other: the groups copy their
 * targets and rule text from two other lazily made constants, and the sample state wraps those
 * groups.
 */
#include "HushwallAppFeature/Editor/TolvaneAppState.hpp"

#include "HushwallCore/SharedAppGroupStore.hpp"

namespace hushwall {

namespace {

BlockTarget sampleTarget(std::string id, BlockTarget::Kind kind, std::string name, std::string value,
                         std::set<std::string> tags) {
    return BlockTarget{std::move(id), kind, std::move(name), std::move(value), std::move(tags)};
}

// Takes what differs between the samples and fills in what they share: enabled, active on every
// weekday, not frozen, and a 30 minute snooze without delay, cooldown or confirmations. Members
// not assigned here keep BlockGroup's own defaults.
BlockGroup sampleGroup(std::string id, BlockGroupType type, std::string name, BlockingMode mode,
                       int64_t allowedMinutes, std::vector<TimeWindow> windows, std::string fallbackMessage,
                       std::string rule, std::vector<BlockTarget> targets) {
    BlockGroup g;
    g.id = std::move(id);
    g.groupType = type;
    g.name = std::move(name);
    g.enabled = true;
    g.mode = mode;
    g.allowedMinutes = allowedMinutes;
    g.resetIntervalHours = 24;
    g.allowSnooze = true;
    g.snoozeMinutes = 30;
    g.snoozeActivationDelayMinutes = 0;
    g.snoozeCooldownMinutes = 0;
    g.snoozeConfirmations = 0;
    for (Weekday day : allCases<Weekday>()) g.activeDays.insert(day);
    g.timeWindows = std::move(windows);
    g.freezeMode = FreezeMode::none;
    g.strictFreezeHours = 24;
    g.fallbackMessage = std::move(fallbackMessage);
    g.customRuleSource = std::move(rule);
    g.targets = std::move(targets);
    return g;
}

// Every date of the document in the one form the store writes; the model
// decoders alone would also take fractions and offsets.
void requireStrictDate(const json::Json& value, const std::string& what) {
    // Called for its check alone. The result is dropped, and the model decoder reads the same text
    // again later.
    SharedAppGroupStore::decodeDate(value, what);
}

void checkOptionalDate(const json::Json& object, const char* key, const std::string& what) {
    // A value that is not an object has no date to check, so it passes here and its shape is left
    // to the model decoders.
    if (!object.is_object()) return;
    if (const json::Json* v = json::optionalMember(object, key)) requireStrictDate(*v, what + "." + key);
}

// Judges dates only. A container that is missing or of the wrong type is skipped, because
// decodeTolvaneAppState asks for the required members itself once this walk is done.
void checkDates(const json::Json& document) {
    if (const json::Json* groups = json::optionalMember(document, "groups"); groups && groups->is_array()) {
        for (const auto& g : *groups) checkOptionalDate(g, "frozenAt", "groups[]");
    }
    if (const json::Json* usage = json::optionalMember(document, "usage"); usage && usage->is_object()) {
        if (const json::Json* resets = json::optionalMember(*usage, "resetAtByGroup"); resets && resets->is_object()) {
            // The values of this map are themselves the dates, so a null entry goes through the
            // strict check too, whereas a null "frozenAt" counts as absent.
            for (const auto& [key, value] : resets->items()) requireStrictDate(value, "resetAtByGroup." + key);
        }
        if (const json::Json* snoozes = json::optionalMember(*usage, "snoozesByGroup");
            snoozes && snoozes->is_object()) {
            for (const auto& [key, value] : snoozes->items()) {
                // The three are checked independently, so a snooze that has only "until" gets just
                // that one checked, and an error names it as "snoozesByGroup.", the group's key
                // and ".until".
                for (const char* field : {"startsAt", "until", "cooldownUntil"}) {
                    checkOptionalDate(value, field, "snoozesByGroup." + key);
                }
            }
        }
    }
    if (const json::Json* log = json::optionalMember(document, "logEntries"); log && log->is_array()) {
        for (const auto& e : *log) {
            // Tests for the key rather than using optionalMember, so a null date reaches the
            // strict check. An entry with no date at all is left to the entry decoder.
            if (e.is_object() && e.contains("date")) requireStrictDate(e["date"], "logEntries[].date");
        }
    }
}

std::optional<std::string> optionalSelection(const json::Json& document, const char* key) {
    const json::Json* v = json::optionalMember(document, key);
    if (!v) return std::nullopt;
    return json::asString(*v, key);
}

}  // namespace

TolvaneAppState::TolvaneAppState(std::vector<BlockGroup> groups_, UsageSnapshot usage_,
                                 std::optional<std::string> selectedGroupID_,
                                 std::optional<std::string> selectedTargetID_,
                                 std::vector<PolicyApplicationLogEntry> logEntries_)
    : groups(std::move(groups_)),
      usage(std::move(usage_)),
      selectedGroupID(std::move(selectedGroupID_)),
      selectedTargetID(std::move(selectedTargetID_)),
      logEntries(std::move(logEntries_)) {
    // The defaults read the members, since the parameters have been moved from by now.
    if (!selectedGroupID && !groups.empty()) selectedGroupID = groups.front().id;
    // The target default ignores which group is selected. Given the sample groups, "group-custom"
    // as selection and no target, it yields "app.tiktok" from the first group,
    // "group-short-video". The empty checks are needed because front() on an empty vector is
    // undefined.
    if (!selectedTargetID && !groups.empty() && !groups.front().targets.empty()) {
        selectedTargetID = groups.front().targets.front().id;
    }
}

const std::vector<BlockTarget>& TolvaneAppState::sampleTargets() {
    // sampleGroups() picks these by position, so a change of order here changes which targets the
    // sample groups hold.
    static const std::vector<BlockTarget> targets{
        sampleTarget("app.tiktok", BlockTarget::Kind::application, "TikTok", "com.zhiliaoapp.musically",
                     {"social", "shortVideo"}),
        sampleTarget("app.youtube", BlockTarget::Kind::application, "YouTube", "com.google.ios.youtube",
                     {"video", "shortVideo"}),
        sampleTarget("domain.reddit", BlockTarget::Kind::webDomain, "reddit.com", "reddit.com", {"social"}),
    };
    return targets;
}

const std::string& TolvaneAppState::sampleRuleSource() {
    static const std::string source =
        "(event, helpers) => {\n"
        "  event.registerUsageThresholdReached(\"custom-limit\", (ev, h) => {\n"
        "    ev.block(\"Blocked by custom JavaScript rule.\");\n"
        "    ev.setShieldMessage(\"Custom rule says: go back to work.\");\n"
        "  });\n"
        "\n"
        "  event.registerScheduleChanged(\"status\", (ev, h) => {\n"
        "    h.overlay.show({\n"
        "      title: \"Custom Status\",\n"
        "      message: \"This replaces the old in-page overlay.\",\n"
        "      timerId: \"custom-status\"\n"
        "    });\n"
        "  });\n"
        "}";
    return source;
}

const std::vector<BlockGroup>& TolvaneAppState::sampleGroups() {
    // Built once, on the first call. t[0] is copied into all three groups, so the target id
    // "app.tiktok" occurs in each of them and does not identify a group by itself.
    static const std::vector<BlockGroup> groups = [] {
        const auto& t = sampleTargets();
        return std::vector<BlockGroup>{
            sampleGroup("group-short-video", BlockGroupType::app, "Short Video Budget", BlockingMode::afterMinutes,
                        10, {}, "Daily short-video limit reached.", "", {t[0], t[1]}),
            sampleGroup("group-work-hours", BlockGroupType::category, "Work Hours Social Block",
                        BlockingMode::instant, 15, {TimeWindow(TimeOfDay(9, 0), TimeOfDay(17, 0))},
                        "Focus time is active.", "", {t[0], t[2]}),
            sampleGroup("group-custom", BlockGroupType::custom, "Custom JS Policy", BlockingMode::instant, 15, {},
                        "", sampleRuleSource(), {t[0]}),
        };
    }();
    return groups;
}

TolvaneAppState TolvaneAppState::sampleState() {
    // With both selections absent the constructor chooses them: "group-short-video" and its first
    // target, "app.tiktok".
    return TolvaneAppState(sampleGroups(), UsageSnapshot{}, std::nullopt, std::nullopt, {});
}

// The selection and the order of the log count as well, so two states that differ only in the
// selected target are unequal. A member added to the struct has to be added here, or differences
// in it go unnoticed.
bool operator==(const TolvaneAppState& a, const TolvaneAppState& b) {
    return a.groups == b.groups && a.usage == b.usage && a.selectedGroupID == b.selectedGroupID &&
           a.selectedTargetID == b.selectedTargetID && a.logEntries == b.logEntries;
}

json::Json encode(const TolvaneAppState& state) {
    json::Json o = json::Json::object();
    o["groups"] = encode(state.groups, InstantCoding::iso8601);
    o["usage"] = encode(state.usage, InstantCoding::iso8601);
    if (state.selectedGroupID) o["selectedGroupID"] = *state.selectedGroupID;
    if (state.selectedTargetID) o["selectedTargetID"] = *state.selectedTargetID;
    // Made an array explicitly, because a default nlohmann value is null and an empty log would
    // then be written as null, where decoding asks for an array.
    json::Json log = json::Json::array();
    for (const auto& entry : state.logEntries) log.push_back(encode(entry, InstantCoding::iso8601));
    o["logEntries"] = std::move(log);
    return o;
}

TolvaneAppState decodeTolvaneAppState(const json::Json& value) {
    const json::Json& document = json::expectObject(value, "state");
    // Has to look at the raw JSON, because a decoded date no longer shows how it was written.
    checkDates(document);
    // Starts from the default constructor so that an absent selection stays absent. The
    // five-argument constructor would select the first group instead.
    TolvaneAppState state;
    state.groups = decodeBlockGroups(json::require(document, "groups"), InstantCoding::iso8601);
    state.usage = decodeUsageSnapshot(json::require(document, "usage"), InstantCoding::iso8601);
    // The ids are not matched against the decoded groups here, so code that uses them must cope
    // with one that names no group.
    state.selectedGroupID = optionalSelection(document, "selectedGroupID");
    state.selectedTargetID = optionalSelection(document, "selectedTargetID");
    for (const auto& entry : json::requireArray(document, "logEntries")) {
        state.logEntries.push_back(decodePolicyApplicationLogEntry(entry, InstantCoding::iso8601));
    }
    return state;
}

}  // namespace hushwall
