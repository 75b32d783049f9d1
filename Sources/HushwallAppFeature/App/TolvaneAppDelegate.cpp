#include "HushwallAppFeature/App/TolvaneAppDelegate.hpp"

#include <algorithm>

#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallCore/SharedAppGroupStore.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "Platform/Foundation/Log.hpp"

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
    bool enabled = false;
    {
        TolvaneWebStore store(std::make_shared<SharedAppGroupStore>(services_.sharedDirectory()));
        enabled = store.loadConnectionServerEnabled();
    }
    if (enabled) {
        services_.hub->start();
    } else {
        services_.hub->stop();
    }
    syncLoginItem(enabled);
}

bool TolvaneAppDelegate::applicationShouldTerminateAfterLastWindowClosed() const { return false; }

TolvaneAppDelegate::TerminateReply TolvaneAppDelegate::applicationShouldTerminate() {
    if (services_.hub->activeClusterCount() < 1) return TerminateReply::terminateNow;
    ModalAlert alert{quitMessageText, quitInformativeText, {quitButton, cancelButton}};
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
