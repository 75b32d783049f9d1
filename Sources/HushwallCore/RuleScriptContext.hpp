#pragma once
// One JavaScriptCore context for rule scripts. Every call (an evaluation, or
// a call of the dispatch entry with an event parsed from JSON) is one bounded
// operation: from its start to its end, taking the exception's text and the
// answer's text included, it may run at most kRuleScriptTimeLimitMilliseconds
// and make the process grow by at most kRuleScriptMemoryLimitBytes before the
// engine stops it. A stop is known from the host's own limit check that asked
// for it, never from the text of what the script threw.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef const struct OpaqueJSContextGroup* JSContextGroupRef;
typedef struct OpaqueJSContext* JSGlobalContextRef;
typedef const struct OpaqueJSContext* JSContextRef;
typedef const struct OpaqueJSValue* JSValueRef;
typedef struct OpaqueJSValue* JSObjectRef;

namespace hushwall {

// Longest time one script call may run before the engine stops it.
inline constexpr unsigned kRuleScriptTimeLimitMilliseconds = 1000;

// The message of a call that the time limit stopped.
inline constexpr std::string_view kRuleScriptTimeLimitMessage =
    "Script ran longer than the limit of 1000 ms and was stopped.";

// Most the process may grow while one script call runs (the process's
// resident size, looked at every few milliseconds of script time).
inline constexpr size_t kRuleScriptMemoryLimitBytes = size_t{256} << 20;

// Most the process may grow, over all calls, beyond its size when the
// context was made; a call that would go further is stopped.
inline constexpr size_t kRuleScriptTotalMemoryLimitBytes = size_t{768} << 20;

// Resident size of this process, or 0 when unknown.
size_t processResidentBytes();

// The message of a call whose engine ended for another reason.
inline constexpr std::string_view kRuleEngineLostMessage = "The rule engine ended unexpectedly.";

// The message of a call that found no engine to run on.
inline constexpr std::string_view kRuleEngineBusyMessage =
    "Too many stopped rule engines are still ending; the rule was not run.";

// The message of a call that the memory limit stopped.
inline constexpr std::string_view kRuleScriptMemoryLimitMessage =
    "Script used more than the limit of 256 MiB of memory and was stopped.";

// Longest answer text a call may hand back (UTF-8 bytes).
inline constexpr size_t kRuleScriptAnswerLimitBytes = size_t{1} << 20;

class RuleScriptContext {
public:
    // Sets the engine's process-wide options: the watchdog (for contexts
    // made elsewhere), polling traps (compiled code checks for a stop on
    // every loop edge, which the signal-based stop does not always reach)
    // and no WebAssembly. JavaScriptCore crashes when its options change
    // after the first context of the process exists, so this runs during
    // static initialisation of any program that uses rule scripts; calling
    // it again does nothing.
    static void prepareEngine();

    // Absent when no context can be created.
    static std::unique_ptr<RuleScriptContext> create();
    ~RuleScriptContext();
    RuleScriptContext(const RuleScriptContext&) = delete;
    RuleScriptContext& operator=(const RuleScriptContext&) = delete;

    enum class Stop { none, timeLimit, memoryLimit };

    struct Outcome {
        bool hasValue = false;                  // the evaluation gave a value
        bool raised = false;                    // it raised an exception (or was stopped)
        std::optional<std::string> exception;   // the exception's string form, when it has one
        Stop stop = Stop::none;                 // a limit stopped the call
        std::optional<std::string> valueText;   // the value's string form as UTF-8, when it has one
        bool valueTooLong = false;              // the string form was longer than the answer limit
        bool lost = false;                      // the engine running the call ended (see RuleEngineProcess)
    };

    // Evaluates the script; an exception it raised is reported in the
    // outcome and never left pending. The value's string form is asked for
    // only when `wantText`. `residentBytes` is the process's size now, when
    // the caller has just read it (0: read here).
    Outcome evaluate(std::string_view script, bool wantText, size_t residentBytes = 0);

    // Calls `HushwallRuntime.dispatch(event)` with the event made from the
    // JSON text by the engine's own parser (nothing a rule can replace).
    Outcome dispatch(std::string_view eventJSON, size_t residentBytes = 0);

    // The exception message a failed call carries.
    static std::string failureMessage(const Outcome& outcome);

private:
    RuleScriptContext(JSContextGroupRef group, JSGlobalContextRef context);
    static bool shouldStop(JSContextRef, void* data);
    void arm();
    void begin(size_t residentBytes);
    void finish(Outcome& outcome, JSValueRef value, JSValueRef exception, bool wantText);

    JSContextGroupRef group_;
    JSGlobalContextRef context_;
    JSObjectRef dispatchEntry_ = nullptr;  // protected while the context lives
    bool running_ = false;
    std::chrono::steady_clock::time_point deadline_;
    size_t memoryCeiling_ = 0;
    size_t residentAtStart_ = 0;  // process size when the context was made
    Stop stop_ = Stop::none;
};

}  // namespace hushwall
