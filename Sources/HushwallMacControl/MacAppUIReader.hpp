#pragma once
// Reads what a running application shows: the titles of its windows, the
// title of its focused window and the document or address that window
// presents.
//
// Windows and titles come from the workspace (X11 window names). The
// focused window is the application's active window, else its topmost
// window that is not minimized; window titles are listed topmost first.
// The document comes from a document source (the accessibility bus), asked
// for the focused window only.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Workspace.hpp"

namespace hushwall {

struct AppUISnapshot {
    std::string bundleIdentifier;
    std::optional<std::string> focusedWindowTitle;
    std::vector<std::string> windowTitles;
    std::optional<std::string> focusedURL;

    friend bool operator==(const AppUISnapshot&, const AppUISnapshot&) = default;
};

class MacAppUIReaderError : public std::exception {
public:
    enum class Kind { accessibilityNotTrusted, appNotRunning };
    explicit MacAppUIReaderError(Kind kind) : kind(kind) {}
    Kind kind;
    const char* what() const noexcept override;
    friend bool operator==(const MacAppUIReaderError& a, const MacAppUIReaderError& b) { return a.kind == b.kind; }
};

struct MacAppUIReader {
    MacAppUIReader() = delete;

    using TrustCheck = std::function<bool()>;
    // The document or address a window of the application presents: the
    // window's own, else that of its first direct child that has one.
    using DocumentSource = std::function<std::optional<std::string>(const RunningApplication&, const WorkspaceWindow&)>;

    // Whether windows of other applications can be read (MacPermissionState;
    // main thread).
    static bool isAccessibilityTrusted();

    // Throws MacAppUIReaderError: accessibilityNotTrusted (checked first),
    // then appNotRunning. The first running instance is read.
    static AppUISnapshot snapshot(const std::string& bundleIdentifier);
    static AppUISnapshot snapshot(const std::string& bundleIdentifier, Workspace& workspace, const TrustCheck& isTrusted,
                                  const DocumentSource& documentSource);

    // The focused window among an application's windows (stacking order,
    // bottom first): the active one, else the topmost not minimized.
    static std::optional<WorkspaceWindow> focusedWindow(const std::vector<WorkspaceWindow>& windows);
};

}  // namespace hushwall
