#include <string>
#include <vector>

#include "HushwallPanel/HushwallPanelApp.hpp"

int main(int argc, char** argv) {
    hushwall::HushwallPanelApp::Configuration configuration;
    configuration.arguments.assign(argv, argv + argc);
    hushwall::HushwallPanelApp app(std::move(configuration));
    return app.run();
}
