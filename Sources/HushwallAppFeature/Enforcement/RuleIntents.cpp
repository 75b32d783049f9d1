/*
 * Carries out what a rule's answer asks for and remembers which applications rules have blocked.
 * Application intents act at once, while a file request is posted to the main loop and its reply
 * comes back through `reply_`. The blocked set links the two halves of the class: `process` edits
 * it, and `terminateBlockedApplications` reads it on a tick, so a blocked application that was
 * started again is asked to quit again. Browsers and this process are passed over on both paths.
 */
#include "HushwallAppFeature/Enforcement/RuleIntents.hpp"

#include <unistd.h>

#include <algorithm>

#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

bool usable(const std::optional<std::string>& text) { return text && !text->empty(); }

// This process may be listed by its main pid or as one of the application's further processes, so
// both are compared; otherwise a rule could make the application quit itself.
bool isThisProcess(const RunningApplication& app) {
    const pid_t self = getpid();
    if (app.processIdentifier == self) return true;
    return std::any_of(app.processes.begin(), app.processes.end(),
                       [self](const ProcessHandle& p) { return p.pid == self; });
}

}  // namespace

RuleIntents::RuleIntents(Workspace& workspace, MainLoop& loop, RuleLog& log, RuleEventStream& events,
                         std::optional<std::filesystem::path> localFilesDirectory, LocalFileReply reply)
    : workspace_(workspace),
      loop_(loop),
      log_(log),
      events_(events),
      localFilesDirectory_(std::move(localFilesDirectory)),
      reply_(std::move(reply)),
      alive_(std::make_shared<RuleIntents*>(this)) {}

void RuleIntents::process(const std::vector<WindowIntent>& intents, const std::optional<std::string>& frontmost) {
    for (const WindowIntent& intent : intents) {
        if (intent.kind == "localFile") {
            processLocalFileIntent(intent);
            continue;
        }
        const bool targetOk = usable(intent.target) && !MacProcessTerminator::isBrowserBundleIdentifier(intent.target);
        // A browser as target counts as no usable target, so the close falls to the application in
        // front, unless that is a browser too.
        if (intent.action == "close") {
            if (targetOk) {
                terminateApplication(*intent.target);
            } else if (frontmost && !MacProcessTerminator::isBrowserBundleIdentifier(frontmost)) {
                terminateApplication(*frontmost);
            }
        } else if (intent.action == "blockApp") {
            if (!targetOk) continue;
            blockedAppBundleIDs_.insert(*intent.target);
            terminateApplication(*intent.target);
            log_.append("log", RuleLog::kSystemGroup, "App blocked: " + *intent.target);
        } else if (intent.action == "unblockApp") {
            if (!usable(intent.target)) continue;
            blockedAppBundleIDs_.erase(*intent.target);
            log_.append("log", RuleLog::kSystemGroup, "App unblocked: " + *intent.target);
        } else if (intent.action == "openApp") {
            if (!targetOk) continue;
            if (!workspace_.urlForApplication(*intent.target)) continue;
            workspace_.openApplication(*intent.target);
            log_.append("log", RuleLog::kSystemGroup, "App opened: " + *intent.target);
        }
    }
}

void RuleIntents::processLocalFileIntent(const WindowIntent& intent) {
    if (!usable(intent.groupId) || !usable(intent.requestId)) return;
    // The shared pointer dies with this object, so a failed lock in the task means there is nobody
    // left to reply through.
    std::weak_ptr<RuleIntents*> weak = alive_;
    // The broker is taken now so that a request still runs if the loop goes
    // away before the task; only its reply is then dropped.
    loop_.post([weak, broker = localFileBroker(), action = intent.action, path = intent.path.value_or(""),
                         text = intent.text, requestID = *intent.requestId, groupID = *intent.groupId] {
        if (!broker) return;
        LocalFileBroker::Reply reply = broker->handle(action, path, text, requestID);
        if (auto self = weak.lock()) (*self)->reply_(groupID, reply);
    });
}

// Made on the first file request and kept. When no base directory is found nothing is stored, so a
// later request looks again.
std::shared_ptr<LocalFileBroker> RuleIntents::localFileBroker() {
    if (!localFileBroker_) {
        auto base = localFilesDirectory_ ? localFilesDirectory_ : LocalFileBroker::defaultBaseURL();
        if (!base) return nullptr;
        localFileBroker_ = std::make_shared<LocalFileBroker>(*base);
    }
    return localFileBroker_;
}

void RuleIntents::terminateBlockedApplications(const FrontmostApplication& frontmost) {
    const std::optional<std::string>& front = frontmost.identifier();
    if (front && frontmost.isIn(blockedAppBundleIDs_, *front)) {
        terminateApplication(*front);
        log_.append("log", RuleLog::kSystemGroup, "Killed blocked app: " + *front);
    }
    // With nothing blocked, the tick's listing isn't fetched at all.
    if (!blockedAppBundleIDs_.empty()) terminateBlockedApplicationsBehind(front);
}

void RuleIntents::terminateApplication(const std::string& bundleIdentifier) {
    if (MacProcessTerminator::isBrowserBundleIdentifier(bundleIdentifier)) return;
    for (const RunningApplication& app : workspace_.runningApplications(bundleIdentifier)) {
        if (isThisProcess(app)) continue;
        workspace_.terminate(app);
    }
}

// Skips the frontmost identifier, which the caller has already dealt with, so it isn't asked to
// quit twice in one tick.
void RuleIntents::terminateBlockedApplicationsBehind(const std::optional<std::string>& frontmost) {
    std::set<std::string> blocked;
    // Both sides are normalized to NFC, since an accented letter can be one code point or a letter
    // plus a combining mark, and plain string comparison would take these for different
    // identifiers.
    for (const std::string& id : blockedAppBundleIDs_) blocked.insert(text::nfc(id));
    const std::optional<std::string> front =
        frontmost ? std::optional<std::string>(text::nfc(*frontmost)) : std::nullopt;
    for (const RunningApplication& app : events_.tickListing()->applications) {
        if (!app.bundleIdentifier || app.isBrowser || isThisProcess(app)) continue;
        const std::string id = text::nfc(*app.bundleIdentifier);
        if (id == front || MacProcessTerminator::isBrowserBundleIdentifier(id)) continue;
        bool isBlocked = blocked.count(id) > 0;
        // An application also matches through its other identifiers: one listed as A and also as B
        // is asked to quit when only B is blocked.
        for (const std::string& also : app.alsoIdentifiers) isBlocked = isBlocked || blocked.count(text::nfc(also));
        if (!isBlocked) continue;
        workspace_.terminate(app);
    }
}

}  // namespace hushwall
