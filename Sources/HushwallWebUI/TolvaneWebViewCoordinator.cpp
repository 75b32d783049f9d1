/*
 * Connects the settings page with the rest of the program in both directions. Page messages enter
 * through userContentController, which picks a branch by "kind", calls the matching action if one
 * is set and for some kinds pushes state straight back. The other way, startUsagePush starts a
 * repeating timer whose refreshRound asks the store and the providers for their state and sends it
 * as script calls. pushed_ remembers what was sent, so unchanged state can be skipped, and
 * inFlight_ marks calls still unanswered. Live coordinators share a list, through which a store
 * saved from one page reaches other pages on the same file.
 */
#include "HushwallWebUI/TolvaneWebViewCoordinator.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "HushwallWebUI/TolvaneWebView.hpp"
#include "Platform/Desktop/LaunchEnvironment.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/UnicodeText.hpp"
#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

namespace fs = std::filesystem;
using json::Json;

namespace {

const Json* messageObject(const Json& body) {
    return json::loose::object(json::loose::member(body, "message"));
}

// Gives null both for a missing member and for one that is not a string, so callers need one test
// before reading the text.
const Json* textMember(const Json* object, const char* key) {
    const Json* v = json::loose::member(object, key);
    return v && v->is_string() ? v : nullptr;
}

// The unsigned test comes first because is_number_integer also holds for unsigned values, and one
// above the int64_t maximum would not survive the signed read. Other numbers get the shortest text
// that reads back as the same double, whatever the locale: 0.5 gives "0.5" and 2.0 gives "2".
std::string numberText(const Json& value) {
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
    double d = value.get<double>();
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

// The clusters of the hub's list, each as its id and its text, in order;
// none for a text that is not an array of objects each with a plain text
// "id" of its own. The list is the hub's compact JSON, and at its bounds a
// few MiB each second, so it is cut at its elements rather than parsed.
std::optional<std::vector<std::pair<std::string, std::string>>> clusterTexts(std::string_view list) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    auto space = [&] {
        while (at < list.size() && (list[at] == ' ' || list[at] == '\n' || list[at] == '\r' || list[at] == '\t')) ++at;
    };
    // The end of the string that starts at `from` (its closing quote).
    auto stringEnd = [&](size_t from) -> std::optional<size_t> {
        for (size_t i = from + 1; i < list.size(); ++i) {
            // Skips the character after a backslash, so an escaped quote does not end the string.
            // In "a\"b" the backslash at offset 2 jumps over the quote at 3, and the closing quote
            // is found at 5.
            if (list[i] == '\\') ++i;
            else if (list[i] == '"') return i;
        }
        return std::nullopt;
    };
    space();
    if (at >= list.size() || list[at] != '[') return std::nullopt;
    ++at;
    space();
    // An empty array is a valid list and gives an empty vector, which callers must keep apart from
    // nullopt, the answer for text that cannot be split.
    if (at < list.size() && list[at] == ']') return out;
    while (true) {
        space();
        if (at >= list.size() || list[at] != '{') return std::nullopt;
        const size_t start = at;
        std::optional<std::string> id;
        int depth = 0;
        bool key = false;  // the next string at the top of the object is a key
        // Walks one object to its closing brace. Its own opening brace raises depth from 0 to 1,
        // so depth 1 means its top level, and the break leaves `at` on the brace that brings depth
        // back to 0. Strings are jumped over whole, so braces and commas inside them do not count.
        for (; at < list.size(); ++at) {
            const char c = list[at];
            if (c == '"') {
                std::optional<size_t> end = stringEnd(at);
                if (!end) return std::nullopt;
                // Matches "id" just as a key of the cluster itself: in
                // {"id":"a","x":{"id":"b"},"y":"id"} the nested key is at depth 2 and the last
                // "id" is a value, so the id is a.
                if (depth == 1 && key && list.substr(at, *end + 1 - at) == "\"id\"") {
                    at = *end + 1;
                    space();
                    if (at >= list.size() || list[at] != ':') return std::nullopt;
                    ++at;
                    space();
                    std::optional<size_t> valueEnd = at < list.size() && list[at] == '"' ? stringEnd(at) : std::nullopt;
                    // A value that is not a string, or a second "id" in the same object, makes the
                    // whole list unsplittable.
                    if (!valueEnd || id) return std::nullopt;
                    std::string_view value = list.substr(at + 1, *valueEnd - at - 1);
                    // The id is taken as raw text without decoding. With an escape in it the raw
                    // text would differ from the real id, so such a list is refused and goes out
                    // whole.
                    if (value.find('\\') != std::string_view::npos) return std::nullopt;
                    id = std::string(value);
                    // Stops on the closing quote, since the loop's own increment steps past it.
                    at = *valueEnd;
                } else {
                    at = *end;
                }
                key = false;
            } else if (c == '{' || c == '[') {
                ++depth;
                key = depth == 1;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) break;
            } else if (c == ',') {
                // A comma at the top level is followed by a key; one inside a nested array or
                // object is not.
                key = depth == 1;
            }
        }
        // The text ended before the object closed, or the object had no id.
        if (at >= list.size() || !id) return std::nullopt;
        ++at;
        // Keeps the object's exact text with both braces. For [{"id":"a","n":1}] start is 1 and
        // `at` is now 17, so the 16 characters from { to } are copied. Later comparisons and
        // deltas use this text unchanged.
        out.emplace_back(std::move(*id), std::string(list.substr(start, at - start)));
        space();
        if (at < list.size() && list[at] == ',') {
            ++at;
            continue;
        }
        if (at < list.size() && list[at] == ']') return out;
        return std::nullopt;
    }
}

// Every coordinator alive, in the order they were made (main thread only).
std::vector<TolvaneWebViewCoordinator*>& liveCoordinators() {
    // Holds plain pointers without owning them: the constructor adds each coordinator and the
    // destructor takes it out, so an entry does not outlive its object.
    static std::vector<TolvaneWebViewCoordinator*> list;
    return list;
}

// Goes through a GFile so that characters such as spaces are escaped in the URI. The null error
// argument means a failed launch is ignored. The file, the URI and the context are all owned here
// and released at the end.
void revealWithDesktop(const fs::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    GAppLaunchContext* context = launchContextForPrograms(gdk_display_get_default());
    g_app_info_launch_default_for_uri(uri, context, nullptr);
    g_object_unref(context);
    g_free(uri);
    g_object_unref(file);
}

}  // namespace

// self_ holds a shared pointer to `this`, and the callbacks given to the loop and the web view
// keep weak pointers to it. Once the coordinator is gone their lock fails, so a late timer tick or
// script answer does nothing.
TolvaneWebViewCoordinator::TolvaneWebViewCoordinator(std::shared_ptr<TolvaneWebStore> store,
                                                     TolvaneWebPanelActions actions,
                                                     TolvaneWebPanelProviders providers, MainLoop& loop)
    : store_(std::move(store)),
      actions_(std::move(actions)),
      providers_(std::move(providers)),
      loop_(loop),
      revealFolder_(revealWithDesktop),
      applicationSupport_([] { return xdg::applicationSupportDirectory(ProcessEnvironment::current()); }),
      self_(std::make_shared<TolvaneWebViewCoordinator*>(this)) {
    providers_.appInventoryJSON = nullptr;  // the asset scheme serves it
    liveCoordinators().push_back(this);
}

TolvaneWebViewCoordinator::~TolvaneWebViewCoordinator() {
    if (usagePushTimer_ != 0) loop_.cancel(usagePushTimer_);
    auto& live = liveCoordinators();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

// Sends the stored document to the other live pages whose store uses the same file; the page that
// saved it is left out, as it already has the change.
void TolvaneWebViewCoordinator::pushStoreToOtherPages() {
    if (!store_) return;
    const fs::path file = store_->fileURL();
    std::optional<std::string> script;
    for (TolvaneWebViewCoordinator* other : liveCoordinators()) {
        if (other == this || !other->webView_ || !other->store_ || other->store_->fileURL() != file) continue;
        // The document is read at the first match and reused for the rest, so with a single page
        // open nothing is read. If it cannot be loaded, no page is sent anything.
        if (!script) {
            std::optional<std::string> document = store_->loadRawJSON();
            if (!document) return;
            script = "window.__mgApplyNativeStore && window.__mgApplyNativeStore(" +
                     TolvaneWebView::javaScriptStringLiteral(*document) + ");";
        }
        other->webView_->evaluateScript(*script, nullptr);
    }
}

// Accepts an object or an array as the message; anything else, or a value that cannot be encoded,
// gives none and the caller drops the request.
std::optional<std::string> TolvaneWebViewCoordinator::messageJSON(const Json& body) {
    const Json* message = json::loose::member(body, "message");
    if (!message || !(message->is_object() || message->is_array())) return std::nullopt;
    try {
        return json::encodeCompact(*message);
    } catch (const json::EncodingError&) {
        return std::nullopt;
    }
}

// Turns whatever the page sent as "port" into an integer, with defaultPort for a missing,
// non-numeric or unrepresentable value. For example 8080 stays 8080, 8080.9 becomes 8080, and the
// string "8080" gives the default.
int64_t TolvaneWebViewCoordinator::port(const Json* message) {
    const Json* value = json::loose::member(json::loose::object(message), "port");
    if (!value || !value->is_number()) return defaultPort;
    if (value->is_number_unsigned()) {
        uint64_t u = value->get<uint64_t>();
        // An unsigned value above the int64_t maximum would turn negative in the cast, so it gives
        // the default instead.
        return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : defaultPort;
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    double d = value->get<double>();
    // Strictly inside the signed 64-bit range: -2^63 < d < 2^63.
    constexpr double limit = 9223372036854775808.0;
    // Converting a double that does not fit int64_t is undefined behaviour, so the range is tested
    // before the cast. NaN would slip through both comparisons, hence isfinite. The upper bound is
    // excluded because 2^63 itself is one more than int64_t can hold.
    if (!std::isfinite(d) || d <= -limit || d >= limit) return defaultPort;
    return static_cast<int64_t>(std::trunc(d));
}

// Flattens an event into text values, leaving out "groupId", which the action gets as its own
// argument. {"groupId":"g","on":true,"n":3,"x":null,"o":{"a":1}} becomes on = "1", n = "3", x = ""
// and o = {"a":1} as JSON text. A nested value that cannot be encoded becomes an empty string, so
// its key is still present.
std::map<std::string, std::string> TolvaneWebViewCoordinator::panelEventData(const Json& message) {
    std::map<std::string, std::string> data;
    if (!message.is_object()) return data;
    for (const auto& [key, value] : message.items()) {
        if (key == "groupId") continue;
        if (value.is_string()) {
            data[key] = value.get<std::string>();
        } else if (value.is_boolean()) {
            data[key] = value.get<bool>() ? "1" : "0";
        } else if (value.is_number()) {
            data[key] = numberText(value);
        } else if (value.is_null()) {
            data[key] = "";
        } else {
            try {
                data[key] = json::encodeCompact(value);
            } catch (const json::EncodingError&) {
                data[key] = "";
            }
        }
    }
    return data;
}

// Messages for another handler name, bodies that are not objects, and missing or unknown kinds are
// dropped silently. Where a branch ends with a forced push, the page is waiting for an answer, so
// the state goes even if it is unchanged or the page counts as hidden.
void TolvaneWebViewCoordinator::userContentController(const std::string& name, const Json& body) {
    if (name != handlerName || !body.is_object()) return;
    const Json* kindValue = textMember(&body, "kind");
    if (!kindValue) return;
    const std::string& kind = kindValue->get_ref<const std::string&>();
    const Json* message = messageObject(body);

    if (kind == "persist-store") {
        const Json* storeValue = json::loose::member(body, "store");
        if (!storeValue) return;
        // The save has to come first: pushStoreToOtherPages reads the document back from the
        // store, so an earlier push would hand the other pages the old one.
        if (store_) store_->save(*storeValue);
        if (actions_.onStorePersisted) actions_.onStorePersisted();
        pushStoreToOtherPages();
    } else if (kind == "run-custom-group") {
        const Json* groupID = textMember(message, "groupId");
        const Json* source = textMember(message, "source");
        if (!groupID || !source) return;
        if (actions_.onRunCustomGroup) actions_.onRunCustomGroup(groupID->get<std::string>(), source->get<std::string>());
    } else if (kind == "fire-snooze-press") {
        const Json* groupID = textMember(message, "groupId");
        if (!groupID) return;
        if (actions_.onSnoozePress) actions_.onSnoozePress(groupID->get<std::string>());
    } else if (kind == "custom-panel-event") {
        const Json* groupID = textMember(message, "groupId");
        if (!groupID) return;
        // Dereferencing message is fine here: groupID was found inside it, so it cannot be null.
        if (actions_.onPanelEvent) actions_.onPanelEvent(groupID->get<std::string>(), panelEventData(*message));
    } else if (kind == "show-system-panel") {
        const Json* snapshot = json::loose::member(message, "snapshot");
        if (!snapshot || !(snapshot->is_object() || snapshot->is_array())) return;
        std::string text;
        try {
            text = json::encodeCompact(*snapshot);
        } catch (const json::EncodingError&) {
            return;
        }
        if (actions_.onShowSystemPanel) actions_.onShowSystemPanel(text);
    } else if (kind == "dismiss-system-panel") {
        // The message object itself is required, but a missing or non-text id is passed on as an
        // empty string.
        if (!message) return;
        const Json* id = textMember(message, "id");
        if (actions_.onDismissSystemPanel) actions_.onDismissSystemPanel(id ? id->get<std::string>() : std::string());
    } else if (kind == "request-app-blocking-permission") {
        if (actions_.onRequestAppBlockingPermission) actions_.onRequestAppBlockingPermission();
    } else if (kind == "open-permission-settings") {
        if (actions_.onOpenPermissionSettings) actions_.onOpenPermissionSettings();
    } else if (kind == "connection-server-start") {
        if (actions_.onConnectionServerStart) actions_.onConnectionServerStart(port(json::loose::member(body, "message")));
        pushConnectionState(true);
    } else if (kind == "connection-server-stop") {
        if (actions_.onConnectionServerStop) actions_.onConnectionServerStop();
        pushConnectionState(true);
    } else if (kind == "connection-status") {
        pushConnectionState(true);
    } else if (kind == "groups-announce" || kind == "group-connect" || kind == "group-disconnect" ||
               kind == "group-sync") {
        std::optional<std::string> text = messageJSON(body);
        if (!text) return;
        // The outer condition admits just these four kinds, so the last alternative stands for
        // "group-sync". A kind added to the condition needs its own case here, or it would run
        // that action.
        const auto& action = kind == "groups-announce"  ? actions_.onGroupsAnnounce
                             : kind == "group-connect"  ? actions_.onGroupConnect
                             : kind == "group-disconnect" ? actions_.onGroupDisconnect
                                                          : actions_.onGroupSync;
        if (action) action(*text);
    } else if (kind == "connection-origin-allow" || kind == "connection-origin-refuse" ||
               kind == "connection-origin-remove" || kind == "connection-origin-unrefuse") {
        const Json* origin = textMember(message, "origin");
        if (!origin) return;
        const auto& action = kind == "connection-origin-allow"    ? actions_.onOriginAllow
                             : kind == "connection-origin-refuse" ? actions_.onOriginRefuse
                             : kind == "connection-origin-remove" ? actions_.onOriginRemove
                                                                  : actions_.onOriginUnrefuse;
        // The action runs before the push, so the state sent back is asked for after the change to
        // the origin.
        if (action) action(origin->get<std::string>());
        pushConnectionState(true);
    } else if (kind == "clusters-status") {
        pushClusters(true);
    } else if (kind == "local-folder-reveal") {
        revealLocalFolder();
    }
}

// An empty path means that no application support directory is known; revealLocalFolder then does
// nothing.
fs::path TolvaneWebViewCoordinator::localFolder() const {
    std::optional<fs::path> support = applicationSupport_ ? applicationSupport_() : std::nullopt;
    return support ? *support / "Hushwall" / "LocalFiles" : fs::path();
}

void TolvaneWebViewCoordinator::revealLocalFolder() {
    fs::path folder = localFolder();
    if (folder.empty()) return;
    fileio::ensureDirectory(folder);  // a failure is ignored; the folder is still shown
    if (revealFolder_) revealFolder_(folder);
}

// Can be called again, for instance for a newly loaded page: the old timer is cancelled so that
// two never run together, and pushed_ is cleared so that the next round sends full state.
// inFlight_ is cleared too, because a flag left set by a call that is never answered would hold
// back later pushes.
void TolvaneWebViewCoordinator::startUsagePush() {
    if (usagePushTimer_ != 0) loop_.cancel(usagePushTimer_);
    pushed_ = {};
    inFlight_ = {};
    std::weak_ptr<TolvaneWebViewCoordinator*> weak = self_;
    usagePushTimer_ = loop_.addRepeating(refreshInterval, [weak] {
        if (auto self = weak.lock()) (*self)->refreshRound();
    });
}

void TolvaneWebViewCoordinator::refreshRound() {
    // A push may end this coordinator (a page action closing the window).
    std::weak_ptr<TolvaneWebViewCoordinator*> weak = self_;
    for (auto push : {&TolvaneWebViewCoordinator::pushUsage, &TolvaneWebViewCoordinator::pushRuleLog,
                      &TolvaneWebViewCoordinator::pushSystemPanelEvents, &TolvaneWebViewCoordinator::pushPermissionState,
                      &TolvaneWebViewCoordinator::pushConnectionState, &TolvaneWebViewCoordinator::pushClusters,
                      &TolvaneWebViewCoordinator::pushGroupRejection, &TolvaneWebViewCoordinator::pushInventoryChanges,
                      &TolvaneWebViewCoordinator::pushSavingState}) {
        // Locked anew for each push, and released at the end of each pass. The lock keeps the
        // pointer's holder alive, not the coordinator, so holding it across the loop would hide
        // that a push had destroyed the coordinator, and the next call would use a dead object.
        auto self = weak.lock();
        if (!self) return;
        ((*self)->*push)();
    }
}

void TolvaneWebViewCoordinator::setPageVisible(bool visible) {
    if (visible == pageVisible_) return;
    pageVisible_ = visible;
    // Brings a page that has just come into view up to date at once rather than at the next tick.
    // pageVisible_ is set before this because the pushes test it. With no timer started there is
    // nothing to refresh yet.
    if (visible && usagePushTimer_ != 0) refreshRound();
}

void TolvaneWebViewCoordinator::pushUsage() {
    if (!webView_ || !store_ || !pageVisible_) return;
    TolvaneWebStore::UsageTimers usage = store_->loadUsageTimersToShow();
    // Only the counters that changed since the last push: the page merges
    // them into what it has.
    json::OrderedJson payload = json::OrderedJson::object();
    bool changed = false;
    // Collects the entries that are new or differ from the last push. With a = 1000 and b = 500
    // sent before, and a = 2000 and b = 500 now, just a goes in. The key is written even when its
    // object is empty, so the payload keeps both members.
    auto add = [&](const char* key, const std::map<std::string, double>& now, const std::map<std::string, double>& had) {
        json::OrderedJson entries = json::OrderedJson::object();
        for (const auto& [id, ms] : now) {
            auto it = had.find(id);
            if (it == had.end() || it->second != ms) entries[id] = ms;
        }
        changed = changed || !entries.empty();
        payload[key] = std::move(entries);
    };
    add("usageTimersMs", usage.timersMs, pushed_.timersMs);
    add("usageResetAtMs", usage.resetAtMs, pushed_.resetAtMs);
    if (!changed) return;
    std::string text;
    try {
        text = json::encodeCompact(payload);
    } catch (const json::EncodingError&) {
        return;
    }
    pushScript(text, "window.__mgApplyNativeUsage(", nullptr, true);
    // Recorded after the encoding has succeeded; had it failed, the same counters would still
    // count as changed in the next round.
    for (const auto& [id, ms] : usage.timersMs) pushed_.timersMs[id] = ms;
    for (const auto& [id, ms] : usage.resetAtMs) pushed_.resetAtMs[id] = ms;
}

// Tells the page when saving starts to fail and when it works again. After a failure was sent, a
// cleared problem yields {"failing":false} once; later rounds produce the same text, and
// pushScript skips it.
void TolvaneWebViewCoordinator::pushSavingState() {
    if (!webView_ || !store_ || !pageVisible_) return;
    const std::optional<std::string> problem = store_->savingProblem();
    // A page that was never told of a failure needs no word that all is well.
    if (!problem && !pushed_.saving) return;
    json::OrderedJson state = {{"failing", problem.has_value()}};
    if (problem) state["error"] = text::sanitizedUtf8(*problem);
    std::string text;
    try {
        text = json::encodeCompact(state);
    } catch (const json::EncodingError&) {
        return;
    }
    pushScript(text, "window.__mgSavingState && window.__mgSavingState(", &pushed_.saving, false);
}

// Common end of the pushes: builds the call and runs it. Callers must have checked webView_.
// `last`, if given, suppresses a text equal to the previous one; `busy`, if given, holds back a
// push while an earlier one is unanswered. `force` overrides both.
void TolvaneWebViewCoordinator::pushScript(const std::string& text, const char* prefix,
                                           std::optional<std::string>* last, bool force, bool InFlight::*busy) {
    if (busy && inFlight_.*busy && !force) return;
    if (last) {
        if (!force && *last == text) return;
        *last = text;
    }
    std::function<void(std::optional<bool>)> done;
    if (busy) {
        // Set before the script is started, so that a completion clearing the flag cannot be
        // overwritten afterwards. The completion clears it whatever the result, since a failed
        // call must not block the next push.
        inFlight_.*busy = true;
        std::weak_ptr<TolvaneWebViewCoordinator*> weak = self_;
        done = [weak, busy](std::optional<bool>) {
            if (auto self = weak.lock()) (*self)->inFlight_.*busy = false;
        };
    }
    webView_->evaluateScript(prefix + text + ");", std::move(done));
}

// The busy test comes before the provider is asked, so no text is taken from it just to be thrown
// away. The result says whether there was a text to show; it is true even when pushScript then
// skipped that text as unchanged.
bool TolvaneWebViewCoordinator::pushText(const TolvaneWebPanelProviders::Text& provider, const char* prefix,
                                         std::optional<std::string>* last, bool force, bool InFlight::*busy) {
    if (!webView_ || !provider) return false;
    // A state waits while the page runs its last push: the newest goes next.
    if (busy && inFlight_.*busy && !force) return false;
    std::optional<std::string> text = provider();
    if (!text || text->empty()) return false;
    pushScript(*text, prefix, last, force, busy);
    return true;
}

void TolvaneWebViewCoordinator::pushRuleLog() {
    if (!webView_ || !providers_.ruleLogJSON) return;
    // The direct way is taken just when no lines are held back. Otherwise new lines would reach
    // the page ahead of older ones, so they are appended to the held lines and all go together.
    if (pageVisible_ && heldRuleLog_.empty()) {
        pushText(providers_.ruleLogJSON, "window.__mgApplyNativeRuleLog(");
        return;
    }
    // Drained all the same, so that the loop keeps no more than it would;
    // the page gets the newest lines once it shows.
    if (std::optional<std::string> text = providers_.ruleLogJSON(); text && !text->empty()) {
        std::optional<json::OrderedJson> lines = json::parseOrdered(*text);
        if (lines && lines->is_array()) {
            for (json::OrderedJson& line : *lines) heldRuleLog_.push_back(std::move(line));
        }
        // Drops the oldest lines from the front: with two lines more than the limit, the first two
        // go. This bounds the memory used while the page stays hidden.
        if (heldRuleLog_.size() > heldRuleLogLimit) {
            heldRuleLog_.erase(heldRuleLog_.begin(),
                               heldRuleLog_.begin() + static_cast<std::ptrdiff_t>(heldRuleLog_.size() - heldRuleLogLimit));
        }
    }
    if (pageVisible_) pushHeldRuleLog();
}

// Sends the held lines as one array in the order they came. They are moved out, so the list is
// cleared straight away and no emptied element can be sent later.
void TolvaneWebViewCoordinator::pushHeldRuleLog() {
    if (heldRuleLog_.empty()) return;
    json::OrderedJson lines = json::OrderedJson::array();
    for (json::OrderedJson& line : heldRuleLog_) lines.push_back(std::move(line));
    heldRuleLog_.clear();
    std::optional<std::string> text = json::encodeCompactOrNone(lines);
    if (text) pushScript(*text, "window.__mgApplyNativeRuleLog(", nullptr, true);
}

// Does not test pageVisible_, so panel events reach a hidden page as well.
void TolvaneWebViewCoordinator::pushSystemPanelEvents() {
    pushText(providers_.systemPanelEventsJSON, "window.__mgSystemPanelEvent(");
}

void TolvaneWebViewCoordinator::pushPermissionState() {
    if (!pageVisible_) return;
    // While the prompt is pending the state goes every time: the prompt
    // needs it, and a state sent before the page could take it is lost.
    if (!pushText(providers_.permissionStateJSON, "window.__mgPermissionState && window.__mgPermissionState(",
                  &pushed_.permission, promptPermissionOnOpenPending_)) {
        return;
    }
    // From here on the prompt is still owed to the page. Once it has been shown, rounds send just
    // the permission state, and that only when it changed.
    if (!promptPermissionOnOpenPending_) return;
    std::weak_ptr<TolvaneWebViewCoordinator*> weak = self_;
    // The script reports whether the page had its prompt function. A false result, or none after
    // an error, leaves the prompt pending and the next round tries again, so a page that is still
    // loading does not miss it.
    webView_->evaluateScript(
        "(function(){ if (window.__mgPromptPermissionOnOpen) { window.__mgPromptPermissionOnOpen(); return true; } "
        "return false; })();",
        [weak](std::optional<bool> result) {
            auto self = weak.lock();
            if (self && result == true) (*self)->promptPermissionOnOpenPending_ = false;
        });
}

// The form without an argument lets refreshRound call this push through the same kind of member
// pointer as the others; it never forces.
void TolvaneWebViewCoordinator::pushConnectionState() { pushConnectionState(false); }

// Two states go out together, each compared with its own last text. Just the connection state
// waits for its previous call to be answered.
void TolvaneWebViewCoordinator::pushConnectionState(bool force) {
    if (!pageVisible_ && !force) return;
    pushText(providers_.connectionStatusJSON, "window.__mgConnectionState && window.__mgConnectionState(",
             &pushed_.connection, force, &InFlight::connection);
    // The switch that starts the server decides the login item too.
    pushText(providers_.loginItemJSON, "window.__mgLoginItemState && window.__mgLoginItemState(", &pushed_.loginItem,
             force);
}

void TolvaneWebViewCoordinator::pushClusters() { pushClusters(false); }

void TolvaneWebViewCoordinator::pushClusters(bool force) {
    if (!pageVisible_ && !force) return;
    // A call with the document alone as its argument: the engine reads such a
    // script as JSON (up to a few MiB at the hub's bounds) rather than
    // compiling it, several times faster and with far less memory. Before
    // the page has loaded the call fails and the page gets the list again
    // once loaded. Each list the page parses stays in its heap until a
    // collection, so a change sends only the clusters that changed.
    if (!webView_ || !providers_.clustersJSON || (inFlight_.clusters && !force)) return;
    std::optional<std::string> text = providers_.clustersJSON();
    // Comparing the whole text first spares an unchanged list the splitting and the comparison of
    // its clusters.
    if (!text || text->empty() || (!force && pushed_.clusters == *text)) return;
    pushClusterChanges(*text, force);
}

// Stores the texts by id along with the list, because the next delta is worked out against them.
// The two must describe the same list, or the page would be told of wrong changes.
void TolvaneWebViewCoordinator::pushClusterList(const std::string& list, bool force,
                                                std::map<std::string, std::string> texts) {
    pushed_.clusterTexts = std::move(texts);
    pushScript(list, "window.__mgClustersState(", &pushed_.clusters, force, &InFlight::clusters);
}

void TolvaneWebViewCoordinator::pushClusterChanges(const std::string& list, bool force) {
    // Each cluster's text by id, in the list's order; the whole list goes
    // unless every cluster is an object with an id of its own.
    std::map<std::string, std::string> texts;
    std::optional<std::vector<std::pair<std::string, std::string>>> split = clusterTexts(list);
    const bool listed = split.has_value();
    std::vector<std::pair<std::string, std::string>> clusters;
    if (split) clusters = std::move(*split);
    for (const auto& [id, text] : clusters) {
        // Two clusters with the same id cannot be told apart in a delta, so the list goes whole.
        // No texts are kept for it, so in the next list every cluster counts as new.
        if (!texts.emplace(id, text).second) {
            texts.clear();
            clusters.clear();
            return pushClusterList(list, force, std::move(texts));
        }
    }
    // Points into `clusters`, which must therefore stay untouched until the delta has been built.
    std::vector<const std::string*> changed;
    for (const auto& [id, text] : clusters) {
        auto had = pushed_.clusterTexts.find(id);
        if (had == pushed_.clusterTexts.end() || had->second != text) changed.push_back(&text);
    }
    // A page with no list of ours, or a list mostly new, gets the whole list.
    const bool whole = force || !listed || !pushed_.clusters || changed.size() * 2 > clusters.size();
    // Whole once more than half of the clusters changed: 3 of 5 gives 6 > 5 and sends the list, 2
    // of 5 gives 4 and sends a delta. An emptied list gives 0 > 0, so it goes as a delta that
    // removes everything.
    if (whole) return pushClusterList(list, force, std::move(texts));
    // Suppose a, b and c were sent, and the list is now c and a, with a changed. The delta then
    // has the text of a under "changed", "b" under "removed" and "c","a" under "order". Cluster
    // texts are already JSON and are inserted as they are, while ids are written as string
    // literals. A pure reordering sends an empty "changed" and the new order.
    std::string delta = "{\"changed\":[";
    for (size_t i = 0; i < changed.size(); ++i) delta += (i ? "," : "") + *changed[i];
    delta += "],\"removed\":[";
    bool first = true;
    for (const auto& [id, text] : pushed_.clusterTexts) {
        if (texts.count(id)) continue;
        if (!first) delta += ',';
        first = false;
        json::appendStringLiteral(delta, id);
    }
    delta += "],\"order\":[";
    for (size_t i = 0; i < clusters.size(); ++i) {
        if (i) delta += ',';
        json::appendStringLiteral(delta, clusters[i].first);
    }
    delta += "]}";
    // Recorded before the page has answered, as the base for the next comparison; the completion
    // below takes it back if the change was not applied.
    pushed_.clusters = list;
    pushed_.clusterTexts = std::move(texts);
    // The page answers true once it applied the change; else (no such
    // function yet, an error) it is sent the whole list next.
    inFlight_.clusters = true;
    std::weak_ptr<TolvaneWebViewCoordinator*> weak = self_;
    webView_->evaluateScript("window.__mgClustersChanged(" + delta + ");", [weak](std::optional<bool> applied) {
        auto self = weak.lock();
        if (!self) return;
        (*self)->inFlight_.clusters = false;
        // Without this reset the next round would find the list equal to the one recorded and send
        // nothing. With pushed_.clusters empty the whole list goes again, even if it has not
        // changed since.
        if (applied != true) {
            (*self)->pushed_.clusters.reset();
            (*self)->pushed_.clusterTexts.clear();
        }
    });
}

// Like the panel events, a rejection is sent even while the page is hidden.
void TolvaneWebViewCoordinator::pushGroupRejection() {
    pushText(providers_.groupRejectionJSON, "window.__mgGroupRejected && window.__mgGroupRejected(");
}

void TolvaneWebViewCoordinator::pushInventoryChanges() {
    // The change stays to be taken until the page shows.
    if (!pageVisible_) return;
    pushText(providers_.appInventoryChangesJSON, "window.__mgApplyInventory && window.__mgApplyInventory(");
}

}  // namespace hushwall
