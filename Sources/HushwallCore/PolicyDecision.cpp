/*
 * Gives the enforcement types their equality, their JSON forms and the texts of their errors.
 * Equality looks at texts through the text helpers instead of comparing raw bytes, so the
 * operators here must be kept in step when a field is added. Larger values are coded by calling
 * the coders of their parts: a result codes its decisions, and a decision its overlay status. The
 * caller's InstantCoding is handed down that chain, so reading needs the coding that writing used.
 */
#include "HushwallCore/PolicyDecision.hpp"

#include <cmath>

namespace hushwall {

namespace {

// One table serves both directions: rawValue finds the text of an action and fromRawValue the
// action of a text. The texts are also the JSON form, so changing one stops existing data from
// matching. A new PolicyAction needs a row here and a larger array size.
constexpr std::array<std::pair<PolicyAction, std::string_view>, 7> kActions{{
    {PolicyAction::allow, "allow"},
    {PolicyAction::shield, "shield"},
    {PolicyAction::unshield, "unshield"},
    {PolicyAction::showStatus, "showStatus"},
    {PolicyAction::requestSnooze, "requestSnooze"},
    {PolicyAction::log, "log"},
    {PolicyAction::quarantine, "quarantine"},
}};

// An absent text equals only another absent text, not an empty one. Once both are known to agree
// on presence, testing a alone is enough before dereferencing both.
bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::equal(*a, *b);
}

// Both maps are rebuilt in NFC before comparing, because the same key in composed and decomposed
// form has different bytes and may sort at a different place. Walking the two originals side by
// side would then pair the wrong entries. If two keys of one map normalize to the same text, the
// later one in key order supplies the value.
bool textMapsEqual(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    if (a.size() != b.size()) return false;
    std::map<std::string, std::string> na;
    std::map<std::string, std::string> nb;
    for (const auto& [k, v] : a) na[text::nfc(k)] = text::nfc(v);
    for (const auto& [k, v] : b) nb[text::nfc(k)] = text::nfc(v);
    return na == nb;
}

}  // namespace

std::string_view rawValue(PolicyAction action) { return detail::rawValueIn(kActions, action); }

template <>
std::optional<PolicyAction> fromRawValue<PolicyAction>(std::string_view text) {
    return detail::lookupRawValue(kActions, text);
}

// Two absent expiry times are equal, and an absent one differs from any that is present.
bool operator==(const OverlayStatus& a, const OverlayStatus& b) {
    return text::equal(a.title, b.title) && text::equal(a.message, b.message) &&
           optionalTextEqual(a.timerGroupID, b.timerGroupID) && a.expiresAt == b.expiresAt;
}

// Comparing the optional overlayStatus ends in the operator above, so the texts nested in it
// follow the same rules as the decision's own.
bool operator==(const PolicyDecision& a, const PolicyDecision& b) {
    return a.action == b.action && optionalTextEqual(a.groupID, b.groupID) && textSetsEqual(a.targetIDs, b.targetIDs) &&
           text::equal(a.reason, b.reason) && text::equal(a.shieldMessage, b.shieldMessage) &&
           a.overlayStatus == b.overlayStatus && textMapsEqual(a.metadata, b.metadata);
}

// The test is written as remaining >= 0 because it is false for NaN too, so NaN takes the 0 branch
// along with the negatives. Rewriting it as std::max(remaining, 0.0) would let NaN through.
TimerDisplayItem::TimerDisplayItem(std::string g, std::string n, double remaining)
    : groupID(std::move(g)), name(std::move(n)), remainingSeconds(remaining >= 0 ? remaining : 0) {}

// Fills a default-constructed item field by field, since the three-argument constructor would turn
// a remaining time of -5 into 0.
TimerDisplayItem TimerDisplayItem::unclamped(std::string g, std::string n, double remaining) {
    TimerDisplayItem item;
    item.groupID = std::move(g);
    item.name = std::move(n);
    item.remainingSeconds = remaining;
    return item;
}

// The seconds are compared as plain doubles, so an item holding NaN, which unclamped permits, is
// not equal even to itself. An EvaluationResult containing such an item inherits this.
bool operator==(const TimerDisplayItem& a, const TimerDisplayItem& b) {
    return text::equal(a.groupID, b.groupID) && text::equal(a.name, b.name) && a.remainingSeconds == b.remainingSeconds;
}

bool operator==(const PolicyApplicationLogEntry& a, const PolicyApplicationLogEntry& b) {
    return a.date == b.date && a.action == b.action && optionalTextEqual(a.groupID, b.groupID) &&
           text::equal(a.message, b.message);
}

// Builds the message once, so that what() can return a pointer into what_ without allocating. It
// reads the members, not the parameters, because t has already been moved from. For example,
// unsupportedAction with quarantine gives "unsupportedAction(quarantine)". Changing the public
// fields afterwards does not change the message.
PolicyApplicationError::PolicyApplicationError(Kind k, std::string t, PolicyAction a)
    : kind(k), text(std::move(t)), action(a) {
    switch (kind) {
        case Kind::unauthorizedTarget: what_ = "unauthorizedTarget(" + text + ")"; break;
        case Kind::unsupportedAction: what_ = "unsupportedAction(" + std::string(rawValue(action)) + ")"; break;
        case Kind::missingPermission: what_ = "missingPermission(" + text + ")"; break;
    }
}

// The factories fill the field their kind does not use with a neutral value, allow or an empty
// text. That filler carries no meaning, and operator== skips it.
PolicyApplicationError PolicyApplicationError::unauthorizedTarget(std::string targetID) {
    return PolicyApplicationError(Kind::unauthorizedTarget, std::move(targetID), PolicyAction::allow);
}
PolicyApplicationError PolicyApplicationError::unsupportedAction(PolicyAction action) {
    return PolicyApplicationError(Kind::unsupportedAction, "", action);
}
PolicyApplicationError PolicyApplicationError::missingPermission(std::string permission) {
    return PolicyApplicationError(Kind::missingPermission, std::move(permission), PolicyAction::allow);
}

const char* PolicyApplicationError::what() const noexcept { return what_.c_str(); }

// Compares only the field that belongs to the kind: the action for unsupportedAction, the text for
// the other two.
bool operator==(const PolicyApplicationError& a, const PolicyApplicationError& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == PolicyApplicationError::Kind::unsupportedAction) return a.action == b.action;
    return text::equal(a.text, b.text);
}

// ---- JSON ----

json::Json encode(PolicyAction action) { return std::string(rawValue(action)); }

json::Json encode(const OverlayStatus& s, InstantCoding coding) {
    json::Json o = json::Json::object();
    o["title"] = s.title;
    o["message"] = s.message;
    // An absent optional leaves its key out instead of writing null, which pairs with the optional
    // reads in decodeOverlayStatus.
    if (s.timerGroupID) o["timerGroupID"] = *s.timerGroupID;
    if (s.expiresAt) o["expiresAt"] = encodeInstant(*s.expiresAt, coding);
    return o;
}

OverlayStatus decodeOverlayStatus(const json::Json& v, InstantCoding coding) {
    json::expectObject(v, "OverlayStatus");
    OverlayStatus s;
    s.title = json::requireString(v, "title");
    s.message = json::requireString(v, "message");
    s.timerGroupID = json::optionalString(v, "timerGroupID");
    s.expiresAt = decodeOptionalInstant(v, "expiresAt", coding);
    return s;
}

json::Json encode(const PolicyDecision& d, InstantCoding coding) {
    json::Json o = json::Json::object();
    o["action"] = encode(d.action);
    if (d.groupID) o["groupID"] = *d.groupID;
    // Written even when the set is empty, as is metadata below, because decodePolicyDecision
    // requires both keys.
    o["targetIDs"] = encodeTextSet(d.targetIDs);
    o["reason"] = d.reason;
    o["shieldMessage"] = d.shieldMessage;
    if (d.overlayStatus) o["overlayStatus"] = encode(*d.overlayStatus, coding);
    o["metadata"] = encodeTextMap(d.metadata);
    return o;
}

PolicyDecision decodePolicyDecision(const json::Json& v, InstantCoding coding) {
    json::expectObject(v, "PolicyDecision");
    PolicyDecision d;
    d.action = requireEnum<PolicyAction>(v, "action");
    d.groupID = json::optionalString(v, "groupID");
    d.targetIDs = requireTextSet(v, "targetIDs");
    d.reason = json::requireString(v, "reason");
    d.shieldMessage = json::requireString(v, "shieldMessage");
    // Without a status to read, the pointer is null and overlayStatus stays empty. A status that
    // is present but malformed throws and fails the whole decision.
    if (const json::Json* s = json::optionalMember(v, "overlayStatus")) d.overlayStatus = decodeOverlayStatus(*s, coding);
    d.metadata = requireTextMap(v, "metadata");
    return d;
}

json::Json encode(const std::vector<PolicyDecision>& decisions, InstantCoding coding) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json::Json out = json::Json::array();
    for (const auto& d : decisions) out.push_back(encode(d, coding));
    return out;
}

std::vector<PolicyDecision> decodePolicyDecisions(const json::Json& value, InstantCoding coding) {
    std::vector<PolicyDecision> out;
    for (const auto& e : json::asArray(value, "decisions")) out.push_back(decodePolicyDecision(e, coding));
    return out;
}

json::Json encode(const TimerDisplayItem& item) {
    return json::Json{{"groupID", item.groupID}, {"name", item.name}, {"remainingSeconds", item.remainingSeconds}};
}

TimerDisplayItem decodeTimerDisplayItem(const json::Json& v) {
    json::expectObject(v, "TimerDisplayItem");
    return TimerDisplayItem::unclamped(json::requireString(v, "groupID"), json::requireString(v, "name"),
                                       json::requireDouble(v, "remainingSeconds"));
}

json::Json encode(const EvaluationResult& r, InstantCoding coding) {
    json::Json items = json::Json::array();
    for (const auto& i : r.visibleTimerItems) items.push_back(encode(i));
    return json::Json{{"decisions", encode(r.decisions, coding)}, {"visibleTimerItems", items}};
}

// Both lists are required, and a bad decision or row throws out of the function, so the caller
// gets a complete result or none.
EvaluationResult decodeEvaluationResult(const json::Json& v, InstantCoding coding) {
    json::expectObject(v, "EvaluationResult");
    EvaluationResult r;
    r.decisions = decodePolicyDecisions(json::require(v, "decisions"), coding);
    for (const auto& e : json::requireArray(v, "visibleTimerItems")) r.visibleTimerItems.push_back(decodeTimerDisplayItem(e));
    return r;
}

json::Json encode(const PolicyApplicationLogEntry& e, InstantCoding coding) {
    json::Json o = json::Json::object();
    o["date"] = encodeInstant(e.date, coding);
    o["action"] = encode(e.action);
    if (e.groupID) o["groupID"] = *e.groupID;
    o["message"] = e.message;
    return o;
}

PolicyApplicationLogEntry decodePolicyApplicationLogEntry(const json::Json& v, InstantCoding coding) {
    json::expectObject(v, "PolicyApplicationLogEntry");
    PolicyApplicationLogEntry e;
    // Unlike an overlay's expiresAt, the date of a log entry is mandatory, hence require and
    // decodeInstant instead of the optional form.
    e.date = decodeInstant(json::require(v, "date"), coding, "date");
    e.action = requireEnum<PolicyAction>(v, "action");
    e.groupID = json::optionalString(v, "groupID");
    e.message = json::requireString(v, "message");
    return e;
}

}  // namespace hushwall
