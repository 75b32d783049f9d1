/*
 * Runs the rules of custom groups in a separate engine process and decodes its answers. load and
 * dispatch ask engine() for a live process, make one call there, sort out the ways it can fail,
 * and only then decode the JSON. Two members let a dead process be replaced: bootstrap_, the
 * runtime script evaluated first in a fresh engine, and loaded_, the rules replayed after it. The
 * replacement happens on the next load or dispatch, not when the process ends; unload never starts
 * one.
 */
#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"

#include <system_error>

#include "HushwallCore/RuleEngineProcess.hpp"
#include "HushwallCore/RuleScriptContext.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

// The built-in runtime script (Resources/custom-rule-runtime.js).
extern const std::string_view hushwall_embedded_custom_rule_runtime;

namespace hushwall {

namespace fs = std::filesystem;
using Error = CustomJavaScriptPolicyRuntimeError;

namespace {

constexpr std::string_view kBundleName = "hushwallSuite_HushwallCore.bundle";
// 8 * 1024 * 1024 is 8,388,608 bytes, the limit handed to the read of a runtime script found on
// disk.
constexpr size_t kMaximumResourceBytes = 8 * 1024 * 1024;

// The last two kinds have fixed texts and ignore message, which their factories leave empty.
std::string describe(CustomJavaScriptPolicyRuntimeError::Kind kind, const std::string& message) {
    using Kind = CustomJavaScriptPolicyRuntimeError::Kind;
    switch (kind) {
        case Kind::compileFailed: return "Rule failed to load: " + message;
        case Kind::dispatchFailed: return "Rule failed to run: " + message;
        case Kind::javaScriptCoreUnavailable: return "JavaScriptCore is unavailable.";
        case Kind::invalidResult: return "The rule runtime gave no usable result.";
    }
    // Reached only by a value outside the enum; it gives the function a result on every path.
    return message;
}

// The answer text as a JSON object, with the decoder's own errors.
json::Json parseAnswer(const std::string& text, std::string_view what) {
    auto parsed = json::parse(text);
    if (!parsed) throw json::DecodingError(std::string(what) + ": not valid JSON");
    return json::expectObject(*parsed, what);
}

// An absent member gives an empty list. An exception from read passes through, so one bad element
// fails the whole answer and no partial list is returned.
template <class T, class Read>
std::vector<T> optionalList(const json::Json& object, std::string_view key, Read read) {
    std::vector<T> out;
    if (const json::Json* v = json::optionalMember(object, key)) {
        for (const json::Json& e : json::asArray(*v, key)) out.push_back(read(e));
    }
    return out;
}

// Not found, not readable and not UTF-8 all give no value, and installBootstrap then uses the
// built-in script.
std::optional<std::string> readResourceScript(const std::vector<fs::path>& bases) {
    auto url = CustomJavaScriptPolicyRuntime::resourceURL(bases, "custom-rule-runtime", "js");
    if (!url) return std::nullopt;
    fileio::ReadOptions options;
    options.maxBytes = kMaximumResourceBytes;
    auto read = fileio::readRegularFile(*url, options);
    if (!read.ok() || !text::isValidUtf8(read.bytes)) return std::nullopt;
    return std::move(read.bytes);
}

}  // namespace

// ---- errors ----

CustomJavaScriptPolicyRuntimeError::CustomJavaScriptPolicyRuntimeError(Kind kind, std::string message)
    : kind(kind), message(std::move(message)), description_(describe(kind, this->message)) {}

CustomJavaScriptPolicyRuntimeError CustomJavaScriptPolicyRuntimeError::compileFailed(std::string message) {
    return CustomJavaScriptPolicyRuntimeError(Kind::compileFailed, std::move(message));
}
CustomJavaScriptPolicyRuntimeError CustomJavaScriptPolicyRuntimeError::dispatchFailed(std::string message) {
    return CustomJavaScriptPolicyRuntimeError(Kind::dispatchFailed, std::move(message));
}
CustomJavaScriptPolicyRuntimeError CustomJavaScriptPolicyRuntimeError::javaScriptCoreUnavailable() {
    return CustomJavaScriptPolicyRuntimeError(Kind::javaScriptCoreUnavailable, {});
}
CustomJavaScriptPolicyRuntimeError CustomJavaScriptPolicyRuntimeError::invalidResult() {
    return CustomJavaScriptPolicyRuntimeError(Kind::invalidResult, {});
}
CustomJavaScriptPolicyRuntimeError CustomJavaScriptPolicyRuntimeError::stoppedByTimeLimit(Kind kind) {
    CustomJavaScriptPolicyRuntimeError error(kind, std::string(kRuleScriptTimeLimitMessage));
    // Set nowhere else, so an error for a time limit stop has to be built through this method to
    // be recognised by its callers.
    error.stoppedByTimeLimit_ = true;
    return error;
}

// The time limit flag takes no part: a stopped load equals a compileFailed error that carries the
// same text.
bool operator==(const CustomJavaScriptPolicyRuntimeError& a, const CustomJavaScriptPolicyRuntimeError& b) {
    return a.kind == b.kind && text::equal(a.message, b.message);
}

// ---- the host ----

CustomJavaScriptPolicyRuntime::CustomJavaScriptPolicyRuntime()
    : CustomJavaScriptPolicyRuntime(runtimeResourceBaseURLs()) {}

CustomJavaScriptPolicyRuntime::CustomJavaScriptPolicyRuntime(std::vector<fs::path> resourceBaseDirectories)
    : engine_(RuleEngineProcess::start()) {
    // A missing engine is fatal only here and in the start paths below. After construction, a
    // process that ends is replaced on demand.
    if (!engine_) throw CustomJavaScriptPolicyRuntimeError::javaScriptCoreUnavailable();
    installBootstrap(resourceBaseDirectories);
}

// Defined here because the header only forward-declares RuleEngineProcess, and unique_ptr needs
// the complete type to delete it.
CustomJavaScriptPolicyRuntime::~CustomJavaScriptPolicyRuntime() = default;

void CustomJavaScriptPolicyRuntime::prepareScriptEngine() { RuleScriptContext::prepareEngine(); }

// Besides running the script, this records in bootstrap_ which one was chosen, so that later
// engines start with the same script.
void CustomJavaScriptPolicyRuntime::installBootstrap(const std::vector<fs::path>& resourceBaseDirectories) {
    if (auto resource = readResourceScript(resourceBaseDirectories)) {
        // false is passed wherever the script's value is not read; load passes true because it
        // decodes the value.
        auto outcome = engine_->evaluate(*resource, false);
        if (!outcome.raised) {
            bootstrap_ = std::move(*resource);
            return;
        }
        // A fresh engine: the failed script may have left global bindings
        // behind (a `const HushwallRuntime` that never got its value would
        // stop the built-in script from declaring its own).
        engine_ = RuleEngineProcess::start();
        if (!engine_) throw CustomJavaScriptPolicyRuntimeError::javaScriptCoreUnavailable();
    }
    bootstrap_ = std::string(hushwall_embedded_custom_rule_runtime);
    engine_->evaluate(bootstrap_, false);
}

namespace {

// Both texts go in as string literals, so quotes and line breaks in a rule stay part of the text:
// group g1 with the source a("x") gives HushwallRuntime.load("g1", "a(\"x\")"); and nothing more.
// Throws invalidResult when either text is not UTF-8.
std::string loadScript(const std::string& groupID, const std::string& source) {
    return "HushwallRuntime.load(" + CustomJavaScriptPolicyRuntime::javaScriptStringLiteral(groupID) + ", " +
           CustomJavaScriptPolicyRuntime::javaScriptStringLiteral(source) + ");";
}

// Any kind other than compileFailed becomes dispatchFailed; the callers pass the kind of the call
// being served.
CustomJavaScriptPolicyRuntimeError failureOf(CustomJavaScriptPolicyRuntimeError::Kind kind, std::string_view message) {
    return kind == CustomJavaScriptPolicyRuntimeError::Kind::compileFailed
               ? CustomJavaScriptPolicyRuntimeError::compileFailed(std::string(message))
               : CustomJavaScriptPolicyRuntimeError::dispatchFailed(std::string(message));
}

}  // namespace

// Returns an engine with the runtime script in place but no rules. The script has to come first,
// because loading a rule calls HushwallRuntime.
std::unique_ptr<RuleEngineProcess> CustomJavaScriptPolicyRuntime::startEngine(Kind kind) {
    RuleEngineProcess::StartFailure failure = RuleEngineProcess::StartFailure::none;
    auto fresh = RuleEngineProcess::start(&failure);
    if (!fresh) {
        // Reported as a failure of the current call, not as a missing JavaScriptCore; the next
        // call tries to start an engine again.
        if (failure == RuleEngineProcess::StartFailure::tooManyEnding) {
            throw failureOf(kind, kRuleEngineBusyMessage);
        }
        throw CustomJavaScriptPolicyRuntimeError::javaScriptCoreUnavailable();
    }
    if (fresh->evaluate(bootstrap_, false).raised) throw failureOf(kind, kRuleEngineLostMessage);
    return fresh;
}

RuleEngineProcess& CustomJavaScriptPolicyRuntime::engine(Kind kind) {
    if (engine_ && engine_->alive()) return *engine_;
    // If startEngine throws below, engine_ stays null and loaded_ is untouched, so a later call
    // starts over from here.
    engine_.reset();
    // A rule that ends the engine while it loads again is dropped, and the
    // others load again in another fresh engine; each drop is one rule less.
    for (size_t attempt = 0; attempt <= loaded_.size(); ++attempt) {
        engine_ = startEngine(kind);
        reloadRules();
        // Still dead means a rule ended the engine during the reload and was dropped. With A and B
        // loaded and A ending the engine, the second pass loads only B.
        if (engine_->alive()) return *engine_;
    }
    throw failureOf(kind, kRuleEngineLostMessage);
}

// Replays loaded_ from front to back in the current engine. Only success or failure is looked at:
// decisions a rule makes while loading again are not passed on.
void CustomJavaScriptPolicyRuntime::reloadRules() {
    for (auto it = loaded_.begin(); it != loaded_.end();) {
        // Building the script cannot fail on the encoding here: load builds the same script from
        // the same two texts before it stores them.
        auto outcome = engine_->evaluate(loadScript(it->first, it->second), false);
        if (!outcome.raised) {
            ++it;
            continue;
        }
        // Logged before the erase, which destroys the entry the group's name is read from.
        Log::line("Rule of group " + it->first + " was not loaded again: " + RuleScriptContext::failureMessage(outcome));
        it = loaded_.erase(it);
        // In a dead engine the remaining rules would fail too and be dropped for no reason of
        // their own. engine() loads them into the next one.
        if (!engine_->alive()) return;
    }
}

std::vector<fs::path> CustomJavaScriptPolicyRuntime::runtimeResourceBaseURLs() {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty()) return {};
    // For /opt/h/bin/app this gives /opt/h/bin and /opt/h/share/hushwall. When the link cannot be
    // read, the list is empty and the built-in script is used.
    fs::path dir = executable.parent_path();
    return {dir, (dir.parent_path() / "share" / "hushwall").lexically_normal()};
}

std::optional<fs::path> CustomJavaScriptPolicyRuntime::resourceURL(const std::vector<fs::path>& bases,
                                                                  std::string_view name, std::string_view extension) {
    std::string file = std::string(name) + "." + std::string(extension);
    for (const fs::path& base : bases) {
        for (const fs::path& candidate : {base / kBundleName / "Resources" / file, base / kBundleName / file}) {
            // The first path that exists wins, whatever it holds. If it then turns out to be
            // unreadable, later bases are not tried.
            if (fileio::statPath(candidate).exists) return candidate;
        }
    }
    return std::nullopt;
}

std::string CustomJavaScriptPolicyRuntime::javaScriptStringLiteral(std::string_view text) {
    // Checked first because dump() throws the JSON library's own exception on invalid UTF-8, which
    // callers of this class do not expect.
    if (!text::isValidUtf8(text)) throw CustomJavaScriptPolicyRuntimeError::invalidResult();
    std::string encoded = json::Json(std::string(text)).dump();
    // Line and paragraph separators are escaped too, for engines that end a
    // string literal there.
    std::string out;
    out.reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        // dump() leaves these separators as three raw bytes. Skipping two here and one in the loop
        // header passes all three: the 7 encoded bytes of "a", U+2028, "b" with their quotes
        // become 10. Near the end compare looks at the bytes that are left and does not match.
        if (encoded.compare(i, 3, "\xE2\x80\xA8") == 0) {
            out += "\\u2028";
            i += 2;
        } else if (encoded.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += "\\u2029";
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

LoadResult CustomJavaScriptPolicyRuntime::load(const std::string& groupID, const std::string& source) {
    // Built before anything changes, so a text that is not UTF-8 throws while the group's earlier
    // rule is still remembered.
    std::string script = loadScript(groupID, source);
    // Forgotten before engine() runs, so that a restart does not bring back the version being
    // replaced. If this load fails, the group has no remembered rule.
    std::erase_if(loaded_, [&](const auto& rule) { return rule.first == groupID; });
    auto outcome = engine(Kind::compileFailed).evaluate(script, true);
    if (!outcome.hasValue) throw Error::compileFailed("Script evaluation returned no value.");
    // Tested before raised, so that an outcome showing both keeps the time limit mark.
    if (outcome.stop == RuleScriptContext::Stop::timeLimit) throw Error::stoppedByTimeLimit(Error::Kind::compileFailed);
    if (outcome.raised) throw Error::compileFailed(RuleScriptContext::failureMessage(outcome));
    if (outcome.valueTooLong) throw Error::invalidResult();
    // An answer without text counts as a successful load with zero handlers and no decisions, and
    // the rule is remembered. dispatch treats the same case as invalidResult.
    if (!outcome.valueText) {
        loaded_.emplace_back(groupID, source);
        return LoadResult{};
    }
    json::Json answer = parseAnswer(*outcome.valueText, "load answer");
    LoadResult result;
    result.handlers = json::requireInt64(answer, "handlers");
    if (const json::Json* d = json::optionalMember(answer, "decisions")) {
        result.decisions = decodePolicyDecisions(*d, InstantCoding::secondsSince2001);
    }
    // Stored only once the whole answer has been decoded; an exception above keeps the rule out of
    // later reloads. Appending puts loaded_ in the order of last loads.
    loaded_.emplace_back(groupID, source);
    return result;
}

void CustomJavaScriptPolicyRuntime::unload(const std::string& groupID) {
    // Done before the literal is built, so the rule is gone from later reloads even on the early
    // return.
    std::erase_if(loaded_, [&](const auto& rule) { return rule.first == groupID; });
    std::string literal;
    try {
        literal = javaScriptStringLiteral(groupID);
    } catch (const CustomJavaScriptPolicyRuntimeError&) {
        // load fails on such an id before reaching the engine, so no rule can be held there under
        // it.
        return;
    }
    // A fresh engine holds no rule: nothing to unload there.
    if (engine_ && engine_->alive()) engine_->evaluate("HushwallRuntime.unload(" + literal + ");", false);
}

DispatchResult CustomJavaScriptPolicyRuntime::dispatch(const CustomRuleEvent& event) {
    // Texts that are not UTF-8 (names read from the system) reach the rule
    // with U+FFFD in their place.
    const std::string eventText = event.toJsonText(InstantCoding::iso8601);
    // The event is parsed by the engine itself, not by a JSON.parse that a
    // rule may have replaced to see other groups' events.
    auto outcome = engine(Kind::dispatchFailed).dispatch(eventText);
    if (!outcome.hasValue) throw Error::invalidResult();
    if (outcome.stop == RuleScriptContext::Stop::timeLimit) throw Error::stoppedByTimeLimit(Error::Kind::dispatchFailed);
    if (outcome.raised) throw Error::dispatchFailed(RuleScriptContext::failureMessage(outcome));
    if (!outcome.valueText) throw Error::invalidResult();
    json::Json answer = parseAnswer(*outcome.valueText, "dispatch answer");
    DispatchResult result;
    // The two directions use different date forms: the event goes out with ISO 8601 dates,
    // decisions come back in seconds since 2001. Decisions are required here, while the lists
    // below may be absent.
    result.decisions = decodePolicyDecisions(json::require(answer, "decisions"), InstantCoding::secondsSince2001);
    result.intents = optionalList<WindowIntent>(answer, "intents", WindowIntent::fromJson);
    result.timers = optionalList<CustomTimerSnapshot>(answer, "timers", CustomTimerSnapshot::fromJson);
    result.panels = optionalList<PanelSnapshot>(answer, "panels", PanelSnapshot::fromJson);
    return result;
}

}  // namespace hushwall
