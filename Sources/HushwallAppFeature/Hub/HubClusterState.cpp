/*
 * Turns JSON from peers, pages and saved files into cluster state and back, and merges what
 * several programs contribute to one cluster. Text enters through parseInput(), and the values are
 * then read with lenient helpers that treat a wrong type as absent. applyContribution() replaces
 * one program's entry and updates the shared fields, with mergeFreeze() going over all stored
 * entries again. clusterObject() builds the peer view from the state on each call. The merge
 * neither checks list lengths nor refreshes byte counts: listsAreShort() and measure() are
 * separate calls.
 */
#include "HushwallAppFeature/Hub/HubClusterState.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall::hub {

namespace {

constexpr std::array<const char*, 4> kFreezeKeys = {"freezeMode", "freezeModeChoice", "strictFreezeHours",
                                                    "frozenAtMs"};

// Stands in for a number too large for a double while the text is parsed
// (the parser refuses such numbers, and with them the whole text).
constexpr std::string_view kOverflowMarker = "\\u0000hushwall:non-finite\\u0000";
// The marker as the parser hands it back, with both escapes decoded to NUL characters. The length
// is passed to the string below because a plain C string would end at the first NUL; the one
// subtracted is the implicit terminator.
constexpr char kOverflowText[] = "\0hushwall:non-finite\0";
const std::string kOverflowValue(kOverflowText, sizeof kOverflowText - 1);

bool isNonFinite(const Value& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    return v.is_string() && v.get_ref<const std::string&>() == kOverflowValue;
}

// Wider than the JSON grammar, so a malformed run such as 1-2 is taken as one token, which
// isJsonNumber() then refuses.
bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < t.size() && isDigit(t[i])) ++i;
        return i > start;
    };
    // A leading zero must stand alone: for "01" the zero is consumed, the 1 matches no later part,
    // and the final length check fails.
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// True when a JSON number token lies beyond the double range (not when it
// merely underflows to zero). Anything that is not a JSON number is left to
// the parser to refuse.
bool overflows(std::string_view token) {
    if (!isJsonNumber(token)) return false;
    double d = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    // from_chars gives the same error for too large and too small, so the rest works out which it
    // was from the decimal magnitude. Written as 0.ddd times ten to a power, that power is the
    // digits before the point plus the exponent: 1e400 gives 1 + 400 = 401, an overflow, and
    // 1e-400 gives 1 - 400 = -399, an underflow.
    if (r.ec != std::errc::result_out_of_range) return false;
    size_t i = token[0] == '-' ? 1 : 0;
    long magnitude = 0;
    bool significant = false;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        if (token[i] != '0') significant = true;
        if (significant) ++magnitude;
    }
    // With no significant digit before the point, each zero right after it lowers the magnitude by
    // one: 0.001e400 gives -2 + 400 = 398, still an overflow.
    if (!significant && i < token.size() && token[i] == '.') {
        for (++i; i < token.size() && token[i] == '0'; ++i) --magnitude;
    }
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    }
    if (i < token.size()) {
        long exponent = 0;
        // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
        auto e = std::from_chars(token.data() + i + 1 + (token[i + 1] == '+' ? 1 : 0), token.data() + token.size(), exponent);
        // The exponent does not even fit a long, so its sign alone decides.
        if (e.ec == std::errc::result_out_of_range) return token[i + 1] != '-';
        magnitude += exponent;
    }
    return magnitude > 0;
}

// The text with every overflowing number replaced by the marker, or absent
// when there is none.
std::optional<std::string> markOverflowingNumbers(std::string_view text) {
    std::optional<std::string> out;
    // Input before this index is already in `out`, or was replaced by a marker.
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            // String literals are skipped whole, so digits inside text are never rewritten. The
            // minus one makes up for the loop's own increment.
            i = json::endOfStringLiteral(text, i) - 1;
            continue;
        }
        if (c != '-' && !(c >= '0' && c <= '9')) continue;
        size_t end = i;
        while (end < text.size() && isNumberChar(text[end])) ++end;
        if (overflows(text.substr(i, end - i))) {
            if (!out) out.emplace();
            out->append(text.substr(copied, i - copied));
            // The marker goes in as a string literal, which keeps the text valid JSON: {"a":1e400}
            // becomes an object whose "a" is the marker string, for dropNonFiniteNumbers() to
            // remove after parsing.
            out->push_back('"');
            out->append(kOverflowMarker);
            out->push_back('"');
            copied = end;
        }
        // Resumes after the whole run, replaced or not, so the tail of a number is never examined
        // as a number of its own.
        i = end - 1;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

bool isArrayOfStrings(const Value& v) { return isArrayOf(v, &Value::is_string); }

}  // namespace

// The pointer refers into `object` and is good only while that object is left unchanged. A key
// that holds JSON null gives a pointer to that null, not nullptr.
const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<double> numberMember(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::string> stringMember(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return text::nfc(v->get_ref<const std::string&>());
}

std::optional<bool> boolMember(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// An empty array passes whatever the test is.
bool isArrayOf(const Value& value, bool (Value::*test)() const noexcept) {
    if (!value.is_array()) return false;
    for (const auto& e : value) {
        if (!(e.*test)()) return false;
    }
    return true;
}

void dropNonFiniteNumbers(Value& value) {
    if (value.is_object()) {
        // Keys are collected first and erased after the loop, since erasing while iterating would
        // invalidate the iterator.
        std::vector<std::string> bad;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isNonFinite(it.value())) {
                bad.push_back(it.key());
            } else if (it.value().is_structured()) {
                dropNonFiniteNumbers(it.value());
            }
        }
        for (const auto& key : bad) value.erase(key);
    } else if (value.is_array()) {
        for (auto& e : value) {
            if (isNonFinite(e)) {
                // Array elements become null rather than being erased, so the others keep their
                // positions.
                e = nullptr;
            } else if (e.is_structured()) {
                dropNonFiniteNumbers(e);
            }
        }
    }
}

json::BoundedParse parseInput(std::string_view text, const json::InputBounds& bounds) {
    // Must outlive the parse, which reads through a view into it. It is absent when no number
    // overflows, and the original text is then parsed without a copy.
    auto marked = markOverflowingNumbers(text);
    auto parsed = json::parseOrderedBounded(marked ? std::string_view(*marked) : text, bounds);
    if (parsed.value) dropNonFiniteNumbers(*parsed.value);
    return parsed;
}

std::optional<Value> parseInput(std::string_view text, size_t maxDepth) {
    json::InputBounds bounds;
    bounds.maxDepth = maxDepth;
    return parseInput(text, bounds).value;
}

Value numberValue(double value) {
    if (auto whole = json::wholeNumber(value)) return Value(*whole);
    return Value(value);
}

bool deepEqual(const Value& a, const Value& b) {
    // Comes before the type check, so the integer 1 equals the float 1.0. Comparing as doubles
    // also makes whole numbers beyond 2^53 equal when they round to the same double.
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // Keys are unique and the sizes match, so finding each key of `a` in `b` is enough; no
        // pass the other way is needed.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !deepEqual(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!deepEqual(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

Value clusterObject(const ClusterState& c, const std::set<std::string>& online) {
    Value members = Value::array();
    // Stays true for a cluster without members.
    bool allOnline = true;
    for (const auto& program : c.members) {
        auto gid = c.memberGroupIds.find(program);
        const bool isOnline = online.count(program) > 0;
        allOnline = allOnline && isOnline;
        Value m = Value::object();
        m["program"] = program;
        m["groupName"] = c.groupName;
        m["groupId"] = gid == c.memberGroupIds.end() ? std::string() : gid->second;
        m["online"] = isOnline;
        members.push_back(std::move(m));
    }

    // Ordered containers merge duplicates across programs and give the lists a stable order,
    // whoever contributed last.
    std::set<std::string> sites;
    std::map<std::string, std::string> apps;  // name -> icon
    for (const auto& [program, entry] : c.contributions) {
        // One entry that is not a string makes the whole list of that program be ignored, not just
        // the entry.
        if (const Value* s = member(entry, "sites"); s && isArrayOfStrings(*s)) {
            for (const auto& site : *s) sites.insert(text::nfc(site.get_ref<const std::string&>()));
        }
        const Value* a = member(entry, "apps");
        if (a && isArrayOf(*a, &Value::is_object)) {
            // The first icon that is not empty stays.
            for (const auto& app : *a) {
                auto name = stringMember(app, "name").value_or("");
                if (name.empty()) continue;
                auto icon = stringMember(app, "icon").value_or("");
                auto [it, added] = apps.emplace(name, icon);
                // emplace() copied the icon, so it is still intact here. If one program lists Mail
                // with an empty icon and a later one, in program order, lists it with an icon, the
                // later icon fills the gap; a third icon changes nothing.
                if (!added && it->second.empty()) it->second = std::move(icon);
            }
        } else if (a && isArrayOfStrings(*a)) {
            for (const auto& nameValue : *a) {
                auto name = text::nfc(nameValue.get_ref<const std::string&>());
                // Adds the name only when it is new, so an icon found earlier stays, and an entry
                // with an icon can still fill this one later.
                if (!name.empty()) apps.emplace(name, std::string());
            }
        }
    }

    Value object = Value::object();
    object["id"] = c.id;
    object["groupName"] = c.groupName;
    object["groupType"] = c.groupType;
    object["allOnline"] = allOnline;
    object["members"] = std::move(members);
    // With none of these present the "shared" key is left out altogether, instead of being sent
    // with empty values.
    const bool hasShared = !c.sharedScalars.empty() || c.sharedTs > 0 || !sites.empty() || !apps.empty() ||
                           c.sharedUsageMs > 0 || c.sharedSnoozeTs > 0 || c.sharedSnoozeTotalMs > 0;
    if (hasShared) {
        Value shared = Value::object();
        shared["scalars"] = c.sharedScalars;
        shared["ts"] = numberValue(c.sharedTs);
        Value siteList = Value::array();
        for (const auto& s : sites) siteList.push_back(s);
        shared["sites"] = std::move(siteList);
        Value appList = Value::array();
        for (const auto& [name, icon] : apps) appList.push_back(Value{{"name", name}, {"icon", icon}});
        shared["apps"] = std::move(appList);
        shared["usageMs"] = numberValue(c.sharedUsageMs);
        shared["usageResetAtMs"] = numberValue(c.sharedUsageResetAtMs);
        shared["snooze"] = c.sharedSnooze;
        shared["snoozeTs"] = numberValue(c.sharedSnoozeTs);
        shared["snoozeTotalMs"] = numberValue(c.sharedSnoozeTotalMs);
        object["shared"] = std::move(shared);
    }
    return object;
}

int freezeStrength(const Value* mode) {
    if (mode == nullptr || !mode->is_string()) return 0;
    const auto& s = mode->get_ref<const std::string&>();
    if (s == "strict") return 3;
    if (s == "parental") return 2;
    if (s == "frozen") return 1;
    return 0;
}

void mergeFreeze(ClusterState& c) {
    const Value* best = nullptr;
    // Below the weakest strength of 0, so the first contribution with a scalars object is taken
    // even when it names no freeze. The strict comparison below leaves ties with the program that
    // sorts first.
    int bestStrength = -1;
    for (const auto& [program, entry] : c.contributions) {
        const Value* scalars = member(entry, "scalars");
        if (scalars == nullptr || !scalars->is_object()) continue;
        const int strength = freezeStrength(member(*scalars, "freezeMode"));
        if (strength > bestStrength) {
            best = scalars;
            bestStrength = strength;
        }
    }
    if (best == nullptr) return;
    if (!c.sharedScalars.is_object()) c.sharedScalars = Value::object();
    // All four keys come from one program: a key the strongest one lacks is erased, so its mode is
    // never paired with another program's hours or time.
    for (const char* key : kFreezeKeys) {
        if (const Value* v = member(*best, key)) {
            c.sharedScalars[key] = *v;
        } else {
            c.sharedScalars.erase(key);
        }
    }
}

namespace {

bool shortStrings(const Value* list, size_t maxBytes) {
    // An absent list is acceptable; a present one must be an array.
    if (list == nullptr) return true;
    if (!list->is_array() || list->size() > kMaxListEntries) return false;
    for (const auto& e : *list) {
        if (!e.is_string() || e.get_ref<const std::string&>().size() > maxBytes) return false;
    }
    return true;
}

// Objects whose "name", when it is a string, is short.
bool shortNames(const Value& list) {
    // The size is checked first, so an overlong list is refused without a walk through its
    // entries. An entry with a missing or non-string name still passes.
    if (list.size() > kMaxListEntries || !isArrayOf(list, &Value::is_object)) return false;
    for (const auto& app : list) {
        const Value* name = member(app, "name");
        if (name && name->is_string() && name->get_ref<const std::string&>().size() > kMaxAppBytes) return false;
    }
    return true;
}

// The applications of a contribution as stored: strings as they came,
// objects as {name, icon} with an icon past its bound left out.
Value storedApps(const Value& apps) {
    // Looking at the first entry is enough because applyContribution() lets through only lists
    // that are all strings or all objects. Of an object, just name and icon survive.
    if (!apps.is_array() || apps.empty() || !apps.front().is_object()) return apps;
    Value out = Value::array();
    for (const auto& app : apps) {
        const Value* name = member(app, "name");
        const Value* icon = member(app, "icon");
        Value entry = Value::object();
        entry["name"] = name && name->is_string() ? *name : Value("");
        const bool keep = icon && icon->is_string() && icon->get_ref<const std::string&>().size() <= kMaxIconBytes;
        entry["icon"] = keep ? *icon : Value("");
        out.push_back(std::move(entry));
    }
    return out;
}

void dropIcons(Value& apps) {
    for (auto& app : apps) {
        // Entries that are plain strings have no icon and stay as they are.
        if (app.is_object()) app["icon"] = "";
    }
}

}  // namespace

bool listsAreShort(const Value& contribution) {
    const Value* apps = member(contribution, "apps");
    // The first entry only picks the test. Both tests examine every entry, so a list mixing
    // strings and objects fails either way, and an empty one passes as strings.
    const bool appsShort = apps && apps->is_array() && !apps->empty() && apps->front().is_object()
                               ? shortNames(*apps)
                               : shortStrings(apps, kMaxAppBytes);
    return shortStrings(member(contribution, "sites"), kMaxSiteBytes) && appsShort;
}

size_t encodedBytes(const Value& value) {
    auto text = json::encodeCompactOrNone(value);
    // Zero means the value could not be encoded, since even the shortest JSON text takes a byte.
    return text ? text->size() : 0;
}

size_t contributionBytes(const Value& entry) { return encodedBytes(entry); }

// With nobody online each member's flag is written as false, one byte longer than true, which is
// what makes this the upper bound.
size_t clusterObjectBytes(const ClusterState& cluster) { return encodedBytes(clusterObject(cluster, {})); }

void measure(ClusterState& cluster) {
    // Clearing first drops the counts of programs whose contribution is gone.
    cluster.entryBytes.clear();
    for (const auto& [program, entry] : cluster.contributions) cluster.entryBytes[program] = contributionBytes(entry);
    cluster.objectBytes = clusterObjectBytes(cluster);
}

bool applyContribution(ClusterState& c, const std::string& program, const Value& contribution, double ts) {
    const Value* scalars = member(contribution, "scalars");
    const bool scalarsObject = scalars != nullptr && scalars->is_object();
    // The mere presence of "sites" or "apps" counts, even with a wrong shape; such a list is then
    // left out of the entry.
    const bool stores = scalarsObject || member(contribution, "sites") != nullptr ||
                        member(contribution, "apps") != nullptr;
    if (stores) {
        Value entry = Value::object();
        entry["scalars"] = scalarsObject ? *scalars : Value::object();
        if (const Value* sites = member(contribution, "sites"); sites && isArrayOfStrings(*sites)) {
            entry["sites"] = *sites;
        }
        if (const Value* apps = member(contribution, "apps");
            apps && (isArrayOfStrings(*apps) || isArrayOf(*apps, &Value::is_object))) {
            entry["apps"] = storedApps(*apps);
            // Within its bound, the names before the icons.
            if (contributionBytes(entry) > kMaxContributionBytes) dropIcons(entry["apps"]);
        }
        // Replaces the program's earlier entry whole, so a list missing from this contribution
        // disappears from the cluster too.
        c.contributions[program] = std::move(entry);

        const bool priority = boolMember(contribution, "priority").value_or(false);
        if (scalarsObject) {
            if (priority) {
                c.sharedScalars = *scalars;
                // A priority contribution wins whatever its time, and the extra one puts it ahead
                // of ordinary ones up to that time. With a shared time of 100, a priority one
                // stamped 90 sets 101; an ordinary one stamped 100 then loses, and one stamped 101
                // wins, as ties go to the newcomer.
                c.sharedTs = std::max(ts, c.sharedTs) + 1;
            } else if (ts >= c.sharedTs) {
                c.sharedScalars = *scalars;
                c.sharedTs = ts;
            }
        }
        // Must follow the assignments above, which replace the shared scalars and the freeze keys
        // in them. It also runs when those scalars lost on time, since the stored entry changed
        // and may alter which freeze is strongest.
        mergeFreeze(c);
    }

    // Handled before the delta, so a delta in the same contribution counts towards the new period:
    // with 5000 shared, a newer reset and a delta of 300 leave 300, not 5300 or 0.
    if (auto reset = numberMember(contribution, "usageResetAtMs"); reset && *reset > c.sharedUsageResetAtMs) {
        c.sharedUsageMs = 0;
        c.sharedUsageResetAtMs = *reset;
        c.usageSeeded = false;
    }
    if (auto delta = numberMember(contribution, "usageDeltaMs"); delta && *delta != 0) {
        const double sum = c.sharedUsageMs + *delta;
        if (std::isfinite(sum)) {
            // A negative delta can lower the total, but not below zero.
            c.sharedUsageMs = std::max(0.0, sum);
            c.usageSeeded = true;
        }
    } else if (auto usage = numberMember(contribution, "usageMs"); !c.usageSeeded && usage && *usage > c.sharedUsageMs) {
        // Until a first delta arrives, the shared total is the largest total reported; after it,
        // reported totals are ignored until the next reset. Reports of 4000 and 7000 give 7000, a
        // delta of 500 gives 7500, and a later report of 9000 changes nothing.
        c.sharedUsageMs = *usage;
    }

    // Only a strictly newer time replaces the snooze, so the same one arriving again has no
    // effect. A newer time without a snooze object stores an empty one.
    if (auto snoozeTs = numberMember(contribution, "snoozeTs"); snoozeTs && *snoozeTs > 0 && *snoozeTs > c.sharedSnoozeTs) {
        c.sharedSnoozeTs = *snoozeTs;
        const Value* snooze = member(contribution, "snooze");
        c.sharedSnooze = snooze && snooze->is_object() ? *snooze : Value::object();
    }
    if (auto total = numberMember(contribution, "snoozeTotalMs"); total && *total > c.sharedSnoozeTotalMs) {
        c.sharedSnoozeTotalMs = *total;
    }
    return stores;
}

// The shared usage, its reset time and the seeded flag are not part of the saved form. A loaded
// cluster therefore starts from zero usage and takes it up again from the next reported total or
// delta.
Value savedObject(const ClusterState& c) {
    Value object = Value::object();
    object["id"] = c.id;
    object["groupName"] = c.groupName;
    object["groupType"] = c.groupType;
    Value members = Value::array();
    for (const auto& m : c.members) members.push_back(m);
    object["members"] = std::move(members);
    Value ids = Value::object();
    for (const auto& [program, gid] : c.memberGroupIds) ids[program] = gid;
    object["memberGroupIds"] = std::move(ids);
    Value origins = Value::object();
    for (const auto& [program, origin] : c.memberOrigins) origins[program] = origin;
    object["memberOrigins"] = std::move(origins);
    Value seen = Value::object();
    for (const auto& [program, ms] : c.lastSeenMs) seen[program] = numberValue(ms);
    object["lastSeenMs"] = std::move(seen);
    Value contributions = Value::object();
    for (const auto& [program, entry] : c.contributions) contributions[program] = entry;
    object["contributions"] = std::move(contributions);
    object["sharedScalars"] = c.sharedScalars;
    object["sharedTs"] = numberValue(c.sharedTs);
    object["sharedSnooze"] = c.sharedSnooze;
    object["sharedSnoozeTs"] = numberValue(c.sharedSnoozeTs);
    object["sharedSnoozeTotalMs"] = numberValue(c.sharedSnoozeTotalMs);
    return object;
}

std::optional<ClusterState> clusterFromSaved(const Value& o) {
    auto id = stringMember(o, "id");
    auto name = stringMember(o, "groupName");
    auto type = stringMember(o, "groupType");
    // Only these three are required; any other key that is missing or misshapen leaves its field
    // at the default.
    if (!id || !name || !type) return std::nullopt;
    ClusterState c;
    c.id = *id;
    c.groupName = *name;
    c.groupType = *type;
    if (const Value* m = member(o, "members"); m && isArrayOfStrings(*m)) {
        // Names are normalised here and in the maps below, so the same program gets the same key
        // in each of them.
        for (const auto& p : *m) c.members.insert(text::nfc(p.get_ref<const std::string&>()));
    }
    if (const Value* ids = member(o, "memberGroupIds"); ids && ids->is_object()) {
        bool allStrings = true;
        // All or nothing: one id that is not a string discards the whole map, and clusterObject()
        // then gives empty group ids.
        for (const auto& v : *ids) allStrings = allStrings && v.is_string();
        if (allStrings) {
            for (auto it = ids->begin(); it != ids->end(); ++it) {
                c.memberGroupIds[text::nfc(it.key())] = text::nfc(it.value().get_ref<const std::string&>());
            }
        }
    }
    if (const Value* origins = member(o, "memberOrigins"); origins && origins->is_object()) {
        for (auto it = origins->begin(); it != origins->end(); ++it) {
            // Judged entry by entry, unlike the group ids. The key is normalised, but the origin
            // is kept exactly as saved.
            if (it.value().is_string()) c.memberOrigins[text::nfc(it.key())] = it.value().get<std::string>();
        }
    }
    if (const Value* seen = member(o, "lastSeenMs"); seen && seen->is_object()) {
        for (auto it = seen->begin(); it != seen->end(); ++it) {
            if (it.value().is_number()) c.lastSeenMs[text::nfc(it.key())] = it.value().get<double>();
        }
    }
    if (const Value* cs = member(o, "contributions"); cs && cs->is_object()) {
        // One entry that is not an object discards every contribution.
        bool allObjects = true;
        for (const auto& v : *cs) allObjects = allObjects && v.is_object();
        if (allObjects) {
            for (auto it = cs->begin(); it != cs->end(); ++it) c.contributions[text::nfc(it.key())] = it.value();
        }
    }
    if (const Value* s = member(o, "sharedScalars"); s && s->is_object()) c.sharedScalars = *s;
    if (const Value* s = member(o, "sharedSnooze"); s && s->is_object()) c.sharedSnooze = *s;
    c.sharedTs = numberMember(o, "sharedTs").value_or(0);
    c.sharedSnoozeTs = numberMember(o, "sharedSnoozeTs").value_or(0);
    c.sharedSnoozeTotalMs = numberMember(o, "sharedSnoozeTotalMs").value_or(0);
    // The byte counts are still empty here; they hold real values only after measure().
    return c;
}

}  // namespace hushwall::hub
