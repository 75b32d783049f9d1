/*
 * Gathers an application's window titles, focused title and document into one snapshot. The
 * one-argument snapshot() hands the shared workspace, the real trust check and the accessibility
 * reader to the four-argument one, which does the work and accepts substitutes for all three.
 * Trust is checked before the workspace is asked about the application, and the document source
 * comes last, once a focused window is known.
 */
#include "HushwallMacControl/MacAppUIReader.hpp"

#include "HushwallMacControl/AccessibleDocumentReader.hpp"
#include "HushwallMacControl/MacPermissionState.hpp"

namespace hushwall {

const char* MacAppUIReaderError::what() const noexcept {
    switch (kind) {
        case Kind::accessibilityNotTrusted: return "accessibilityNotTrusted";
        case Kind::appNotRunning: return "appNotRunning";
    }
    return "MacAppUIReaderError";
}

bool MacAppUIReader::isAccessibilityTrusted() { return MacPermissionState::current(false).accessibilityTrusted; }

AppUISnapshot MacAppUIReader::snapshot(const std::string& bundleIdentifier) {
    auto workspace = Workspace::shared();
    return snapshot(bundleIdentifier, *workspace, &MacAppUIReader::isAccessibilityTrusted,
                    [](const RunningApplication& app, const WorkspaceWindow& window) {
                        return AccessibleDocumentReader::documentURL(app, window);
                    });
}

std::optional<WorkspaceWindow> MacAppUIReader::focusedWindow(const std::vector<WorkspaceWindow>& windows) {
    for (const WorkspaceWindow& window : windows) {
        if (window.isActive) return window;
    }
    // The backward walk meets the topmost window first. With A at the bottom, then B, then a
    // minimized C, and none active, B is chosen; if all are minimized there is no focused window.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (!it->isMinimized) return *it;
    }
    return std::nullopt;
}

AppUISnapshot MacAppUIReader::snapshot(const std::string& bundleIdentifier, Workspace& workspace,
                                       const TrustCheck& isTrusted, const DocumentSource& documentSource) {
    // An empty check counts as not trusted; calling it would throw std::bad_function_call instead.
    if (!isTrusted || !isTrusted()) throw MacAppUIReaderError(MacAppUIReaderError::Kind::accessibilityNotTrusted);
    std::vector<RunningApplication> running = workspace.runningApplications(bundleIdentifier);
    if (running.empty()) throw MacAppUIReaderError(MacAppUIReaderError::Kind::appNotRunning);
    const RunningApplication& app = running.front();

    AppUISnapshot snapshot;
    snapshot.bundleIdentifier = bundleIdentifier;
    std::vector<WorkspaceWindow> windows = workspace.windows(app);
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) snapshot.windowTitles.push_back(it->title);
    if (auto focused = focusedWindow(windows)) {
        snapshot.focusedWindowTitle = focused->title;
        if (documentSource) snapshot.focusedURL = documentSource(app, *focused);
    }
    return snapshot;
}

}  // namespace hushwall
