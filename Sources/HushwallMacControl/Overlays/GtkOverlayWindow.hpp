#pragma once
// The GTK window behind every overlay window, and the helpers its contents
// share. Internal to the overlays.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HushwallMacControl/Overlays/Color.hpp"
#include "HushwallMacControl/Overlays/OverlayWindow.hpp"

namespace hushwall::gtkoverlay {

// What a window shows: a widget rebuilt (or updated in place) from its model.
class Content {
public:
    virtual ~Content() = default;
    virtual GtkWidget* widget() = 0;
    // The widget whose size the window takes (the content inside any
    // scrolling).
    virtual GtkWidget* measured() { return widget(); }
    virtual void rebuild() = 0;
    // Rectangles of the visible cards in window coordinates; none means
    // the whole window. Without a compositor the window is cut to them.
    virtual std::optional<std::vector<GdkRectangle>> cardRects() { return std::nullopt; }
    // True while a card that left the model is still fading out.
    virtual bool leaving() const { return false; }
    // Set by the window: run when a fade-out ends (the size changed).
    std::function<void()> settled;
};

enum class WindowKind { timer, toast, panel };

class GtkWindowBase final : public OverlayWindow {
public:
    GtkWindowBase(WindowKind kind, int initialWidth);
    ~GtkWindowBase() override;

    // Takes the content and puts its widget in the window.
    void setContent(std::unique_ptr<Content> content);
    // The model published: rebuild now, or once no control is emitting.
    void modelChanged();

    OverlaySize fittingSize() override;
    OverlayRect frame() const override { return frame_; }
    void setFrame(const OverlayRect& frame) override;
    void setContentSize(OverlaySize size) override;
    bool isVisible() const override { return visible_; }
    void orderFrontRegardless() override;
    void orderOut() override;

    GtkWidget* gtkWindow() const { return window_; }
    // The X window, or 0 before it is realized.
    unsigned long xid() const;
    // Run when the window goes (unhooks it from its model).
    std::function<void()> onDestroy;

    // Rule panels: takes the keyboard focus from whoever holds it (a click
    // landed on the panel).
    void takeFocus(guint32 time);

private:
    void apply(const OverlayRect& frame, bool move);
    void rebuildNow();
    void applyShapes();
    void hideNow();
    void giveFocusBack();

    WindowKind kind_;
    // Room around the cards for their shadows, on every side (0 without a
    // compositor). The frame is the cards' rectangle; the X window is that
    // grown by the margin.
    int margin_ = 0;
    bool composited_ = false;
    unsigned long previousFocus_ = 0;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<Content> content_;
    OverlayRect frame_;
    bool frameApplied_ = false;
    bool visible_ = false;
    bool fittingDirty_ = true;
    OverlaySize fitting_;
    guint deferredRebuild_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Whether windows draw with an alpha channel (a compositor runs).
bool composited();

// A control signal is running while this lives; model changes wait for it.
class EmissionScope {
public:
    EmissionScope();
    ~EmissionScope();
    static bool active();
};

// "rgba(r,g,b,a)" from a validated colour, whatever the locale.
std::string cssColor(const Color& color);
// A number for CSS, whatever the locale.
std::string cssNumber(double value);
// Puts CSS on one widget only (replacing what this call put there before).
void setWidgetCss(GtkWidget* widget, const std::string& css);
// Installs the fixed overlay style sheet on the default screen (once).
void installOverlayStyle();

GtkWidget* plainLabel(const std::string& text, const char* cssClass = nullptr);
void setLabelText(GtkWidget* label, const std::string& text);
void addClass(GtkWidget* widget, const char* cssClass);

}  // namespace hushwall::gtkoverlay
