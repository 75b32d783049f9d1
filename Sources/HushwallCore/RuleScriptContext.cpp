/*
 * Runs rule scripts in one JavaScriptCore context and turns each call into an Outcome, with time
 * and memory held to limits by a periodic callback. A call converts its text to UTF-16, sets its
 * limits in begin(), runs, and hands value and exception to finish(), which makes the texts,
 * clears a pending stop and closes the call. The callback and the call share stop_, running_, the
 * deadline and the memory ceiling, so begin() must come before any script work and finish() after
 * it. The engine's options are set during static initialisation, ahead of the first context.
 */
#include "HushwallCore/RuleScriptContext.hpp"

#include <JavaScriptCore/JavaScript.h>
#include <fcntl.h>
#include <jsc/jsc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

// Engine entry points that the installed headers leave out.
extern "C" {
// Declared by hand with C linkage, so the linker cannot notice a parameter list that differs from
// the library's; these must match the engine's own definitions exactly.
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* context);
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);
}

namespace hushwall {

namespace {

// How often, in engine time, a running call checks its limits.
constexpr double kLimitCheckSeconds = 0.02;

// HushwallRuntime is looked up each time the function runs, not when it is made, so create() can
// evaluate this before any script has defined that name.
constexpr std::string_view kDispatchEntryScript =
    "(function (event) { return HushwallRuntime.dispatch(event); })";

// Expects a code point of at most 0x10FFFF that is not a surrogate; nothing is checked here. For
// example, U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The whole text, NULs included. A lone surrogate becomes U+FFFD, or makes
// the text absent when `strict`.
std::optional<std::string> utf8Of(JSStringRef string, bool strict) {
    const JSChar* units = JSStringGetCharactersPtr(string);
    size_t length = JSStringGetLength(string);
    std::string out;
    out.reserve(length);
    size_t i = 0;
    // ASCII, the common case, a unit to a byte.
    while (i < length && units[i] < 0x80) ++i;
    out.assign(units, units + i);
    for (; i < length; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of i skips the low half, which would otherwise be read again
            // as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (strict) return std::nullopt;
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

// UTF-8 as UTF-16; bytes that are not UTF-8 become U+FFFD.
std::vector<JSChar> utf16Of(std::string_view text) {
    std::vector<JSChar> out;
    out.reserve(text.size());
    size_t i = 0;
    // ASCII, the common case, a byte to a unit.
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    out.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i));
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        uint32_t c = 0xFFFD;
        // The count of continuation bytes the lead byte calls for; 4 marks a byte that cannot
        // start a sequence, which then stays U+FFFD.
        size_t extra = byte < 0x80 ? 0 : (byte >> 5) == 0x6 ? 1 : (byte >> 4) == 0xE ? 2 : (byte >> 3) == 0x1E ? 3 : 4;
        if (extra == 0) {
            c = byte;
        } else if (extra <= 3 && i + extra < text.size()) {
            // Keeps only the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for one, two
            // and three continuation bytes.
            uint32_t value = byte & (0x3F >> extra);
            bool ok = true;
            for (size_t k = 1; ok && k <= extra; ++k) {
                auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) ok = false;
                value = (value << 6) | (next & 0x3F);
            }
            // The smallest value each length may encode. This refuses overlong forms: C0 80
            // decodes to 0, below 0x80, and so is not taken as a NUL.
            static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
            if (ok && value >= kMinimum[extra] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
                c = value;
                // Only a valid sequence is skipped whole. After a bad one just the lead byte is
                // passed, so a text ending in the cut-off E2 82 gives two U+FFFD, and a good
                // character after a bad byte is kept.
                i += extra;
            }
        }
        ++i;
        if (c >= 0x10000) {
            out.push_back(static_cast<JSChar>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<JSChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<JSChar>(c));
        }
    }
    return out;
}

// Owns one reference to an engine string and releases it once. The JSStringRef constructor takes
// over the caller's reference without retaining it, and accepts null, as a failed string
// conversion gives.
struct StringHolder {
    JSStringRef ref;
    explicit StringHolder(JSStringRef r) : ref(r) {}
    explicit StringHolder(std::string_view text) {
        std::vector<JSChar> units = utf16Of(text);
        ref = JSStringCreateWithCharacters(units.data(), units.size());
    }
    ~StringHolder() {
        if (ref) JSStringRelease(ref);
    }
    StringHolder(const StringHolder&) = delete;
    StringHolder& operator=(const StringHolder&) = delete;
};

// Before main, so that the options are set before any context exists.
const bool engineOptionsSet = (RuleScriptContext::prepareEngine(), true);

}  // namespace

// Reads the second field of statm, the resident pages: "5000 1200 ..." with 4096-byte pages gives
// 4,915,200. The descriptor stays open for later calls, and pread at offset 0 gets fresh figures
// without a seek. Any failure gives 0.
size_t processResidentBytes() {
    static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    static const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (fd < 0) return 0;
    char buffer[128];
    ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return 0;
    const char* end = buffer + n;
    const char* p = std::find(static_cast<const char*>(buffer), end, ' ');
    if (p == end) return 0;
    size_t pages = 0;
    auto [stop, ec] = std::from_chars(p + 1, end, pages);
    (void)stop;
    if (ec != std::errc()) return 0;
    return pages * static_cast<size_t>(pageSize);
}

void RuleScriptContext::prepareEngine() {
    static std::once_flag once;
    // Reached from both the static initialiser and create(); whichever comes first sets the
    // options.
    std::call_once(once, [] {
        jsc_options_set_uint("watchdog", kRuleScriptTimeLimitMilliseconds);
        jsc_options_set_boolean("usePollingTraps", TRUE);
        jsc_options_set_boolean("useWasm", FALSE);
    });
}

std::unique_ptr<RuleScriptContext> RuleScriptContext::create() {
    (void)engineOptionsSet;
    prepareEngine();
    JSContextGroupRef group = JSContextGroupCreate();
    if (group == nullptr) return nullptr;
    JSGlobalContextRef context = JSGlobalContextCreateInGroup(group, nullptr);
    if (context == nullptr) {
        JSContextGroupRelease(group);
        return nullptr;
    }
    // From here the object owns group and context, so the failure return below releases both
    // through the destructor.
    std::unique_ptr<RuleScriptContext> made(new RuleScriptContext(group, context));
    made->residentAtStart_ = processResidentBytes();
    made->arm();
    StringHolder entry(kDispatchEntryScript);
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(context, entry.ref, nullptr, nullptr, 1, &exception);
    if (value == nullptr || exception != nullptr || !JSValueIsObject(context, value)) return nullptr;
    made->dispatchEntry_ = JSValueToObject(context, value, nullptr);
    // The engine's collector does not see a reference held in a C++ member, so without this the
    // function could be collected between calls.
    JSValueProtect(context, made->dispatchEntry_);
    return made;
}

RuleScriptContext::RuleScriptContext(JSContextGroupRef group, JSGlobalContextRef context)
    : group_(group), context_(context) {}

RuleScriptContext::~RuleScriptContext() {
    // Unprotecting needs a live context, so it comes before the releases.
    if (dispatchEntry_) JSValueUnprotect(context_, dispatchEntry_);
    JSGlobalContextRelease(context_);
    JSContextGroupRelease(group_);
}

// Registers `this` with the engine, so the object must stay at one address while the group can run
// scripts; the class cannot be copied and create() hands it out by pointer.
void RuleScriptContext::arm() { JSContextGroupSetExecutionTimeLimit(group_, kLimitCheckSeconds, &shouldStop, this); }

// Runs on the script's own thread whenever a call has run for another
// check interval of engine time; returning true stops the script.
bool RuleScriptContext::shouldStop(JSContextRef, void* data) {
    auto* self = static_cast<RuleScriptContext*>(data);
    // The first reason found is kept until begin() clears it, and time is tested before memory, so
    // a call past both limits reports the time limit. Outside a call nothing is tested and the
    // check is just armed again.
    if (self->stop_ == Stop::none && self->running_) {
        if (std::chrono::steady_clock::now() >= self->deadline_) {
            self->stop_ = Stop::timeLimit;
        } else if (processResidentBytes() > self->memoryCeiling_) {
            self->stop_ = Stop::memoryLimit;
        }
    }
    if (self->stop_ != Stop::none) return true;
    // The engine checks again only when asked to.
    self->arm();
    return false;
}

void RuleScriptContext::begin(size_t residentBytes) {
    stop_ = Stop::none;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRuleScriptTimeLimitMilliseconds);
    const size_t resident = residentBytes != 0 ? residentBytes : processResidentBytes();
    // The lower of the two bounds wins: a process of 100 MiB at creation and 700 MiB now gets
    // min(956, 868) = 868 MiB. An unknown size turns the memory check off for this call.
    memoryCeiling_ = resident == 0 ? SIZE_MAX
                                   : std::min(resident + kRuleScriptMemoryLimitBytes,
                                              residentAtStart_ + kRuleScriptTotalMemoryLimitBytes);
    running_ = true;
}

void RuleScriptContext::finish(Outcome& outcome, JSValueRef value, JSValueRef exception, bool wantText) {
    // Also true for a call that threw; `raised` tells the two apart.
    outcome.hasValue = value != nullptr || exception != nullptr;
    if (stop_ == Stop::none && exception != nullptr) {
        outcome.raised = true;
        // The thrower's toString may run here, still under this call's limits.
        JSValueRef again = nullptr;
        StringHolder text(JSValueToStringCopy(context_, exception, &again));
        if (text.ref != nullptr && again == nullptr) outcome.exception = utf8Of(text.ref, false);
    } else if (stop_ == Stop::none && value != nullptr && wantText) {
        // Making the text can run the script's own toString, so a limit may still stop the call
        // here; that is why stop_ is tested again below. If toString throws, the text is simply
        // absent.
        JSValueRef again = nullptr;
        StringHolder text(JSValueToStringCopy(context_, value, &again));
        if (text.ref != nullptr && again == nullptr) {
            // Each UTF-16 unit needs at least one UTF-8 byte, so a text over the limit in units
            // can be refused unconverted. The bytes are tested again afterwards: 600,000 units of
            // "é" pass here but make 1,200,000 bytes.
            if (JSStringGetLength(text.ref) > kRuleScriptAnswerLimitBytes) {
                outcome.valueTooLong = true;
            } else {
                outcome.valueText = utf8Of(text.ref, true);
                if (outcome.valueText && outcome.valueText->size() > kRuleScriptAnswerLimitBytes) {
                    outcome.valueText.reset();
                    outcome.valueTooLong = true;
                }
            }
        }
    }
    if (stop_ != Stop::none) {
        // A stop that hit queued work (a promise callback) stays pending in
        // the engine and would end the next call at once; let it end a call
        // of nothing instead. The limit still holds, so whatever else is
        // queued is stopped at its first check.
        StringHolder nothing(std::string_view("void 0"));
        // A pending stop shows up as an exception; the first run without one means the engine is
        // clear. The count bounds the wait.
        for (int i = 0; i < 4; ++i) {
            JSValueRef pending = nullptr;
            JSEvaluateScript(context_, nothing.ref, nullptr, nullptr, 1, &pending);
            if (pending == nullptr) break;
        }
    }
    // Cleared only after the runs above, which need the limits still in force.
    running_ = false;
    if (stop_ != Stop::none) {
        outcome.raised = true;
        outcome.stop = stop_;
        outcome.exception.reset();
        outcome.valueText.reset();
        // What the stopped script left behind goes now, not at some later call.
        JSSynchronousGarbageCollectForDebugging(context_);
    }
}

RuleScriptContext::Outcome RuleScriptContext::evaluate(std::string_view script, bool wantText, size_t residentBytes) {
    Outcome outcome;
    // Converted before begin(), so this work does not use up the script's time.
    StringHolder source(script);
    begin(residentBytes);
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(context_, source.ref, nullptr, nullptr, 1, &exception);
    finish(outcome, value, exception, wantText);
    return outcome;
}

RuleScriptContext::Outcome RuleScriptContext::dispatch(std::string_view eventJSON, size_t residentBytes) {
    Outcome outcome;
    StringHolder text(eventJSON);
    begin(residentBytes);
    JSValueRef exception = nullptr;
    JSValueRef value = nullptr;
    // Parsed after begin(), so the event's size counts towards the call's memory. Text that is not
    // JSON gives null rather than an exception.
    JSValueRef event = JSValueMakeFromJSONString(context_, text.ref);
    if (event == nullptr) {
        // A plain string stands in for the thrown value, so finish() reports bad JSON just as it
        // does a script's exception, without running script code for its text.
        exception = JSValueMakeString(context_, StringHolder(std::string_view("SyntaxError: JSON Parse error")).ref);
    } else {
        value = JSObjectCallAsFunction(context_, dispatchEntry_, nullptr, 1, &event, &exception);
    }
    finish(outcome, value, exception, true);
    return outcome;
}

std::string RuleScriptContext::failureMessage(const Outcome& outcome) {
    if (outcome.lost) return std::string(kRuleEngineLostMessage);
    switch (outcome.stop) {
        case Stop::timeLimit: return std::string(kRuleScriptTimeLimitMessage);
        case Stop::memoryLimit: return std::string(kRuleScriptMemoryLimitMessage);
        case Stop::none: break;
    }
    // The fallback covers a thrown value whose string form could not be made, for instance because
    // its toString threw.
    return outcome.exception.value_or("Unknown JavaScript exception.");
}

}  // namespace hushwall
