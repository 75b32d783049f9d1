#include <string>
#include <vector>

#include "HushwallAppFeature/App/TolvaneMainView.hpp"
#include "HushwallPanel/HushwallPanelApp.hpp"

int main(int argc, char** argv) {
    hushwall::HushwallPanelApp::Configuration configuration;
    configuration.arguments.assign(argv, argv + argc);
    configuration.content = [] { return hushwall::TolvaneMainView::makeWidget(); };
    hushwall::HushwallPanelApp app(std::move(configuration));
    return app.run();
}
