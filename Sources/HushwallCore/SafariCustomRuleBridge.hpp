#pragma once
// Hosts the browser extension's own rule sandbox ("helpers.js" and
// "event-sandbox.js") in a JavaScriptCore context and talks to it with the
// request and reply messages its page would exchange with its parent window.
//
// The context is dressed up as a browser frame: `window` (whose `parent` is a
// bridge object), "message" listeners, `console`, `performance.now`. Requests
// go in through `__mgDeliver`; replies, readiness and notifications come back
// through the host functions `__mgHostReply`, `__mgHostReady` and
// `__mgHostNotify`.
//
// One thread at a time; every request is answered synchronously. Script
// calls run under the engine's process-wide watchdog (see RuleScriptContext):
// a request that runs too long fails with dispatchFailed instead of hanging.
// The sandbox scripts are found by the rule host's resource search.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushwall {

class SafariCustomRuleBridge {
public:
    class BridgeError : public std::exception {
    public:
        enum class Kind { resourcesMissing, dispatchFailed, javaScriptCoreUnavailable, engineNotReady, timeout };

        BridgeError(Kind kind, std::string payload = {});
        Kind kind;
        // The file name (resourcesMissing) or the message (dispatchFailed).
        std::string payload;
        const char* what() const noexcept override;
        // Same case and canonically equivalent payload texts.
        friend bool operator==(const BridgeError& a, const BridgeError& b);

    private:
        std::string what_;
    };

    struct Notification {
        std::string type;
        std::string json;
        friend bool operator==(const Notification&, const Notification&) = default;
    };

    // Finds a resource file by name and extension ("helpers", "js").
    using ResourceLocator =
        std::function<std::optional<std::filesystem::path>(std::string_view name, std::string_view ext)>;

    // Builds the context, evaluates the sandbox scripts and sends "init".
    // Throws BridgeError.
    SafariCustomRuleBridge(std::string_view extensionURLPrefix, bool debugMode);
    // The same with the sandbox scripts found by `locator`.
    SafariCustomRuleBridge(std::string_view extensionURLPrefix, bool debugMode, ResourceLocator locator);
    ~SafariCustomRuleBridge();
    SafariCustomRuleBridge(const SafariCustomRuleBridge&) = delete;
    SafariCustomRuleBridge& operator=(const SafariCustomRuleBridge&) = delete;

    // Delivers one request (JSON text) and returns the reply's JSON text.
    std::string handle(std::string_view payloadJSON);

    std::string loadSource(std::string_view groupID, std::string_view source);
    std::string unloadGroup(std::string_view groupID, bool clearState);
    std::string checkSource(std::string_view source);

    // Notifications the sandbox posted during the last request.
    const std::vector<Notification>& lastNotifications() const;

    // The resource search used when no locator is given.
    static std::optional<std::filesystem::path> defaultResourceLocation(std::string_view name, std::string_view ext);

    struct State;

private:
    void installEnvironment();
    void loadEngine();
    void sendInit(std::string_view extensionURLPrefix, bool debugMode);
    std::string loadResource(std::string_view name, std::string_view ext);
    // Hands one request to the sandbox; the text of what it raised, if anything.
    std::optional<std::string> deliver(int64_t id, std::string_view payloadJSON);
    // Evaluates a script; on a pending exception clears it and returns its text.
    std::optional<std::string> evaluate(std::string_view script);

    std::shared_ptr<State> state_;
    ResourceLocator locator_;
};

}  // namespace hushwall
