/*
 * Matches running applications against a policy and hides, ends or suspends the ones it selects,
 * leaving browsers out. The enforce overloads funnel into the one that takes a list: it turns the
 * list into snapshots, matches each and acts through the workspace by the matched target's mode.
 * plan makes the same kind of choice from ready snapshots without touching a process. Both return
 * one TerminationAction for each application selected with a mode that acts on running ones.
 */
#include "HushwallMacControl/MacProcessTerminator.hpp"

#include <csignal>

#include "Platform/Desktop/BrowserEntries.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

// Matches whole dot-separated parts: for the member "com.google.Chrome",
// "com.google.Chrome.helper" passes and "com.google.Chromebook" does not. The size test comes
// first, so the index after the prefix stays inside the string.
bool memberOrExtension(const std::string& id, const std::string& member) {
    if (id == member) return true;
    return id.size() > member.size() && id.compare(0, member.size(), member) == 0 && id[member.size()] == '.';
}

}  // namespace

const std::vector<std::string>& MacProcessTerminator::browserBundleIdentifierList() {
    static const std::vector<std::string> list = {
        "com.apple.Safari",
        "com.apple.SafariTechnologyPreview",
        "com.google.Chrome",
        "com.google.Chrome.beta",
        "com.google.Chrome.canary",
        "com.google.Chrome.dev",
        "com.microsoft.edgemac",
        "com.brave.Browser",
        "com.operasoftware.Opera",
        "com.vivaldi.Vivaldi",
        "company.thebrowser.Browser",
        "org.mozilla.firefox",
        "org.mozilla.firefoxdeveloperedition",
    };
    return list;
}

// Holds the exact identifiers only. A lookup here misses extensions such as
// "com.google.Chrome.helper", which isBrowserBundleIdentifier accepts.
const std::set<std::string>& MacProcessTerminator::browserBundleIdentifiers() {
    static const std::set<std::string> set(browserBundleIdentifierList().begin(), browserBundleIdentifierList().end());
    return set;
}

const std::vector<std::string>& MacProcessTerminator::linuxBrowserBundleIdentifiers() {
    return BrowserEntries::identifiers();
}

bool MacProcessTerminator::isBrowserBundleIdentifier(const std::optional<std::string>& bundleIdentifier) {
    // An application without an identifier is not taken for a browser here; enforce and terminate
    // also look at its isBrowser flag.
    if (!bundleIdentifier || bundleIdentifier->empty()) return false;
    const std::string id = text::nfc(*bundleIdentifier);
    for (const auto& member : browserBundleIdentifierList()) {
        if (memberOrExtension(id, member)) return true;
    }
    return BrowserEntries::isBrowserIdentifier(id);
}

std::vector<std::pair<RunningApplication, RunningProcessSnapshot>> MacProcessTerminator::snapshotRunningApplications() {
    return snapshotRunningApplications(*Workspace::shared());
}

namespace {

std::vector<std::pair<RunningApplication, RunningProcessSnapshot>> snapshotsOf(std::vector<RunningApplication> running) {
    std::vector<std::pair<RunningApplication, RunningProcessSnapshot>> out;
    for (auto& app : running) {
        // Drops entries without a real process id. To kill(), 0 and negative numbers mean process
        // groups, so such an entry must not get as far as a signal.
        if (app.processIdentifier < 1) continue;
        RunningProcessSnapshot snapshot;
        snapshot.processIdentifier = app.processIdentifier;
        snapshot.bundleIdentifier = app.bundleIdentifier;
        // The bundle path wins whenever it is present. An empty one does not fall back to the
        // executable path; the snapshot then has no path.
        const std::optional<std::string>& location = app.bundlePath ? app.bundlePath : app.executablePath;
        if (location && !location->empty()) snapshot.executablePath = standardizedPath(*location);
        // The application is moved only now, after its fields have been copied into the snapshot.
        out.emplace_back(std::move(app), std::move(snapshot));
    }
    return out;
}

}  // namespace

std::vector<std::pair<RunningApplication, RunningProcessSnapshot>> MacProcessTerminator::snapshotRunningApplications(
    Workspace& workspace) {
    return snapshotsOf(workspace.runningApplications());
}

std::vector<TerminationAction> MacProcessTerminator::enforce(const GuardPolicy& policy) {
    return enforce(policy, *Workspace::shared());
}

std::vector<TerminationAction> MacProcessTerminator::enforce(const GuardPolicy& policy, Workspace& workspace,
                                                             const SignatureReader& readSignature) {
    return enforce(policy, workspace, workspace.runningApplications(), readSignature);
}

std::vector<TerminationAction> MacProcessTerminator::enforce(const GuardPolicy& policy, Workspace& workspace,
                                                             std::vector<RunningApplication> running,
                                                             const SignatureReader& readSignature) {
    using RunningAction = MacEnforcementMode::RunningAction;
    const bool usesSigning = policy.usesCodeSigningMatch();
    std::vector<TerminationAction> actions;
    for (auto& [app, snapshot] : snapshotsOf(std::move(running))) {
        // Either sign of a browser is enough, and the test comes before any matching, so a policy
        // that names a browser has no effect on it.
        if (app.isBrowser || isBrowserBundleIdentifier(snapshot.bundleIdentifier)) continue;
        std::optional<std::string> team = snapshot.teamIdentifier;
        std::optional<std::string> signing = snapshot.signingIdentifier;
        // A signature is read only when it can change the result: the policy uses signing, a path
        // is known, and identifier and path alone do not match already. An application matched by
        // its bundle identifier therefore costs no read.
        if (usesSigning && snapshot.executablePath &&
            !policy.match(snapshot.bundleIdentifier, std::nullopt, std::nullopt, snapshot.executablePath)) {
            // An empty reader means the real lookup. When no signature is found, team and signing
            // stay absent and the match below runs without them.
            auto info = readSignature ? readSignature(*snapshot.executablePath)
                                      : MacCodeSigning::info(*snapshot.executablePath);
            if (info) {
                team = info->teamIdentifier;
                signing = info->signingIdentifier;
            }
        }
        const GuardTarget* target = policy.match(snapshot.bundleIdentifier, team, signing, snapshot.executablePath);
        // The entry of its own program, when it was listed under another.
        if (!target && !policy.isProtected(snapshot.bundleIdentifier)) {
            // Tried only when the main identifier found no target and is not protected, so a
            // protected application cannot be selected through another of its names. A browser
            // name among them is skipped, the rest are still tried, and the first match wins.
            for (const std::string& also : app.alsoIdentifiers) {
                if (isBrowserBundleIdentifier(also)) continue;
                if ((target = policy.match(also, std::nullopt, std::nullopt, std::nullopt))) break;
            }
        }
        if (!target) continue;
        RunningAction action = RunningAction::none;
        switch (target->enforcementMode.value()) {
            case MacEnforcementMode::shieldOnly:
            case MacEnforcementMode::preventLaunch:
                // Continues the loop over applications, not just the switch, so no action is
                // recorded for these modes.
                continue;
            case MacEnforcementMode::hideApplication:
                workspace.hide(app);
                action = RunningAction::hide;
                break;
            case MacEnforcementMode::switchAway:
                workspace.hide(app);
                // Looked up after the hide above, so it is whatever application is in front at
                // that moment.
                if (auto front = workspace.frontmostApplication()) workspace.hide(*front);
                action = RunningAction::switchAway;
                break;
            case MacEnforcementMode::terminateApplication:
                workspace.terminate(app);
                action = RunningAction::gracefulTerminate;
                break;
            case MacEnforcementMode::forceTerminate:
                // Where the force-terminate is the same SIGKILL, one is sent.
                if (!workspace.sendSignal(app, SIGKILL) && !workspace.forceTerminateIsSigkill()) {
                    // The fallback runs only if the direct SIGKILL was not delivered and the
                    // workspace ends programs by some other means; repeating the same signal would
                    // gain nothing.
                    workspace.forceTerminate(app);
                }
                action = RunningAction::forceKill;
                break;
            case MacEnforcementMode::suspend:
                // SIGSTOP cannot be caught or ignored, so the process stays stopped until it
                // receives SIGCONT.
                workspace.sendSignal(app, SIGSTOP);
                action = RunningAction::suspend;
                break;
        }
        // Entries keep the order of the list passed in, and each names the kind of action chosen
        // by the mode, not the outcome of the workspace call.
        actions.push_back(TerminationAction{app.processIdentifier, app.bundleIdentifier, action});
    }
    return actions;
}

std::vector<TerminationAction> MacProcessTerminator::plan(const GuardPolicy& policy,
                                                          const std::vector<RunningProcessSnapshot>& running) {
    std::vector<TerminationAction> actions;
    for (const auto& snapshot : running) {
        if (isBrowserBundleIdentifier(snapshot.bundleIdentifier)) continue;
        // Matches once, on what the snapshot holds. No signature is read and no further
        // identifiers are tried, so team and signing ids count only if the caller has filled them
        // in.
        const GuardTarget* target = policy.match(snapshot.bundleIdentifier, snapshot.teamIdentifier,
                                                 snapshot.signingIdentifier, snapshot.executablePath);
        if (!target) continue;
        const auto action = target->enforcementMode.runningAction();
        // Skips shieldOnly and preventLaunch, the two modes that enforce passes over as well.
        if (action == MacEnforcementMode::RunningAction::none) continue;
        actions.push_back(TerminationAction{snapshot.processIdentifier, snapshot.bundleIdentifier, action});
    }
    return actions;
}

void MacProcessTerminator::terminate(const std::string& bundleIdentifier) {
    terminate(bundleIdentifier, *Workspace::shared());
}

void MacProcessTerminator::terminate(const std::string& bundleIdentifier, Workspace& workspace) {
    // The identifier is tested before anything is listed; the flag is then tested for each
    // instance, which covers a browser whose identifier is not a known one.
    if (isBrowserBundleIdentifier(bundleIdentifier)) return;
    for (const auto& app : workspace.runningApplications(bundleIdentifier)) {
        if (!app.isBrowser) workspace.terminate(app);
    }
}

}  // namespace hushwall
