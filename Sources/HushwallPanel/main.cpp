#include <string>
#include <vector>

#include "HushwallAppFeature/App/TolvaneMainView.hpp"
#include "HushwallPanel/HushwallPanelApp.hpp"
#include "Platform/Desktop/WindowSourceSelection.hpp"
#include "Platform/Foundation/Log.hpp"

int main(int argc, char** argv) {
    // The overlays are override-redirect X windows: on a Wayland session they
    // stay above every window only from Xwayland.
    if (hushwall::putOwnWindowsOnXwayland(hushwall::SessionDisplay::fromEnvironment())) {
        hushwall::Log::line("[Workspace] Wayland session: our windows are on Xwayland");
    }
    hushwall::HushwallPanelApp::Configuration configuration;
    configuration.arguments.assign(argv, argv + argc);
    configuration.content = [] { return hushwall::TolvaneMainView::makeWidget(); };
    hushwall::HushwallPanelApp app(std::move(configuration));
    return app.run();
}
