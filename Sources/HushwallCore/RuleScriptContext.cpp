#include "HushwallCore/RuleScriptContext.hpp"

#include <jsc/jsc.h>

#include <mutex>

#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

constexpr std::string_view kTerminationText = "JavaScript execution terminated.";

std::optional<std::string> exceptionText(JSCException* exception) {
    if (exception == nullptr) return std::nullopt;
    char* s = jsc_exception_to_string(exception);
    if (s == nullptr) return std::nullopt;
    std::string out = text::sanitizedUtf8(s);
    g_free(s);
    return out;
}

void onException(JSCContext* context, JSCException* exception, gpointer) {
    auto described = exceptionText(exception);
    Log::line("Hushwall JS exception: " + described.value_or("unknown"));
    // Keeps the exception pending for the caller's checks.
    jsc_context_throw_exception(context, exception);
}

// Before main, so that the option is set before any context exists.
const bool engineOptionsSet = (RuleScriptContext::prepareEngine(), true);

}  // namespace

void RuleScriptContext::prepareEngine() {
    static std::once_flag once;
    std::call_once(once, [] { jsc_options_set_uint("watchdog", kRuleScriptTimeLimitMilliseconds); });
}

std::unique_ptr<RuleScriptContext> RuleScriptContext::create() {
    (void)engineOptionsSet;
    prepareEngine();
    JSCContext* context = jsc_context_new();
    if (context == nullptr) return nullptr;
    jsc_context_push_exception_handler(context, onException, nullptr, nullptr);
    return std::unique_ptr<RuleScriptContext>(new RuleScriptContext(context));
}

RuleScriptContext::RuleScriptContext(JSCContext* context) : context_(context) {}

RuleScriptContext::~RuleScriptContext() { g_object_unref(context_); }

RuleScriptContext::Outcome RuleScriptContext::evaluate(std::string_view script, bool wantText) {
    Outcome outcome;
    jsc_context_clear_exception(context_);
    JSCValue* value = jsc_context_evaluate(context_, script.data(), static_cast<gssize>(script.size()));
    outcome.hasValue = value != nullptr;
    if (JSCException* exception = jsc_context_get_exception(context_)) {
        outcome.raised = true;
        outcome.exception = exceptionText(exception);
        outcome.timedOut = outcome.exception == kTerminationText;
        jsc_context_clear_exception(context_);
    } else if (value != nullptr && wantText) {
        char* s = jsc_value_to_string(value);
        if (s != nullptr) {
            if (text::isValidUtf8(s)) outcome.valueText = std::string(s);
            g_free(s);
        }
        // A toString that throws leaves its exception behind.
        jsc_context_clear_exception(context_);
    }
    if (value != nullptr) g_object_unref(value);
    return outcome;
}

std::string RuleScriptContext::failureMessage(const Outcome& outcome) {
    if (outcome.timedOut) return std::string(kRuleScriptTimeLimitMessage);
    return outcome.exception.value_or("Unknown JavaScript exception.");
}

}  // namespace hushwall
