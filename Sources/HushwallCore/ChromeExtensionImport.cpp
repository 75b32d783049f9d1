/*
 * Turns the extension's settings document into BlockGroup records. importGroups parses the bytes,
 * finds the array of group objects and hands them one by one, in document order, to importGroup. A
 * text that is not JSON or has the wrong outer shape throws; inside a group, a value that cannot
 * be read gets its default or is dropped. The type is kept in two forms on the way: the matched
 * one picks the site tags, the stored one goes into the group. Nothing is kept between calls;
 * warnings and generated ids travel back in the result.
 */
#include "HushwallCore/ChromeExtensionImport.hpp"

#include <glib.h>

#include <cmath>

#include "Platform/Foundation/UnicodeText.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace hushwall {

namespace {

using json::Json;

// Collects the parser's message for text that json::parse refused.
struct ErrorOnlySax : nlohmann::json_sax<Json> {
    // Stays empty unless parse_error runs, and parseDocument relies on that to tell bad syntax
    // from nesting that is too deep.
    std::string message;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        message = ex.what();
        return false;
    }
};

// Parses with the depth limit first. The text is read a second time only when that gave nothing,
// to learn the reason for the exception.
Json parseDocument(std::string_view bytes) {
    if (auto parsed = json::parse(bytes, json::kMaxDocumentDepth)) {
        if (!parsed->is_array() && !parsed->is_object()) {
            throw json::DecodingError("settings document: top level is neither an array nor an object");
        }
        return std::move(*parsed);
    }
    ErrorOnlySax sax;
    // This pass has no depth limit and its handlers keep no values. If it finds no error, the text
    // is well formed and depth was the cause. A text that is both too deep and malformed reports
    // the syntax error.
    Json::sax_parse(bytes.begin(), bytes.end(), &sax);
    if (sax.message.empty()) sax.message = "settings document: nested too deeply";
    throw json::DecodingError(sax.message);
}

// An empty array passes, so the document [] imports as zero groups. One element of another type
// fails the whole array.
bool allObjects(const Json& array) {
    for (const auto& e : array) {
        if (!e.is_object()) return false;
    }
    return true;
}

// true/false, or a number equal to 1 or 0.
std::optional<bool> flag(const Json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) {
        // Going through double makes 1 and 1.0 read alike. Other numbers, such as 2 or 0.5, give
        // no value, and the caller's default applies.
        double d = v->get<double>();
        if (d == 1) return true;
        if (d == 0) return false;
    }
    return std::nullopt;
}

// Takes the type as matched, before storedType folds the platforms into app. A "youtube" group is
// stored as app, and these tags on its site targets still tell which platform it was.
std::set<std::string> tagsFor(BlockGroupType matched) {
    switch (matched) {
        case BlockGroupType::youtube: return {"social", "shortVideo", "youtube"};
        case BlockGroupType::tiktok: return {"social", "shortVideo", "tiktok"};
        case BlockGroupType::facebook: return {"social", "shortVideo", "facebook"};
        case BlockGroupType::instagram: return {"social", "shortVideo", "instagram"};
        case BlockGroupType::twitch: return {"video", "streaming", "twitch"};
        case BlockGroupType::reddit: return {"social", "reddit"};
        case BlockGroupType::discord: return {"social", "discord"};
        case BlockGroupType::twitter: return {"social", "twitter"};
        default: return {};
    }
}

BlockGroupType storedType(BlockGroupType matched) {
    switch (matched) {
        case BlockGroupType::site: return BlockGroupType::site;
        case BlockGroupType::custom: return BlockGroupType::custom;
        case BlockGroupType::category: return BlockGroupType::category;
        default: return BlockGroupType::app;  // the platforms and "app"
    }
}

// The host (GUri has already decoded its percent escapes) holds only what
// RFC 3986 allows in a host (unreserved, sub-delims, an IP literal), plus
// non-ASCII (IDN) bytes.
bool hostCharactersAllowed(const char* rawHost) {
    for (const char* p = rawHost; *p != '\0'; ++p) {
        // Plain char may be signed, so a byte such as 0xC3 could be negative and miss the test for
        // non-ASCII bytes below.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || g_ascii_isalnum(c)) continue;
        if (std::string_view("-._~%!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

// Each note is used twice: with the group's label in front as a warning, and bare in
// unsupportedLegacyFeatures.
constexpr std::string_view kPlatformNote = "Platform DOM/feed controls are imported as target metadata only.";
constexpr std::string_view kSkipNote = "skipToNextOnBlock is not available on iOS.";
constexpr std::string_view kFallbackUrlNote = "fallbackUrl is replaced by shield/status messaging.";

}  // namespace

const char* ImportError::what() const noexcept { return "unsupportedShape"; }

std::optional<std::string> ChromeExtensionImporter::normalizeHost(const std::optional<std::string>& input) {
    if (!input) return std::nullopt;
    std::string t = text::lowercased(text::trimWhitespaceAndNewlines(*input));
    if (t.empty()) return std::nullopt;
    // No URL holds a NUL; the C parser would see only the text before it.
    if (t.find('\0') != std::string::npos) return std::nullopt;
    // A host is only recognised after a scheme and "//". Without the prefix, "example.com:8080"
    // would read as a scheme named "example.com"; with it, 8080 is the port and the host is found.
    if (t.find("://") == std::string::npos) t = "https://" + t;
    char* encodedHost = nullptr;
    if (!g_uri_split(t.c_str(), G_URI_FLAGS_ENCODED, nullptr, nullptr, &encodedHost, nullptr, nullptr, nullptr, nullptr,
                     nullptr)) {
        return std::nullopt;
    }
    // Has to run before the g_free below, since it reads that buffer. A URL without a host is
    // refused here as well.
    bool allowed = encodedHost != nullptr && hostCharactersAllowed(encodedHost);
    g_free(encodedHost);
    if (!allowed) return std::nullopt;
    GUri* uri = g_uri_parse(t.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return std::nullopt;
    const char* rawHost = g_uri_get_host(uri);
    std::optional<std::string> host;
    // Copied because rawHost belongs to uri and dies with the unref. Lowered again because
    // decoding can bring capitals back: "%41.com" passes the first lowering and decodes to
    // "A.com".
    if (rawHost != nullptr) host = text::lowercased(rawHost);
    g_uri_unref(uri);
    if (!host || host->empty()) return std::nullopt;
    if (host->starts_with("www.")) host->erase(0, 4);
    return host;
}

std::optional<int64_t> ChromeExtensionImporter::intValue(const Json* value) { return json::loose::wholeNumber(value); }

std::set<Weekday> ChromeExtensionImporter::parseDays(const Json* value) {
    std::set<Weekday> days;
    if (const Json* list = json::loose::array(value)) {
        for (const auto& e : *list) {
            if (!e.is_string()) continue;
            // Exact lower-case names only.
            const std::string& name = e.get_ref<const std::string&>();
            for (Weekday d : allCases<Weekday>()) {
                if (rawValue(d) == name) days.insert(d);
            }
        }
    }
    // A missing key, an empty list and a list of unknown names all end here and mean every day, so
    // an imported group is never left without an active day. One known name among unknown ones
    // gives just that day.
    if (days.empty()) days.insert(allCases<Weekday>().begin(), allCases<Weekday>().end());
    return days;
}

// "frozen" and "normal" are two names for the same mode. The match is exact, so "Strict" with a
// capital reads as none.
FreezeMode ChromeExtensionImporter::mapFreezeMode(const std::optional<std::string>& text) {
    if (!text) return FreezeMode::none;
    if (*text == "frozen" || *text == "normal") return FreezeMode::normal;
    if (*text == "strict") return FreezeMode::strict;
    if (*text == "parental") return FreezeMode::parental;
    return FreezeMode::none;
}

std::optional<Instant> ChromeExtensionImporter::dateFromMilliseconds(const Json* value) {
    if (auto ms = json::loose::number(value)) return Instant::fromEpochMilliseconds(*ms);
    return std::nullopt;
}

// Reads each member on its own, so one bad value does not disturb the others. Warnings are
// appended and never cleared, which lets importGroups gather them over all groups in one vector.
// idWasGenerated may be null when the caller does not need it.
BlockGroup ChromeExtensionImporter::importGroup(const Json& object, std::vector<std::string>& warnings,
                                                bool* idWasGenerated) {
    using json::loose::member;
    const Json* o = &object;

    std::optional<std::string> typeText = json::loose::string(member(o, "groupType"));
    // A missing or unknown type reads as site.
    BlockGroupType matchedType =
        typeText ? fromRawValue<BlockGroupType>(*typeText).value_or(BlockGroupType::site) : BlockGroupType::site;
    BlockGroupType type = storedType(matchedType);

    std::optional<std::string> idText = json::loose::string(member(o, "id"));
    // The id itself does not show where it came from, so the caller has to be told here.
    if (idWasGenerated) *idWasGenerated = !idText.has_value();
    std::string id = idText ? *idText : makeUuidString();

    std::string windowsText = json::loose::string(member(o, "timeWindowsText")).value_or("");

    std::vector<BlockTarget> siteTargets;
    if (const Json* sites = json::loose::array(member(o, "sites"))) {
        std::set<std::string> tags = tagsFor(matchedType);
        for (const auto& e : *sites) {
            auto host = normalizeHost(json::loose::string(&e));
            // A bad site costs only itself. The apps list below is stricter: one element that is
            // not an object drops the whole list.
            if (!host) continue;
            siteTargets.push_back(BlockTarget{makeUuidString(), BlockTarget::Kind::webDomain, *host, *host, tags});
        }
    }

    std::vector<BlockTarget> appTargets;
    if (const Json* apps = json::loose::array(member(o, "apps")); apps && allObjects(*apps)) {
        for (const auto& e : *apps) {
            auto appID = json::loose::string(member(e, "id"));
            if (!appID) continue;
            std::string trimmedID = text::trimWhitespaceAndNewlines(*appID);
            if (trimmedID.empty()) continue;
            std::string displayName;
            if (auto n = json::loose::string(member(e, "name"))) displayName = text::trimWhitespaceAndNewlines(*n);
            // A missing or blank name falls back to the id: {"id": " x.y ", "name": " "} is shown
            // as "x.y".
            if (displayName.empty()) displayName = trimmedID;
            appTargets.push_back(
                BlockTarget{trimmedID, BlockTarget::Kind::application, displayName, trimmedID, {"mac", "application"}});
        }
    }

    std::vector<std::string> notes;
    // Tests the stored type, so the platforms get this note along with "app" and "category".
    if (type != BlockGroupType::site && type != BlockGroupType::custom) notes.emplace_back(kPlatformNote);
    // An absent or unreadable flag is an empty optional, which does not equal true, so it adds no
    // note.
    if (flag(member(o, "skipToNextOnBlock")) == true) notes.emplace_back(kSkipNote);
    if (auto fallbackUrl = json::loose::string(member(o, "fallbackUrl")); fallbackUrl && !fallbackUrl->empty()) {
        notes.emplace_back(kFallbackUrlNote);
    }

    std::optional<std::string> nameText = json::loose::string(member(o, "name"));
    // Uses the id, not the default name set below, so that warnings of unnamed groups can be told
    // apart. It must come before id is moved into the group.
    std::string label = nameText ? *nameText : id;
    for (const auto& note : notes) warnings.push_back(label + ": " + note);

    BlockGroup g;
    g.id = std::move(id);
    g.groupType = type;
    g.name = nameText ? *nameText : (type == BlockGroupType::custom ? "Custom Block" : "Block Group");
    g.enabled = flag(member(o, "enabled")).value_or(true);
    std::optional<std::string> modeText = json::loose::string(member(o, "mode"));
    g.mode = modeText ? fromRawValue<BlockingMode>(*modeText).value_or(BlockingMode::instant) : BlockingMode::instant;
    // The default replaces only a value that cannot be read. A number that is present counts, so 0
    // stays 0 and 7.9 becomes 7.
    g.allowedMinutes = intValue(member(o, "allowedMinutes")).value_or(15);
    g.resetIntervalHours = intValue(member(o, "resetIntervalHours")).value_or(24);
    g.allowSnooze = flag(member(o, "allowSnooze")).value_or(true);
    g.snoozeMinutes = intValue(member(o, "snoozeMinutes")).value_or(30);
    g.snoozeActivationDelayMinutes = intValue(member(o, "snoozeActivationDelayMinutes")).value_or(0);
    g.snoozeCooldownMinutes = intValue(member(o, "snoozeCooldownMinutes")).value_or(0);
    g.snoozeConfirmations = intValue(member(o, "snoozeConfirmations")).value_or(0);
    g.activeDays = parseDays(member(o, "activeDays"));
    g.timeWindows = ScheduleParser::parseWindows(windowsText);
    g.freezeMode = mapFreezeMode(json::loose::string(member(o, "freezeMode")));
    g.strictFreezeHours = intValue(member(o, "strictFreezeHours")).value_or(24);
    g.frozenAt = dateFromMilliseconds(member(o, "frozenAtMs"));
    g.parentalPasswordHash = json::loose::string(member(o, "parentalPasswordHash"));
    g.parentalPasswordSalt = json::loose::string(member(o, "parentalPasswordSalt"));
    g.fallbackMessage = "";
    g.customRuleSource = json::loose::string(member(o, "blockingRulesText")).value_or("");
    g.targets = std::move(siteTargets);
    // Site targets come first, then applications, each in document order.
    g.targets.insert(g.targets.end(), appTargets.begin(), appTargets.end());
    g.unsupportedLegacyFeatures = std::move(notes);
    return g;
}

ChromeExtensionImportResult ChromeExtensionImporter::importGroups(std::string_view bytes) {
    Json document = parseDocument(bytes);
    // Points into document, which therefore has to outlive the loop below.
    const Json* groups = nullptr;
    if (document.is_array() && allObjects(document)) {
        groups = &document;
    } else if (const Json* blocked = json::loose::array(json::loose::member(document, "blockedGroups"));
               blocked && allObjects(*blocked)) {
        groups = blocked;
    } else {
        // Reached by an array holding anything but objects, or an object without a usable
        // "blockedGroups". One wrong entry refuses the whole import: [{}, 3] does not import as
        // one group.
        throw ImportError::unsupportedShape();
    }
    ChromeExtensionImportResult result;
    result.groups.reserve(groups->size());
    for (const auto& object : *groups) {
        bool generated = false;
        result.groups.push_back(importGroup(object, result.warnings, &generated));
        // The id was made inside importGroup, so it is read back from the group just added.
        if (generated) result.generatedGroupIDs.insert(result.groups.back().id);
    }
    return result;
}

}  // namespace hushwall
