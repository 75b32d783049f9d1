#pragma once
// What the overlay controllers run on: their window factory and screen, the
// main loop for toast expiry and deferred re-layout, and a clock.
#include <memory>

#include "HushwallMacControl/Overlays/OverlayWindow.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"

namespace hushwall {

struct OverlayServices {
    std::shared_ptr<OverlayWindowFactory> windowFactory;
    std::shared_ptr<OverlayScreen> screen;
    // Both must outlive the controllers made with them.
    MainLoop* mainLoop = nullptr;
    const Clock* clock = nullptr;

    // Windows that are never drawn (NullOverlayWindowFactory) on a screen of
    // the given frame, or none; for headless loops and tests.
    static OverlayServices headless(MainLoop& mainLoop, const Clock& clock,
                                    std::optional<OverlayRect> screenFrame = std::nullopt);
};

}  // namespace hushwall
