#pragma once
// The application delegate: the launch step (uninstall option, the hub and
// the login item set by the stored connection-server flag), the quit
// confirmation while linked clusters are active, and the terminate step that
// stops the hub. Everything it touches is a port, so it runs headless.
//
// Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallAppFeature/App/AlertPresenter.hpp"
#include "HushwallAppFeature/App/ApplicationHost.hpp"
#include "HushwallAppFeature/App/LoginItemService.hpp"
#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

class ConnectionHub;

class TolvaneAppDelegate {
public:
    static constexpr const char* uninstallArgument = "--unregister-login-item";
    static constexpr const char* quitMessageText = "Quit and pause web-app bridge links?";
    static constexpr const char* quitInformativeText =
        "You have linked groups. Quitting stops the local server, so linked browsers will show this Mac as "
        "offline and shared changes won't sync until you reopen the app.";
    static constexpr const char* quitButton = "Quit";
    static constexpr const char* cancelButton = "Cancel";

    enum class TerminateReply { terminateNow, terminateCancel };

    struct Services {
        // The process's command-line arguments as given, program path included.
        std::vector<std::string> arguments;
        ApplicationHost* application = nullptr;
        ConnectionHub* hub = nullptr;
        LoginItemService* loginItem = nullptr;
        AlertPresenter* alerts = nullptr;
        // The shared directory of the settings document (called only when the
        // launch step opens its store).
        std::function<std::filesystem::path()> sharedDirectory;
        // Run by the launch step before anything is read (empty: nothing);
        // the application's removes what writes of an earlier run left
        // (removeLeftoversOfEarlierRuns).
        std::function<void()> removeLeftovers;
    };

    explicit TolvaneAppDelegate(Services services);
    virtual ~TolvaneAppDelegate() = default;
    TolvaneAppDelegate(const TolvaneAppDelegate&) = delete;
    TolvaneAppDelegate& operator=(const TolvaneAppDelegate&) = delete;

    // The launch step. With the uninstall option: removes the login item and
    // ends the application without asking (nobody may be there to answer),
    // opening no store and leaving the hub alone. Otherwise reads the
    // connection-server flag of the settings document, starts or stops the
    // hub to match and brings the login item in line with it.
    virtual void applicationDidFinishLaunching();
    // False: closing the last window leaves the application running.
    virtual bool applicationShouldTerminateAfterLastWindowClosed() const;
    // With no active linked cluster: terminate now. Otherwise the quit alert
    // decides: "Quit" terminates, anything else cancels.
    virtual TerminateReply applicationShouldTerminate();
    // Stops the hub.
    virtual void applicationWillTerminate();

    // Unregisters the login item when it is registered; a failure is logged.
    virtual void unregisterLoginItemForUninstall();
    // Registers when enabled and not registered (any status but enabled),
    // unregisters when disabled and registered; a failure is logged.
    virtual void syncLoginItem(bool enabled);

    // True when some argument equals the uninstall option exactly.
    static bool isUninstallInvocation(const std::vector<std::string>& arguments);

    // Removes the temporary files that atomic writes of an earlier run left
    // behind (a crash or a kill in the middle of one): only the temporary
    // names of the application's own files, only in its own folders (the
    // shared directory, the policy's folder, the user defaults, the rules'
    // local files) and beside the targets of its linked files, only those
    // older than this process. Says in one line per folder what it removed.
    static void removeLeftoversOfEarlierRuns(const std::filesystem::path& sharedDirectory,
                                             const ProcessEnvironment& environment);

    const std::vector<std::string>& arguments() const { return services_.arguments; }

protected:
    ApplicationHost& application() const { return *services_.application; }

private:
    Services services_;
};

}  // namespace hushwall
