#pragma once
// The click-through countdown window at the top-left of the main screen,
// fed once a tick.
#include <memory>
#include <vector>

#include "HushwallMacControl/Overlays/OverlayServices.hpp"
#include "HushwallMacControl/Overlays/TimerOverlayModel.hpp"

namespace hushwall {

class TimerOverlayPanelController {
public:
    explicit TimerOverlayPanelController(OverlayServices services);
    ~TimerOverlayPanelController();
    TimerOverlayPanelController(const TimerOverlayPanelController&) = delete;
    TimerOverlayPanelController& operator=(const TimerOverlayPanelController&) = delete;

    // The full list to show, in display order. An empty list hides the window
    // and keeps the model's rows; an equal list is not published again. The
    // window is placed anew on every non-empty update.
    void update(const std::vector<TimerOverlayRow>& rows);
    // Hides the window; the rows stay.
    void hide();
    // Hides and forgets the window.
    void teardown();

    const TimerOverlayModel& model() const { return *model_; }
    // The window, once made.
    OverlayWindow* panel() const { return panel_.get(); }
    static constexpr double screenInset = kOverlayScreenInset;

private:
    OverlayWindow& ensurePanel();
    void resizeAndPosition(OverlayWindow& window);

    OverlayServices services_;
    std::unique_ptr<TimerOverlayModel> model_;
    std::unique_ptr<OverlayWindow> panel_;
};

}  // namespace hushwall
