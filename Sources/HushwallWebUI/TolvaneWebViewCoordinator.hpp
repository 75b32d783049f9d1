#pragma once
// The web view's coordinator: routes the page's "mgBridge" messages to the
// store and the panel's actions, and pushes native state into the page once
// a second. A state (usage, permission, hub status, login item, clusters) goes to the
// page only when its text differs from the last one pushed to the same page;
// of the cluster list only the clusters that changed go, with the ids gone
// and the order, unless the page has no list yet or most of it changed;
// what a provider drains always goes. A state whose last push the page has
// not finished yet is not pushed again: the next round sends the newest
// one. While the page cannot be seen, nothing goes but the panel events and
// rejections (a user's answers); the rule log is drained and kept (its
// newest heldRuleLogLimit lines) until the page shows again, and then
// everything missed goes at once. It sees the web view only as something
// that evaluates scripts, so tests drive it without WebKit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HushwallWebUI/TolvaneWebPanel.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/MainLoop.hpp"

namespace hushwall {

class TolvaneWebStore;

// The web view as the coordinator uses it.
class PageScriptRunner {
public:
    virtual ~PageScriptRunner() = default;
    // Evaluates the script in the page's main frame. The completion, when
    // given, receives the result when it is a boolean, else none (also on a
    // script error).
    virtual void evaluateScript(const std::string& script, std::function<void(std::optional<bool>)> completion) = 0;
};

class TolvaneWebViewCoordinator {
public:
    static constexpr const char* handlerName = "mgBridge";
    static constexpr int64_t defaultPort = 8787;
    static constexpr double refreshInterval = 1.0;
    // Rule log lines kept while the page cannot be seen (as many as it shows).
    static constexpr size_t heldRuleLogLimit = 1000;

    TolvaneWebViewCoordinator(std::shared_ptr<TolvaneWebStore> store, TolvaneWebPanelActions actions,
                              TolvaneWebPanelProviders providers, MainLoop& loop);
    ~TolvaneWebViewCoordinator();
    TolvaneWebViewCoordinator(const TolvaneWebViewCoordinator&) = delete;
    TolvaneWebViewCoordinator& operator=(const TolvaneWebViewCoordinator&) = delete;

    // The web view, or null once it is gone (pushes then do nothing).
    void setWebView(PageScriptRunner* webView) {
        webView_ = webView;
        pageLoaded();
    }
    PageScriptRunner* webView() const { return webView_; }

    // One page message: the handler's name and the body as JSON. Malformed
    // messages and unknown kinds are dropped silently.
    void userContentController(const std::string& name, const json::Json& body);

    // The compact JSON text of the body's "message" (an object or array).
    static std::optional<std::string> messageJSON(const json::Json& body);
    // The port of "connection-server-start"; 8787 unless given as a number.
    static int64_t port(const json::Json* message);
    // The panel-event data: every entry but "groupId", as text.
    static std::map<std::string, std::string> panelEventData(const json::Json& message);

    // Creates the rules' local-files folder and shows it.
    void revealLocalFolder();
    std::filesystem::path localFolder() const;
    // How a folder is shown (the desktop's file manager by default).
    void setFolderRevealer(std::function<void(const std::filesystem::path&)> reveal) { revealFolder_ = std::move(reveal); }
    // Where "Application Support" is (the XDG data home by default).
    void setApplicationSupportDirectory(std::function<std::optional<std::filesystem::path>()> dir) {
        applicationSupport_ = std::move(dir);
    }

    // A new page is showing: the next refresh pushes every state again.
    void pageLoaded() {
        pushed_ = {};
        inFlight_ = {};
    }

    // Whether the page can be seen (its window shown, not minimized, not
    // covered). Shown again: what was missed is pushed at once.
    void setPageVisible(bool visible);
    bool pageVisible() const { return pageVisible_; }

    // The stored settings document, pushed to the page of every other live
    // coordinator over the same document (the other main windows), so that
    // a save in one window reaches them all at once.
    void pushStoreToOtherPages();

    // (Re)starts the one-second refresh; its first round pushes every state.
    void startUsagePush();
    void pushUsage();
    void pushRuleLog();
    void pushSystemPanelEvents();
    void pushPermissionState();
    void pushConnectionState();
    void pushClusters();
    void pushGroupRejection();
    void pushInventoryChanges();
    // Whether the settings document cannot be saved, when that changed.
    void pushSavingState();
    // The program became active: ask the page to prompt for the permission again.
    void applicationDidBecomeActive() { promptPermissionOnOpenPending_ = true; }
    bool promptPermissionOnOpenPending() const { return promptPermissionOnOpenPending_; }

private:
    // The last text of each state pushed into the current page.
    struct Pushed {
        std::optional<std::string> permission, connection, loginItem, clusters, saving;
        // The text of each cluster the page has, by id.
        std::map<std::string, std::string> clusterTexts;
        // The usage counters the page has (it keeps what it was sent).
        std::map<std::string, double> timersMs, resetAtMs;
    };
    // States whose last push the page is still running.
    struct InFlight {
        bool connection = false, clusters = false;
    };

    // Runs prefix + text + ");" in the page. With `last`, only for a text
    // other than the one pushed last there (any text when forced).
    // With `busy`, nothing while it is set, and it is set until the page
    // has run the script.
    void pushScript(const std::string& text, const char* prefix, std::optional<std::string>* last, bool force,
                    bool InFlight::*busy = nullptr);
    // The same with the provider's text; false when it gives none.
    bool pushText(const TolvaneWebPanelProviders::Text& provider, const char* prefix,
                  std::optional<std::string>* last = nullptr, bool force = false, bool InFlight::*busy = nullptr);
    void refreshRound();
    void pushHeldRuleLog();
    void pushConnectionState(bool force);
    void pushClusters(bool force);
    // The whole list, or (with the page's list known) only what changed in it.
    void pushClusterChanges(const std::string& list, bool force);
    // The whole list, with the text of each of its clusters by id.
    void pushClusterList(const std::string& list, bool force, std::map<std::string, std::string> texts);

    std::shared_ptr<TolvaneWebStore> store_;
    TolvaneWebPanelActions actions_;
    TolvaneWebPanelProviders providers_;
    MainLoop& loop_;
    PageScriptRunner* webView_ = nullptr;
    Pushed pushed_;
    InFlight inFlight_;
    bool pageVisible_ = true;
    // The rule log drained while the page could not be seen, oldest first.
    std::vector<json::OrderedJson> heldRuleLog_;
    MainLoop::TimerId usagePushTimer_ = 0;
    bool promptPermissionOnOpenPending_ = true;
    std::function<void(const std::filesystem::path&)> revealFolder_;
    std::function<std::optional<std::filesystem::path>()> applicationSupport_;
    // Completions of scripts still running hold this weakly.
    std::shared_ptr<TolvaneWebViewCoordinator*> self_;
};

}  // namespace hushwall
