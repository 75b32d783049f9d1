#pragma once
// Which WebSocket origins may connect to the hub.
//
// Only browser-extension origins are ever accepted: "chrome-extension://ID",
// "moz-extension://ID" or "safari-web-extension://ID", with ID made of ASCII
// letters, digits, '-', '_' and '.'. An allowed entry is either such an
// origin exactly, or "SCHEME://*" for any ID of that scheme. Entries naming
// anything else never match. A request is refused unless it carries exactly
// one Origin header that passes these rules. Nothing is allowed until the
// user allows it: a missing setting allows no origin.
#include <string>
#include <string_view>
#include <vector>

namespace hushwall {

class UserDefaultsStore;

class HubOriginPolicy {
public:
    // The user-defaults key holding the allowed origins: a JSON array of strings.
    static constexpr const char* kDefaultsKey = "ConnectionHub.allowedOrigins.v1";

    // The list from the store; empty when the key is missing or not a JSON
    // array (non-string entries are skipped).
    static std::vector<std::string> allowedOriginsFrom(const UserDefaultsStore& store);
    // Stores the list under kDefaultsKey.
    static void saveAllowedOrigins(UserDefaultsStore& store, const std::vector<std::string>& origins);

    // One browser-extension origin ("SCHEME://ID", no wildcard).
    static bool isExtensionOrigin(std::string_view origin);

    explicit HubOriginPolicy(std::vector<std::string> allowedOrigins = {});

    const std::vector<std::string>& allowedOrigins() const { return allowed_; }

    // True for one Origin header value that the allowed list admits.
    bool allows(std::string_view origin) const;
    // The allowed entry that admits the origin (the exact one before a
    // wildcard), or nullptr.
    const std::string* entryFor(std::string_view origin) const;
    static const std::string* entryIn(const std::vector<std::string>& allowed, std::string_view origin);

    // The request's Origin headers, all of them: allowed only when there is
    // exactly one and allows() admits it.
    bool allowsHeaders(const std::vector<std::string>& originHeaderValues) const;

private:
    std::vector<std::string> allowed_;
};

}  // namespace hushwall
