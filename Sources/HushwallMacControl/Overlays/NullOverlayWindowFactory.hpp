#pragma once
// Overlay windows that are never drawn: they keep their frame and visibility
// and report a fitting size a test may set. For headless loops, tests and
// benchmarks.
#include <memory>
#include <optional>
#include <vector>

#include "HushwallMacControl/Overlays/OverlayWindow.hpp"

namespace hushwall {

class NullOverlayWindow final : public OverlayWindow {
public:
    enum class Kind { timer, toast, panel };
    explicit NullOverlayWindow(Kind kind) : kind_(kind) {}

    OverlaySize fittingSize() override { return fitting; }
    OverlayRect frame() const override { return frame_; }
    void setFrame(const OverlayRect& frame) override {
        frame_ = frame;
        ++frameChanges;
    }
    void setContentSize(OverlaySize size) override {
        frame_.width = size.width;
        frame_.height = size.height;
        ++frameChanges;
    }
    bool isVisible() const override { return visible_; }
    void orderFrontRegardless() override {
        visible_ = true;
        ++ordersFront;
    }
    void orderOut() override { visible_ = false; }

    Kind kind() const { return kind_; }

    OverlaySize fitting;
    int frameChanges = 0;
    int ordersFront = 0;

private:
    Kind kind_;
    OverlayRect frame_;
    bool visible_ = false;
};

class NullOverlayWindowFactory final : public OverlayWindowFactory {
public:
    std::unique_ptr<OverlayWindow> makeTimerWindow(TimerOverlayModel& model) override;
    std::unique_ptr<OverlayWindow> makeToastWindow(ToastOverlayModel& model) override;
    std::unique_ptr<OverlayWindow> makePanelWindow(PanelOverlayModel& model) override;

    // Every window made, in order (owned by the controllers; valid while they
    // keep them).
    std::vector<NullOverlayWindow*> windows;
    // Fitting size given to new windows.
    OverlaySize initialFitting;
};

// A screen of a fixed frame, or none.
class FixedOverlayScreen final : public OverlayScreen {
public:
    explicit FixedOverlayScreen(std::optional<OverlayRect> frame = std::nullopt) : frame(frame) {}
    std::optional<OverlayRect> mainScreenFrame() override { return frame; }
    std::optional<OverlayRect> frame;
};

}  // namespace hushwall
