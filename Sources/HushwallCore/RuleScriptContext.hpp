#pragma once
// One JavaScriptCore context for rule scripts: every evaluation starts with
// no pending exception, runs under the engine's watchdog, and reports its
// value's string form or the exception it raised.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _JSCContext JSCContext;

namespace hushwall {

// Longest time one script call may run before the engine stops it.
inline constexpr unsigned kRuleScriptTimeLimitMilliseconds = 1000;

// The message of a call that the watchdog stopped.
inline constexpr std::string_view kRuleScriptTimeLimitMessage =
    "Script ran longer than the limit of 1000 ms and was stopped.";

class RuleScriptContext {
public:
    // Sets the engine's process-wide options (the watchdog). JavaScriptCore
    // crashes when its options change after the first context of the
    // process exists, so this runs during static initialisation of any
    // program that uses rule scripts; calling it again does nothing.
    static void prepareEngine();

    // Absent when no context can be created.
    static std::unique_ptr<RuleScriptContext> create();
    ~RuleScriptContext();
    RuleScriptContext(const RuleScriptContext&) = delete;
    RuleScriptContext& operator=(const RuleScriptContext&) = delete;

    struct Outcome {
        bool hasValue = false;                  // the evaluation gave a value
        bool raised = false;                    // it raised an exception
        std::optional<std::string> exception;   // the exception's string form, when it has one
        bool timedOut = false;                  // the watchdog stopped it
        std::optional<std::string> valueText;   // the value's string form as UTF-8, when it has one
    };

    // Clears any pending exception, evaluates the script, then clears the
    // exception it raised (reported in the outcome). The value's string form
    // is asked for only when `wantText`.
    Outcome evaluate(std::string_view script, bool wantText);

    // The exception message a failed call carries.
    static std::string failureMessage(const Outcome& outcome);

private:
    explicit RuleScriptContext(JSCContext* context);
    JSCContext* context_;
};

}  // namespace hushwall
