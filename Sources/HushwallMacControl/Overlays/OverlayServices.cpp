/*
 * Assembles services that need no display: the window factory and screen are newly made and
 * shared, while the main loop and clock are only borrowed by address.
 */
#include "HushwallMacControl/Overlays/OverlayServices.hpp"

#include "HushwallMacControl/Overlays/NullOverlayWindowFactory.hpp"

namespace hushwall {

OverlayServices OverlayServices::headless(MainLoop& mainLoop, const Clock& clock,
                                          std::optional<OverlayRect> screenFrame) {
    OverlayServices s;
    s.windowFactory = std::make_shared<NullOverlayWindowFactory>();
    s.screen = std::make_shared<FixedOverlayScreen>(screenFrame);
    s.mainLoop = &mainLoop;
    s.clock = &clock;
    return s;
}

}  // namespace hushwall
