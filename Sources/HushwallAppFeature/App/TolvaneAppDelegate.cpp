/*
 * Decides what happens at launch, at a quit request and at the end of the process, working through
 * the ports in services_. Launch either takes the uninstall path and ends at once, or cleans up,
 * reads one stored flag and sets both the hub and the login item by it. A quit request asks the
 * user only while clusters are active, and the terminate step stops the hub. Login-item failures
 * are caught and logged here, so they interrupt neither launch nor uninstall.
 */
#include "HushwallAppFeature/App/TolvaneAppDelegate.hpp"

#include <algorithm>

#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallCore/LocalFileBroker.hpp"
#include "HushwallCore/SharedAppGroupStore.hpp"
#include "HushwallMacControl/GuardPolicyStore.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/UserDefaultsStore.hpp"

namespace hushwall {

TolvaneAppDelegate::TolvaneAppDelegate(Services services) : services_(std::move(services)) {}

bool TolvaneAppDelegate::isUninstallInvocation(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), uninstallArgument) != arguments.end();
}

void TolvaneAppDelegate::applicationDidFinishLaunching() {
    if (isUninstallInvocation(services_.arguments)) {
        unregisterLoginItemForUninstall();
        application().terminateWithoutAsking();
        return;
    }
    // Runs before the store is opened, so the cleanup is over before this run reads its settings.
    if (services_.removeLeftovers) services_.removeLeftovers();
    bool enabled = false;
    {
        // The store lives only for this block; just the flag is carried on to the hub and the
        // login item.
        TolvaneWebStore store(std::make_shared<SharedAppGroupStore>(services_.sharedDirectory()));
        enabled = store.loadConnectionServerEnabled();
    }
    if (enabled) {
        services_.hub->start();
    } else {
        services_.hub->stop();
    }
    // Comes last and catches its own LoginItemError, so a registration that fails leaves the hub
    // as the flag set it.
    syncLoginItem(enabled);
}

void TolvaneAppDelegate::removeLeftoversOfEarlierRuns(const std::filesystem::path& sharedDirectory,
                                                      const ProcessEnvironment& environment) {
    // Without the start time, files of this run could not be told from those of an earlier one, so
    // nothing is removed.
    const auto started = fileio::processStartTime();
    if (!started) return;
    struct Folder {
        std::optional<std::filesystem::path> path;
        std::vector<std::string> names;  // empty: every file there is ours
        int depth = 0;
    };
    // An empty path means there is no policy folder; it becomes nullopt below and the loop passes
    // over it.
    const std::filesystem::path policy = GuardPolicyStore::defaultURL(environment);
    const Folder folders[] = {
        {sharedDirectory,
         {SharedAppGroupStore::webStoreFileName, SharedAppGroupStore::planFileName,
          SharedAppGroupStore::snoozeRequestsFileName, SharedAppGroupStore::usageSnapshotFileName,
          SharedAppGroupStore::groupTargetsFileName}},
        {policy.empty() ? std::nullopt : std::optional(policy.parent_path()), {GuardPolicyStore::fileName}},
        {UserDefaultsStore::standardDirectory(environment), {}},
        // The rules' folders, as deep as anyone keeps them.
        {LocalFileBroker::defaultBaseURL(environment), {}, 16},
    };
    for (const Folder& folder : folders) {
        // A relative path would be resolved against the working directory, which could be anyone's
        // folder, so it is skipped like an absent one.
        if (!folder.path || !folder.path->is_absolute()) continue;
        const size_t removed = fileio::removeLeftoverTemporaryFiles(*folder.path, folder.names, *started, folder.depth);
        if (removed > 0) {
            Log::line("[TolvaneAppDelegate] removed " + std::to_string(removed) +
                      (removed == 1 ? " temporary file" : " temporary files") + " left by an earlier run in " +
                      folder.path->string());
        }
    }
}

bool TolvaneAppDelegate::applicationShouldTerminateAfterLastWindowClosed() const { return false; }

TolvaneAppDelegate::TerminateReply TolvaneAppDelegate::applicationShouldTerminate() {
    if (services_.hub->activeClusterCount() < 1) return TerminateReply::terminateNow;
    ModalAlert alert{quitMessageText, quitInformativeText, {quitButton, cancelButton}};
    // The result is an index into the button list above: 0 is Quit, while 1 (Cancel) and noButton
    // (-1) both cancel. Reordering the buttons would change what each answer means.
    return services_.alerts->runModal(alert) == 0 ? TerminateReply::terminateNow : TerminateReply::terminateCancel;
}

void TolvaneAppDelegate::applicationWillTerminate() { services_.hub->stop(); }

void TolvaneAppDelegate::unregisterLoginItemForUninstall() {
    try {
        if (services_.loginItem->status() == LoginItemStatus::enabled) services_.loginItem->unregisterItem();
    } catch (const LoginItemError& error) {
        Log::line(std::string("[ConnectionHub] uninstall login-item unregister failed: ") + error.what());
    }
}

void TolvaneAppDelegate::syncLoginItem(bool enabled) {
    try {
        bringLoginItemInLine(*services_.loginItem, enabled);
    } catch (const LoginItemError& error) {
        Log::line(std::string("[ConnectionHub] login-item sync failed: ") + error.what());
    }
}

}  // namespace hushwall
