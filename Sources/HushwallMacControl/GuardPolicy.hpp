#pragma once
// The application policy: guarded applications and identifiers never
// matched, with the one rule that ties an application to a guarded one.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallMacControl/MacEnforcementMode.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

// A path in standard form: "~" and "~user" expanded, repeated separators,
// "." components and a trailing separator removed, ".." resolved in
// absolute paths, a leading "/private" dropped when the shorter path
// exists. Symlinks are not resolved.
std::string standardizedPath(std::string_view path, const ProcessEnvironment& env = ProcessEnvironment::current());

struct GuardTarget {
    std::string bundleIdentifier;
    std::vector<std::string> bundleIdentifierPrefixes;
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> signingIdentifier;
    std::vector<std::string> executablePaths;
    MacEnforcementMode enforcementMode = MacEnforcementMode::shieldOnly;
    std::string displayName;

    GuardTarget() = default;
    // Standardizes every path; an empty display name becomes the identifier.
    GuardTarget(std::string bundleIdentifier, std::vector<std::string> bundleIdentifierPrefixes,
                std::optional<std::string> teamIdentifier, std::optional<std::string> signingIdentifier,
                std::vector<std::string> executablePaths, MacEnforcementMode enforcementMode,
                std::string displayName);

    bool matches(const std::optional<std::string>& bundleIdentifier, const std::optional<std::string>& teamIdentifier,
                 const std::optional<std::string>& signingIdentifier,
                 const std::optional<std::string>& executablePath) const;

    json::Json toJson() const;
    // Strict reading; throws json::DecodingError. No normalization.
    static GuardTarget fromJson(const json::Json& value);

    friend bool operator==(const GuardTarget&, const GuardTarget&);
};

struct GuardPolicy {
    int64_t version = 1;
    Instant generatedAt;
    std::vector<GuardTarget> targets;
    std::set<std::string> protectedBundleIdentifiers;  // NFC

    GuardPolicy() = default;
    GuardPolicy(int64_t version, Instant generatedAt, std::vector<GuardTarget> targets,
                std::set<std::string> protectedBundleIdentifiers);

    // "com.apple."
    static const std::vector<std::string>& alwaysProtectedPrefixes();

    bool isProtected(const std::optional<std::string>& bundleIdentifier) const;
    // The first target that matches, unless the identifier is protected.
    const GuardTarget* match(const std::optional<std::string>& bundleIdentifier,
                             const std::optional<std::string>& teamIdentifier,
                             const std::optional<std::string>& signingIdentifier,
                             const std::optional<std::string>& executablePath) const;
    bool usesCodeSigningMatch() const;
    bool shouldDenyLaunch(const std::optional<std::string>& bundleIdentifier,
                          const std::optional<std::string>& teamIdentifier,
                          const std::optional<std::string>& signingIdentifier,
                          const std::optional<std::string>& executablePath) const;

    json::Json toJson() const;
    // Strict reading; throws json::DecodingError. "generatedAt" must be
    // ISO-8601 with whole seconds.
    static GuardPolicy fromJson(const json::Json& value);

    friend bool operator==(const GuardPolicy&, const GuardPolicy&);
};

}  // namespace hushwall
