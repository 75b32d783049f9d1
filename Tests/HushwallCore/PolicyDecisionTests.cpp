/*
 * Checks the JSON form of policy decisions and of the records around them: overlay statuses, timer
 * rows, evaluation results, log entries and action names. Decoding insists on the required keys,
 * while optional ones may be missing or null, and encoding leaves an absent optional out. Several
 * tests decode what they have just encoded to show that both directions agree. Dates have two
 * forms, chosen by an InstantCoding that has to be the same for writing and reading. Application
 * errors are compared by case and payload.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "HushwallCore/PolicyDecision.hpp"

using namespace hushwall;
using json::Json;

TEST(PolicyDecisionJson, DecodesTheMinimalShield) {
    // Empty texts and empty collections are valid values; what matters is that their keys are
    // there.
    PolicyDecision d =
        decodePolicyDecision(Json::parse(R"({"action":"shield","targetIDs":[],"reason":"","shieldMessage":"","metadata":{}})"));
    EXPECT_EQ(d.action, PolicyAction::shield);
    EXPECT_FALSE(d.groupID);
    EXPECT_TRUE(d.targetIDs.empty());
    EXPECT_FALSE(d.overlayStatus);
    EXPECT_TRUE(d.metadata.empty());
}

TEST(PolicyDecisionJson, StrictAndOptionalKeys) {
    const std::string base = R"("targetIDs":["a","a","b"],"reason":"r","shieldMessage":"s","metadata":{"level":"warn"})";
    // The base text has no opening brace and no action, so the extra part must supply the action
    // and end in a comma for the joined text to parse.
    auto decode = [&](const std::string& extra) {
        return decodePolicyDecision(Json::parse("{" + extra + base + "}"));
    };
    PolicyDecision d = decode(R"("action":"log","groupID":null,"overlayStatus":null,)");
    // The ids are held as a set, so the repeated "a" counts once.
    EXPECT_EQ(d.targetIDs, (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(d.groupID);
    EXPECT_FALSE(d.overlayStatus);
    EXPECT_EQ(d.metadata.at("level"), "warn");

    PolicyDecision withStatus =
        decode(R"("action":"showStatus","groupID":"g","overlayStatus":{"title":"t","message":"m","timerGroupID":null},)");
    ASSERT_TRUE(withStatus.overlayStatus);
    EXPECT_EQ(withStatus.overlayStatus->title, "t");
    // Here timerGroupID is null and expiresAt is missing altogether; the status accepts both.
    EXPECT_FALSE(withStatus.overlayStatus->timerGroupID);
    EXPECT_EQ(withStatus.groupID, "g");

    // Each text breaks one rule, among them the exact case of the action name, a required key left
    // out, null for a required list, and a number where a text belongs.
    const char* failing[] = {
        R"({"action":"Shield","targetIDs":[],"reason":"","shieldMessage":"","metadata":{}})",
        R"({"action":"shield","targetIDs":[],"reason":"","shieldMessage":""})",
        R"({"action":"shield","targetIDs":[],"reason":"","shieldMessage":"","metadata":{"n":1}})",
        R"({"action":"shield","targetIDs":null,"reason":"","shieldMessage":"","metadata":{}})",
        R"({"action":"shield","reason":"","shieldMessage":"","metadata":{}})",
        R"({"action":"shield","targetIDs":[1],"reason":"","shieldMessage":"","metadata":{}})",
        R"({"action":"shield","targetIDs":[],"shieldMessage":"","metadata":{}})",
        R"({"action":"shield","targetIDs":[],"reason":"","metadata":{}})",
        R"({"action":"shield","targetIDs":[],"reason":"","shieldMessage":"","metadata":{},"overlayStatus":{"title":"t"}})",
        R"({"action":"shield","targetIDs":[],"reason":"","shieldMessage":"","metadata":{},"groupID":5})",
    };
    for (const char* text : failing) {
        EXPECT_THROW(decodePolicyDecision(Json::parse(text)), json::DecodingError) << text;
        // The bad decision follows a good one, which shows that a list fails as a whole and the
        // good part is not returned.
        Json list = Json::array({Json::parse(R"({"action":"allow","targetIDs":[],"reason":"","shieldMessage":"","metadata":{}})"),
                                 Json::parse(text)});
        EXPECT_THROW(decodePolicyDecisions(list), json::DecodingError) << text;
    }
}

TEST(PolicyDecisionJson, EncodingLeavesOutAbsentOptionals) {
    PolicyDecision d;
    d.action = PolicyAction::requestSnooze;
    Json j = encode(d);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The keys come out in alphabetical order, not in the order the fields are set. Empty texts
    // and collections are still written; only groupID and overlayStatus are missing.
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "metadata", "reason", "shieldMessage", "targetIDs"}));
    EXPECT_EQ(j["action"], "requestSnooze");

    d.groupID = "g";
    d.targetIDs = {"x"};
    d.metadata = {{"macEnforcement", "forceTerminate"}};
    // 978307200 is the start of 2001 in Unix seconds, so an instant 60 seconds later is written as
    // 60.0 in the seconds-since-2001 form.
    d.overlayStatus = OverlayStatus{"t", "m", "g", Instant::fromSeconds(978307200 + 60)};
    EXPECT_EQ(encode(d, InstantCoding::secondsSince2001)["overlayStatus"]["expiresAt"], 60.0);
    for (InstantCoding coding : {InstantCoding::iso8601, InstantCoding::secondsSince2001}) {
        // Goes through text and not just the Json value, so the written numbers and dates must
        // survive parsing as well.
        EXPECT_EQ(decodePolicyDecision(Json::parse(json::encodeCanonical(encode(d, coding))), coding), d);
    }
    // A rule's reply carries dates as seconds since 2001; ISO text is no number.
    EXPECT_THROW(decodeOverlayStatus(Json::parse(R"({"title":"t","message":"m","expiresAt":"2001-01-01T00:00:00Z"})"),
                                     InstantCoding::secondsSince2001),
                 json::DecodingError);
}

// The constructor raises a negative remainder to zero, but decoding keeps the stored number. Code
// that handles decoded rows therefore has to expect values such as -5.
TEST(TimerDisplayItem, MadeRowsClampDecodedRowsKeep) {
    EXPECT_EQ(TimerDisplayItem("g", "n", -5).remainingSeconds, 0);
    // NaN fails every ordered comparison, so a clamp written as a single "less than zero" test
    // would let it through; here it has to end as zero.
    EXPECT_EQ(TimerDisplayItem("g", "n", std::nan("")).remainingSeconds, 0);
    EXPECT_EQ(TimerDisplayItem("g", "n", 12.5).remainingSeconds, 12.5);
    EXPECT_EQ(decodeTimerDisplayItem(Json::parse(R"({"groupID":"g","name":"n","remainingSeconds":-5})")).remainingSeconds,
              -5);
    EXPECT_THROW(decodeTimerDisplayItem(Json::parse(R"({"groupID":"g","name":"n"})")), json::DecodingError);

    EvaluationResult r{{}, {TimerDisplayItem("g", "n", 30)}};
    EXPECT_EQ(decodeEvaluationResult(encode(r)), r);
}

TEST(PolicyApplicationError, EqualityByCaseAndPayload) {
    using E = PolicyApplicationError;
    EXPECT_EQ(E::unauthorizedTarget("a"), E::unauthorizedTarget("a"));
    EXPECT_FALSE(E::unauthorizedTarget("a") == E::unauthorizedTarget("b"));
    // The payload is the same and only the case differs, so comparing payloads alone would not be
    // enough.
    EXPECT_FALSE(E::unauthorizedTarget("a") == E::missingPermission("a"));
    EXPECT_EQ(E::unsupportedAction(PolicyAction::log), E::unsupportedAction(PolicyAction::log));
    EXPECT_FALSE(E::unsupportedAction(PolicyAction::log) == E::unsupportedAction(PolicyAction::allow));
    EXPECT_STREQ(E::missingPermission("Accessibility").what(), "missingPermission(Accessibility)");
}

TEST(PolicyApplicationLogEntry, JsonForm) {
    // 86400 seconds is one day after the Unix epoch, hence the second of January 1970 in the
    // expected date. The absent optional leaves no key behind.
    PolicyApplicationLogEntry e{Instant::fromSeconds(86400), PolicyAction::shield, std::nullopt, "G is blocked."};
    Json j = encode(e);
    EXPECT_EQ(j, Json::parse(R"({"date":"1970-01-02T00:00:00Z","action":"shield","message":"G is blocked."})"));
    EXPECT_EQ(decodePolicyApplicationLogEntry(j), e);
    // The message is a required key: taking it out of an otherwise valid entry makes decoding
    // throw.
    j.erase("message");
    EXPECT_THROW(decodePolicyApplicationLogEntry(j), json::DecodingError);
}

TEST(PolicyAction, RawTexts) {
    const std::pair<PolicyAction, const char*> cases[] = {
        {PolicyAction::allow, "allow"},         {PolicyAction::shield, "shield"},
        {PolicyAction::unshield, "unshield"},   {PolicyAction::showStatus, "showStatus"},
        {PolicyAction::requestSnooze, "requestSnooze"}, {PolicyAction::log, "log"},
        {PolicyAction::quarantine, "quarantine"},
    };
    for (auto [action, text] : cases) {
        EXPECT_EQ(rawValue(action), text);
        EXPECT_EQ(fromRawValue<PolicyAction>(text), action);
    }
    // Matching is by exact case, and an unknown text gives an empty result here instead of an
    // exception.
    EXPECT_FALSE(fromRawValue<PolicyAction>("showstatus"));
}
