#pragma once
// The rule host: runs the rules of custom groups in one JavaScriptCore
// context through the rule runtime script (`HushwallRuntime`), and turns its
// JSON answers into records.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallCore/CustomRuleEvent.hpp"
#include "HushwallCore/CustomTimerSnapshot.hpp"
#include "HushwallCore/PanelSnapshot.hpp"
#include "HushwallCore/PolicyDecision.hpp"
#include "HushwallCore/WindowIntent.hpp"

namespace hushwall {

class RuleEngineProcess;

struct LoadResult {
    int64_t handlers = 0;  // handlers the group has after the load
    std::vector<PolicyDecision> decisions;  // made while the rule registered
};

struct DispatchResult {
    std::vector<PolicyDecision> decisions;
    std::vector<WindowIntent> intents;
    std::vector<CustomTimerSnapshot> timers;
    std::vector<PanelSnapshot> panels;
};

// The host's failures. what() is the one description every caller logs.
class CustomJavaScriptPolicyRuntimeError : public std::exception {
public:
    enum class Kind { compileFailed, dispatchFailed, javaScriptCoreUnavailable, invalidResult };

    static CustomJavaScriptPolicyRuntimeError compileFailed(std::string message);
    static CustomJavaScriptPolicyRuntimeError dispatchFailed(std::string message);
    static CustomJavaScriptPolicyRuntimeError javaScriptCoreUnavailable();
    static CustomJavaScriptPolicyRuntimeError invalidResult();
    // compileFailed or dispatchFailed of a call the time limit stopped.
    static CustomJavaScriptPolicyRuntimeError stoppedByTimeLimit(Kind kind);

    Kind kind;
    std::string message;  // the whole message of compileFailed and dispatchFailed; empty otherwise

    const char* what() const noexcept override { return description_.c_str(); }
    // The engine stopped the rule at the time limit (never a value the rule
    // threw, whatever its text).
    bool stoppedByTimeLimit() const noexcept { return stoppedByTimeLimit_; }
    // Same case and canonically equivalent message texts.
    friend bool operator==(const CustomJavaScriptPolicyRuntimeError& a, const CustomJavaScriptPolicyRuntimeError& b);

private:
    CustomJavaScriptPolicyRuntimeError(Kind kind, std::string message);
    std::string description_;
    bool stoppedByTimeLimit_ = false;
};

// The interface of a rule host.
class CustomPolicyRuntime {
public:
    virtual ~CustomPolicyRuntime() = default;
    // Throws CustomJavaScriptPolicyRuntimeError or json::DecodingError.
    virtual LoadResult load(const std::string& groupID, const std::string& source) = 0;
    // Never fails.
    virtual void unload(const std::string& groupID) = 0;
    // Throws CustomJavaScriptPolicyRuntimeError, json::DecodingError or json::EncodingError.
    virtual DispatchResult dispatch(const CustomRuleEvent& event) = 0;
};

// The rules run in an engine process of their own (RuleEngineProcess), under
// the limits of RuleScriptContext: a rule that runs too long is stopped
// (kRuleScriptTimeLimitMessage), work it queued for after the call and the
// text of what it threw included, and one that allocates without end is
// stopped (kRuleScriptMemoryLimitMessage). A call the engine does not answer
// within kRuleEngineCallLimitMilliseconds (a long built-in) fails as stopped
// by the time limit too, and the engine is killed; so is one past the
// engine's memory bound, with the memory limit's message. The next call
// starts a fresh engine and loads again, in the order of their last load, the rules that were
// loaded (their state starts over; a rule that no longer loads is dropped and
// logged). A stopped call fails like any other rule failure
// (stoppedByTimeLimit() tells the time limit's stop), and the host stays
// usable. An answer longer than kRuleScriptAnswerLimitBytes is refused with
// invalidResult before it is decoded. Used by one thread at a time.
class CustomJavaScriptPolicyRuntime final : public CustomPolicyRuntime {
public:
    // Installs the runtime script: a "custom-rule-runtime.js" found by the
    // resource search when it evaluates without an exception, else the
    // built-in one. Throws javaScriptCoreUnavailable.
    CustomJavaScriptPolicyRuntime();
    // The same, searching the given base directories instead.
    explicit CustomJavaScriptPolicyRuntime(std::vector<std::filesystem::path> resourceBaseDirectories);
    ~CustomJavaScriptPolicyRuntime() override;
    CustomJavaScriptPolicyRuntime(const CustomJavaScriptPolicyRuntime&) = delete;
    CustomJavaScriptPolicyRuntime& operator=(const CustomJavaScriptPolicyRuntime&) = delete;

    LoadResult load(const std::string& groupID, const std::string& source) override;
    void unload(const std::string& groupID) override;
    DispatchResult dispatch(const CustomRuleEvent& event) override;

    // Sets the engine's process-wide options; see RuleScriptContext.
    static void prepareScriptEngine();

    // Install-owned directories searched for resources, in order: the
    // directory of the running executable, then the install's data
    // directory (<prefix>/share/hushwall beside <prefix>/bin). Never the
    // working directory.
    static std::vector<std::filesystem::path> runtimeResourceBaseURLs();
    // base/"hushwallSuite_HushwallCore.bundle"/"Resources"/name.ext, then
    // base/"hushwallSuite_HushwallCore.bundle"/name.ext, per base in order.
    static std::optional<std::filesystem::path> resourceURL(const std::vector<std::filesystem::path>& bases,
                                                            std::string_view name, std::string_view extension);

    // A text as a script string literal (JSON string form; U+2028 and U+2029
    // escaped). Throws invalidResult for bytes that are not UTF-8.
    static std::string javaScriptStringLiteral(std::string_view text);

private:
    using Kind = CustomJavaScriptPolicyRuntimeError::Kind;
    void installBootstrap(const std::vector<std::filesystem::path>& resourceBaseDirectories);
    // The running engine, a fresh one with the loaded rules when the last
    // one ended; throws `kind` with the reason when there is none.
    RuleEngineProcess& engine(Kind kind);
    std::unique_ptr<RuleEngineProcess> startEngine(Kind kind);
    void reloadRules();

    std::unique_ptr<RuleEngineProcess> engine_;
    std::string bootstrap_;  // the runtime script every engine gets
    // Rules whose last load did not fail, in the order of those loads.
    std::vector<std::pair<std::string, std::string>> loaded_;
};

}  // namespace hushwall
