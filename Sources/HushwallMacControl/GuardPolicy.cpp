/*
 * Decides which guard target, if any, a program falls under, and stores policies as JSON.
 * GuardPolicy::match first rules out protected identifiers, then prepares the program's comparable
 * forms once in a Candidate and tries the targets in order; shouldDenyLaunch builds on its answer.
 * Matching relies on both sides having the same form, so constructors and lookups normalize
 * identifiers and paths alike.
 */
#include "HushwallMacControl/GuardPolicy.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

// The entry's strings live in the local buffer, so the directory is copied out before returning.
// An unknown user and a failed lookup both give none.
std::optional<std::string> homeOfUser(const std::string& user) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &result) != 0 || !result || !pw.pw_dir) {
        return std::nullopt;
    }
    return std::string(pw.pw_dir);
}

// Only a tilde at the very start is expanded. With the home "/home/ann/", "~/bin/x" becomes
// "/home/ann/bin/x".
std::string expandTilde(std::string_view path, const ProcessEnvironment& env) {
    if (path.empty() || path.front() != '~') return std::string(path);
    size_t slash = path.find('/');
    // For "~ann/bin" the slash is at 4, so 3 characters from position 1 give "ann". For "~/bin"
    // the name is empty and the environment's home is used.
    std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::optional<std::string> home;
    if (user.empty()) {
        if (auto h = xdg::homeDirectory(env)) home = h->string();
    } else {
        home = homeOfUser(std::string(user));
    }
    // With no home known the text is returned unchanged, tilde included, and is then treated as a
    // relative path.
    if (!home || home->empty()) return std::string(path);
    std::string rest = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
    std::string h = *home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // With "/" as the home, joining would turn "~/bin" into "//bin".
    if (h == "/" && !rest.empty()) return rest;
    return h + rest;
}

// An empty text counts as absent throughout the matching.
bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Used for prefix tests and the protected prefixes; whole identifiers are compared through
// foldedNFC instead.
std::string lowerNFC(std::string_view s) { return text::nfc(text::lowercased(s)); }

// The caseless form: full case folding of the decomposed text, recomposed,
// so that two texts that are the same ignoring case ("Straße", "STRASSE")
// have the same form.
std::string foldedNFC(std::string_view s) {
    // For ASCII, case folding is plain lowercasing and normalization changes nothing, so ICU is
    // not needed.
    if (text::isAscii(s)) return text::lowercased(s);
    UErrorCode status = U_ZERO_ERROR;
    // The instance is a singleton owned by ICU and must not be deleted. If it cannot be had, the
    // text is folded without being decomposed first.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    if (U_SUCCESS(status) && nfd) {
        icu::UnicodeString decomposed = nfd->normalize(u, status);
        if (U_SUCCESS(status)) u = decomposed;
    }
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return text::nfc(out);
}

std::vector<std::string> stringArray(const json::Json& object, std::string_view key) {
    const json::Json& array = json::requireArray(object, key);
    std::vector<std::string> out;
    out.reserve(array.size());
    for (const auto& item : array) out.push_back(json::asString(item, key));
    return out;
}

}  // namespace

// Works on the text alone, apart from one stat at the end: symbolic links are not resolved.
// "/opt//app/../bin/./x" becomes "/opt/bin/x".
std::string standardizedPath(std::string_view input, const ProcessEnvironment& env) {
    if (input.empty()) return {};
    std::string path = expandTilde(input, env);
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // Running up to and including the size lets the last component end at the end of the text;
    // after it, i is one past the size and the loop stops.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string component = path.substr(i, j - i);
        i = j + 1;
        if (component.empty() || component == ".") continue;
        // In an absolute path ".." removes the component before it and vanishes at the root, so
        // "/../x" is "/x". In a relative path it is kept, since what it refers to is unknown here.
        if (component == ".." && absolute) {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(component));
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.empty()) out.assign(1, absolute ? '/' : '.');
    // "/private/tmp/x" becomes "/tmp/x" only if that shorter path exists, so the result depends on
    // the file system at the time of the call. The size check keeps "/private" itself from
    // shrinking to nothing.
    if (absolute && parts.size() > 1 && parts.front() == "private") {
        std::string shorter = out.substr(8);  // without "/private"
        struct stat st {};
        if (::stat(shorter.c_str(), &st) == 0) out = shorter;
    }
    return out;
}

GuardTarget::GuardTarget(std::string bundleIdentifier_, std::vector<std::string> bundleIdentifierPrefixes_,
                         std::optional<std::string> teamIdentifier_, std::optional<std::string> signingIdentifier_,
                         std::vector<std::string> executablePaths_, MacEnforcementMode enforcementMode_,
                         std::string displayName_)
    : bundleIdentifier(std::move(bundleIdentifier_)),
      bundleIdentifierPrefixes(std::move(bundleIdentifierPrefixes_)),
      teamIdentifier(std::move(teamIdentifier_)),
      signingIdentifier(std::move(signingIdentifier_)),
      enforcementMode(enforcementMode_),
      displayName(std::move(displayName_)) {
    executablePaths.reserve(executablePaths_.size());
    // Stored in standardized form because targetMatches compares paths byte for byte.
    for (const auto& p : executablePaths_) executablePaths.push_back(standardizedPath(p));
    if (displayName.empty()) displayName = bundleIdentifier;
}

namespace {

// What a program is matched by, each form worked out once for all targets.
class Candidate {
public:
    // Keeps references to the caller's optionals, so a Candidate must not outlive the call that
    // made it.
    Candidate(const std::optional<std::string>& bundle, const std::optional<std::string>& team,
              const std::optional<std::string>& signing, const std::optional<std::string>& path)
        : team(team), signing(signing), path_(path) {
        if (nonEmpty(bundle)) {
            foldedBundle = foldedNFC(*bundle);
            loweredBundle = lowerNFC(*bundle);
        }
    }

    // This and loweredBundle are set together or not at all; targetMatches tests only the other
    // one before reading both.
    std::optional<std::string> foldedBundle;
    std::optional<std::string> loweredBundle;
    const std::optional<std::string>& team;
    const std::optional<std::string>& signing;

    // The standardized path, when one is given (worked out when first asked for).
    const std::optional<std::string>& path() {
        if (!pathDone_) {
            // A separate flag, because an empty result is also an answer: without it a program
            // with no path would be worked out again for each target.
            pathDone_ = true;
            if (nonEmpty(path_)) standardized_ = standardizedPath(*path_);
        }
        return standardized_;
    }

private:
    const std::optional<std::string>& path_;
    bool pathDone_ = false;
    std::optional<std::string> standardized_;
};

// Any single criterion is enough: the identifier, a prefix, the team, the signing identifier or a
// path. The path comes last, as standardizing it may touch the file system.
bool targetMatches(const GuardTarget& target, Candidate& candidate) {
    if (const auto& lowered = candidate.loweredBundle) {
        if (foldedNFC(target.bundleIdentifier) == *candidate.foldedBundle) return true;
        for (const auto& prefix : target.bundleIdentifierPrefixes) {
            if (lowered->starts_with(lowerNFC(prefix))) return true;
        }
    }
    if (target.teamIdentifier && nonEmpty(candidate.team) && text::equal(*target.teamIdentifier, *candidate.team)) {
        return true;
    }
    if (target.signingIdentifier && nonEmpty(candidate.signing) &&
        text::equal(*target.signingIdentifier, *candidate.signing)) {
        return true;
    }
    if (const auto& standardized = candidate.path()) {
        for (const auto& p : target.executablePaths) {
            if (p == *standardized) return true;
        }
    }
    return false;
}

}  // namespace

// Looks at this target only and knows nothing of protected identifiers; GuardPolicy::match adds
// that check.
bool GuardTarget::matches(const std::optional<std::string>& givenBundle, const std::optional<std::string>& givenTeam,
                          const std::optional<std::string>& givenSigning,
                          const std::optional<std::string>& givenPath) const {
    Candidate candidate(givenBundle, givenTeam, givenSigning, givenPath);
    return targetMatches(*this, candidate);
}

json::Json GuardTarget::toJson() const {
    json::Json out = json::Json::object();
    out["bundleIdentifier"] = bundleIdentifier;
    out["bundleIdentifierPrefixes"] = bundleIdentifierPrefixes;
    if (teamIdentifier) out["teamIdentifier"] = *teamIdentifier;
    if (signingIdentifier) out["signingIdentifier"] = *signingIdentifier;
    out["executablePaths"] = executablePaths;
    out["enforcementMode"] = std::string(enforcementMode.rawValue());
    out["displayName"] = displayName;
    return out;
}

// Paths are taken as stored, without standardizing them again, and an empty display name is not
// filled in as the constructor would do.
GuardTarget GuardTarget::fromJson(const json::Json& value) {
    json::expectObject(value, "GuardTarget");
    GuardTarget t;
    t.bundleIdentifier = json::requireString(value, "bundleIdentifier");
    t.bundleIdentifierPrefixes = stringArray(value, "bundleIdentifierPrefixes");
    t.teamIdentifier = json::optionalString(value, "teamIdentifier");
    t.signingIdentifier = json::optionalString(value, "signingIdentifier");
    t.executablePaths = stringArray(value, "executablePaths");
    const std::string mode = json::requireString(value, "enforcementMode");
    auto parsed = MacEnforcementMode::fromRawValue(mode);
    // An unknown mode is an error rather than a default, so a policy is never enforced more
    // strictly or loosely than written.
    if (!parsed) throw json::DecodingError("enforcementMode: unknown mode " + mode);
    t.enforcementMode = *parsed;
    t.displayName = json::requireString(value, "displayName");
    return t;
}

// Exact equality of the stored fields: identifiers that differ only in case match the same
// programs but compare unequal here.
bool operator==(const GuardTarget& a, const GuardTarget& b) {
    return a.bundleIdentifier == b.bundleIdentifier && a.bundleIdentifierPrefixes == b.bundleIdentifierPrefixes &&
           a.teamIdentifier == b.teamIdentifier && a.signingIdentifier == b.signingIdentifier &&
           a.executablePaths == b.executablePaths && a.enforcementMode.value() == b.enforcementMode.value() &&
           a.displayName == b.displayName;
}

GuardPolicy::GuardPolicy(int64_t version_, Instant generatedAt_, std::vector<GuardTarget> targets_,
                         std::set<std::string> protectedBundleIdentifiers_)
    : version(version_), generatedAt(generatedAt_), targets(std::move(targets_)) {
    // isProtected looks identifiers up in NFC, so an entry kept in another form would never be
    // found.
    for (const auto& id : protectedBundleIdentifiers_) protectedBundleIdentifiers.insert(text::nfc(id));
}

const std::vector<std::string>& GuardPolicy::alwaysProtectedPrefixes() {
    // Entries must be lower case, since isProtected compares them with a lowercased identifier.
    static const std::vector<std::string> prefixes = {"com.apple."};
    return prefixes;
}

bool GuardPolicy::isProtected(const std::optional<std::string>& bundleIdentifier) const {
    // A program without an identifier counts as protected, so it is never matched, not even by its
    // path.
    if (!nonEmpty(bundleIdentifier)) return true;
    // The exact lookup respects case, whereas the prefixes below ignore it: "com.Apple.Demo" is
    // protected by its prefix.
    if (protectedBundleIdentifiers.count(text::nfc(*bundleIdentifier))) return true;
    const std::string lowered = lowerNFC(*bundleIdentifier);
    for (const auto& prefix : alwaysProtectedPrefixes()) {
        if (lowered.starts_with(prefix)) return true;
    }
    return false;
}

const GuardTarget* GuardPolicy::match(const std::optional<std::string>& bundleIdentifier,
                                      const std::optional<std::string>& teamIdentifier,
                                      const std::optional<std::string>& signingIdentifier,
                                      const std::optional<std::string>& executablePath) const {
    // Protection comes before every target, so listing a protected identifier as a target has no
    // effect.
    if (isProtected(bundleIdentifier)) return nullptr;
    Candidate candidate(bundleIdentifier, teamIdentifier, signingIdentifier, executablePath);
    for (const auto& target : targets) {
        // Points into this policy's own targets, so it is valid only while the policy lives and
        // its targets are unchanged.
        if (targetMatches(target, candidate)) return &target;
    }
    return nullptr;
}

// When false, team and signing identifiers cannot affect any match, so there is no need to obtain
// them.
bool GuardPolicy::usesCodeSigningMatch() const {
    for (const auto& target : targets) {
        if (target.teamIdentifier || target.signingIdentifier) return true;
    }
    return false;
}

bool GuardPolicy::shouldDenyLaunch(const std::optional<std::string>& bundleIdentifier,
                                   const std::optional<std::string>& teamIdentifier,
                                   const std::optional<std::string>& signingIdentifier,
                                   const std::optional<std::string>& executablePath) const {
    const GuardTarget* target = match(bundleIdentifier, teamIdentifier, signingIdentifier, executablePath);
    // Only the first matching target counts; a later one with a stricter mode is not consulted.
    return target && target->enforcementMode.preventsLaunch();
}

json::Json GuardPolicy::toJson() const {
    json::Json out = json::Json::object();
    out["version"] = version;
    out["generatedAt"] = formatIso8601(generatedAt);
    json::Json list = json::Json::array();
    for (const auto& t : targets) list.push_back(t.toJson());
    out["targets"] = std::move(list);
    json::Json ids = json::Json::array();
    // The set is ordered, so equal policies list their identifiers in the same order.
    for (const auto& id : protectedBundleIdentifiers) ids.push_back(id);
    out["protectedBundleIdentifiers"] = std::move(ids);
    return out;
}

GuardPolicy GuardPolicy::fromJson(const json::Json& value) {
    json::expectObject(value, "GuardPolicy");
    GuardPolicy p;
    p.version = json::requireInt64(value, "version");
    const std::string stamp = json::requireString(value, "generatedAt");
    auto instant = parseInternetDateTime(stamp);
    if (!instant) throw json::DecodingError("generatedAt: not a UTC instant with whole seconds");
    p.generatedAt = *instant;
    // One malformed target makes the whole policy fail to load; no partial policy is returned.
    for (const auto& t : json::requireArray(value, "targets")) p.targets.push_back(GuardTarget::fromJson(t));
    for (const auto& id : stringArray(value, "protectedBundleIdentifiers")) {
        // Normalized again because the text may hold another form than the one toJson writes.
        p.protectedBundleIdentifiers.insert(text::nfc(id));
    }
    return p;
}

bool operator==(const GuardPolicy& a, const GuardPolicy& b) {
    // The time stamp counts too, so two policies with the same rules built at different moments
    // are unequal.
    return a.version == b.version && a.generatedAt == b.generatedAt && a.targets == b.targets &&
           a.protectedBundleIdentifiers == b.protectedBundleIdentifiers;
}

}  // namespace hushwall
