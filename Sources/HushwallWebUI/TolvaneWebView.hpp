#pragma once
// The WebKitGTK view that shows the settings page.
//
// Before any page script runs, three document-start scripts of the main
// frame give the page what it needs:
//   1. storeHandoverScript(): holds calls of window.__mgApplyNativeStore
//      until the page assigns its own function to that property
//      (`window.__mgApplyNativeStore = fn`), then hands the held documents
//      over to it, in order;
//   2. the store script "window.__mgApplyNativeStore(<document text>);";
//   3. the bootstrap script with the translations and manuals.
// While its window cannot be seen (minimized, unmapped, covered whole) the
// page counts as hidden and the coordinator holds its pushes. The page is
// served from "mgasset://app/popup.html". Navigation stays
// within "mgasset:" (links elsewhere open in the default browser), new
// windows are refused, and "mgBridge" messages count only while the view
// shows an "mgasset:" page.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HushwallWebUI/PageDialogs.hpp"
#include "HushwallWebUI/TolvaneWebPanel.hpp"
#include "HushwallWebUI/TolvaneWebViewCoordinator.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace hushwall {

class MainLoop;
class WebAssetSchemeHandler;

class TolvaneWebView final : public PageScriptRunner {
public:
    using Coordinator = TolvaneWebViewCoordinator;

    struct Options {
        // The assets directory; none: WebAssetsLocator's; an empty path: none
        // (the error page).
        std::optional<std::filesystem::path> assetsDirectory;
        // How links outside "mgasset:" are opened; none: the default browser.
        std::function<void(const std::string& uri)> openExternal;
        // The page's dialogs; none: GTK modal dialogs.
        std::shared_ptr<PageDialogs> dialogs;
    };

    static constexpr const char* missingAssetsTitle = "Web assets missing";
    static constexpr const char* missingAssetsText = "Could not locate WebAssets/popup.html in the bundle.";

    TolvaneWebView(const TolvaneWebPanel& panel, MainLoop& loop) : TolvaneWebView(panel, loop, Options{}) {}
    TolvaneWebView(const TolvaneWebPanel& panel, MainLoop& loop, Options options);
    ~TolvaneWebView() override;
    TolvaneWebView(const TolvaneWebView&) = delete;
    TolvaneWebView& operator=(const TolvaneWebView&) = delete;

    // The widget to put in a window (the web view; it expands to fill).
    GtkWidget* widget() const;
    WebKitWebView* webView() const { return view_; }
    Coordinator& coordinator() { return *coordinator_; }
    // The handler serving "mgasset:", none when the assets are missing.
    const std::shared_ptr<WebAssetSchemeHandler>& schemeHandler() const { return schemeHandler_; }

    void evaluateScript(const std::string& script, std::function<void(std::optional<bool>)> completion) override;

    // The text as one JSON string value: a valid script string literal.
    static std::string javaScriptStringLiteral(std::string_view text);
    static const char* storeHandoverScript();
    static std::string storeScript(const std::string& documentText);
    // The translations and manuals of the assets directory as two lines of
    // script; none when there are neither.
    static std::optional<std::string> nativeAssetBootstrapScript(const std::optional<std::filesystem::path>& assets);
    // "*.json" files holding an object, by base name; none when there are none.
    static std::optional<std::map<std::string, json::OrderedJson>> jsonObjects(const std::filesystem::path& dir);
    // "*.md" files that are UTF-8 text, by base name; none when there are none.
    static std::optional<std::map<std::string, std::string>> textFiles(const std::filesystem::path& dir);
    // The inline page shown when the assets are missing.
    static std::string missingAssetsPage();
    // Whether the view may load this URI itself ("mgasset:" only).
    static bool allowsNavigation(std::string_view uri);

    struct Signals;

private:
    void build(const TolvaneWebPanel& panel);
    void openExternal(const std::string& uri);
    // Tells the coordinator whether the page can be seen.
    void updateVisibility();
    // Covered whole or off the screen: the view is unmapped (and mapped again).
    void outOfSightChanged();

    Options options_;
    std::unique_ptr<Coordinator> coordinator_;
    std::shared_ptr<WebAssetSchemeHandler> schemeHandler_;
    WebKitWebView* view_ = nullptr;
    bool showingErrorPage_ = false;
    bool iconified_ = false;
    bool covered_ = false;
    bool unmappedByServer_ = false;  // the window manager took the window off the screen (another workspace)
};

}  // namespace hushwall
