#include <string>
#include <vector>

#include "HushwallAppFeature/App/TolvaneMainView.hpp"
#include "HushwallPanel/HushwallPanelApp.hpp"
#include "Platform/Desktop/LaunchEnvironment.hpp"
#include "Platform/Desktop/WindowSourceSelection.hpp"
#include "Platform/Foundation/Log.hpp"

int main(int argc, char** argv) {
    // The overlays are override-redirect X windows: on a Wayland session they
    // stay above every window only from Xwayland.
    if (hushwall::putOwnWindowsOnXwayland(hushwall::SessionDisplay::fromEnvironment())) {
        hushwall::Log::line("[Workspace] Wayland session: our windows are on Xwayland");
    }
    // WebKit's watch of the machine's memory in this process reads /proc and
    // the cgroup files a byte at a time every one to five seconds; the same
    // switch stops the page's web process's own memory checks. One small
    // local page needs neither.
    hushwall::setForThisProgram("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
    hushwall::HushwallPanelApp::Configuration configuration;
    configuration.arguments.assign(argv, argv + argc);
    configuration.content = [](hushwall::LoginItemService& loginItem) {
        hushwall::TolvaneMainView::Environment environment;
        environment.loginItem = &loginItem;
        return hushwall::TolvaneMainView::makeWidget(std::move(environment));
    };
    hushwall::HushwallPanelApp app(std::move(configuration));
    return app.run();
}
