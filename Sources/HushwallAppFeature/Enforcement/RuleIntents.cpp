// The loop's intents: what rules ask of applications and local files.
#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"

#include <unistd.h>

#include <algorithm>

#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

constexpr const char* kSystemGroup = "system";

bool usable(const std::optional<std::string>& text) { return text && !text->empty(); }

bool isThisProcess(const RunningApplication& app) {
    const pid_t self = getpid();
    if (app.processIdentifier == self) return true;
    return std::any_of(app.processes.begin(), app.processes.end(),
                       [self](const ProcessHandle& p) { return p.pid == self; });
}

}  // namespace

// ---- intents ----

void MacEnforcementBridge::processWindowIntents(const std::vector<WindowIntent>& intents,
                                                const std::optional<std::string>& frontmost) {
    for (const WindowIntent& intent : intents) {
        if (intent.kind == "localFile") {
            processLocalFileIntent(intent);
            continue;
        }
        const bool targetOk = usable(intent.target) && !MacProcessTerminator::isBrowserBundleIdentifier(intent.target);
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
            appendLog("log", kSystemGroup, "App blocked: " + *intent.target);
        } else if (intent.action == "unblockApp") {
            if (!usable(intent.target)) continue;
            blockedAppBundleIDs_.erase(*intent.target);
            appendLog("log", kSystemGroup, "App unblocked: " + *intent.target);
        } else if (intent.action == "openApp") {
            if (!targetOk) continue;
            if (!env_.workspace->urlForApplication(*intent.target)) continue;
            env_.workspace->openApplication(*intent.target);
            appendLog("log", kSystemGroup, "App opened: " + *intent.target);
        }
    }
}

void MacEnforcementBridge::processLocalFileIntent(const WindowIntent& intent) {
    if (!usable(intent.groupId) || !usable(intent.requestId)) return;
    std::weak_ptr<MacEnforcementBridge*> weak = alive_;
    // The broker is taken now so that a request still runs if the bridge
    // goes away before the task; only its reply is then dropped.
    env_.mainLoop->post([weak, broker = localFileBroker(), action = intent.action, path = intent.path.value_or(""),
                         text = intent.text, requestID = *intent.requestId, groupID = *intent.groupId] {
        if (!broker) return;
        LocalFileBroker::Reply reply = broker->handle(action, path, text, requestID);
        if (auto self = weak.lock()) (*self)->fireLocalFileEvent(groupID, reply);
    });
}

std::shared_ptr<LocalFileBroker> MacEnforcementBridge::localFileBroker() {
    if (!localFileBroker_) {
        auto base = env_.localFilesDirectory ? env_.localFilesDirectory : LocalFileBroker::defaultBaseURL();
        if (!base) return nullptr;
        localFileBroker_ = std::make_shared<LocalFileBroker>(*base);
    }
    return localFileBroker_;
}

void MacEnforcementBridge::terminateApplication(const std::string& bundleIdentifier) {
    if (MacProcessTerminator::isBrowserBundleIdentifier(bundleIdentifier)) return;
    for (const RunningApplication& app : env_.workspace->runningApplications(bundleIdentifier)) {
        if (isThisProcess(app)) continue;
        env_.workspace->terminate(app);
    }
}

void MacEnforcementBridge::terminateBlockedApplicationsBehind(const std::optional<std::string>& frontmost) {
    std::set<std::string> blocked;
    for (const std::string& id : blockedAppBundleIDs_) blocked.insert(text::nfc(id));
    const std::optional<std::string> front =
        frontmost ? std::optional<std::string>(text::nfc(*frontmost)) : std::nullopt;
    for (const RunningApplication& app : tickListing()->applications) {
        if (!app.bundleIdentifier || app.isBrowser || isThisProcess(app)) continue;
        const std::string id = text::nfc(*app.bundleIdentifier);
        if (id == front || MacProcessTerminator::isBrowserBundleIdentifier(id)) continue;
        bool isBlocked = blocked.count(id) > 0;
        for (const std::string& also : app.alsoIdentifiers) isBlocked = isBlocked || blocked.count(text::nfc(also));
        if (!isBlocked) continue;
        env_.workspace->terminate(app);
    }
}

}  // namespace hushwall
