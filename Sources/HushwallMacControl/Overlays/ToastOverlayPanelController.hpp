#pragma once
// The click-through stack of toasts at the bottom-right of the main screen.
// Each toast leaves by itself after five seconds; at most eight show.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "HushwallMacControl/Overlays/OverlayServices.hpp"
#include "HushwallMacControl/Overlays/ToastOverlayModel.hpp"

namespace hushwall {

class ToastOverlayPanelController {
public:
    explicit ToastOverlayPanelController(OverlayServices services);
    ~ToastOverlayPanelController();
    ToastOverlayPanelController(const ToastOverlayPanelController&) = delete;
    ToastOverlayPanelController& operator=(const ToastOverlayPanelController&) = delete;

    // Adds a toast (evicting the oldest beyond eight) and shows the window.
    void show(const std::string& message, const std::string& level);
    // Cancels every expiry, empties the list, hides and forgets the window.
    // The counter goes on.
    void teardown();

    const ToastOverlayModel& model() const { return *model_; }
    OverlayWindow* panel() const { return panel_.get(); }
    // Pending expiry timers, by toast id.
    const std::map<std::string, MainLoop::TimerId>& dismissTimers() const { return dismissTimers_; }
    std::int64_t counter() const { return counter_; }

    static constexpr double screenInset = kOverlayScreenInset;
    static constexpr std::size_t maxVisible = 8;
    static constexpr double fadeAfter = 5.0;

private:
    void removeToast(const std::string& id);
    OverlayWindow& ensurePanel();
    void resizeAndPosition(OverlayWindow& window);

    OverlayServices services_;
    std::unique_ptr<ToastOverlayModel> model_;
    std::unique_ptr<OverlayWindow> panel_;
    std::map<std::string, MainLoop::TimerId> dismissTimers_;
    std::int64_t counter_ = 0;
};

}  // namespace hushwall
