#pragma once
// The executable's delegate: brings the application to the front, then runs
// the shared launch step.
#include "HushwallAppFeature/App/TolvaneAppDelegate.hpp"

namespace hushwall {

class PanelAppDelegate final : public TolvaneAppDelegate {
public:
    using TolvaneAppDelegate::TolvaneAppDelegate;
    void applicationDidFinishLaunching() override;
};

}  // namespace hushwall
