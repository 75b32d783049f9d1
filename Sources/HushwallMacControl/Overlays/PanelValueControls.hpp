#pragma once
// The value controls of a panel card without their widgets: each keeps a
// local copy of its value, reports every change of it as "change", and takes
// new values from the rule without reporting them back.
//
//   local change  -> "change" with the new value, unless a push caused it
//   new snapshot  -> ignored when equal to the previous snapshot or while
//                    the user holds the control (focus, drag); otherwise
//                    replaces a different local value silently
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HushwallCore/PanelSnapshot.hpp"
#include "HushwallMacControl/Overlays/Color.hpp"
#include "HushwallMacControl/Overlays/PanelControlEventHandler.hpp"

namespace hushwall {

template <class T>
class PanelValueControl {
public:
    PanelValueControl(std::string controlID, T snapshotValue, T start, PanelControlEventHandler onEvent)
        : controlID_(std::move(controlID)),
          snapshotValue_(std::move(snapshotValue)),
          local_(std::move(start)),
          onEvent_(std::move(onEvent)) {}
    virtual ~PanelValueControl() = default;

    const T& local() const { return local_; }
    const T& snapshotValue() const { return snapshotValue_; }
    bool suppressEmit() const { return suppressEmit_; }

    // The user changed the value (a keystroke, a drag step, a click).
    void userChanged(T value) { changeLocal(std::move(value)); }

    // The panel was drawn again with this snapshot value. True when the
    // local value was replaced (the widget shows it without reporting).
    bool push(T snapshot) {
        if (snapshot == snapshotValue_) return false;
        snapshotValue_ = snapshot;
        if (guarded()) return false;
        T next = limited(std::move(snapshot));
        if (!differs(next)) return false;
        suppressEmit_ = true;
        changeLocal(std::move(next));
        return true;
    }

protected:
    virtual bool guarded() const { return false; }
    virtual T limited(T value) const { return value; }
    virtual bool differs(const T& next) const { return !(next == local_); }
    virtual std::string eventText(const T& value) const = 0;

    void changeLocal(T value) {
        local_ = std::move(value);
        if (suppressEmit_) {
            suppressEmit_ = false;
            return;
        }
        if (!onEvent_) return;
        // A copy: the handler may replace the panel that owns this control.
        PanelControlEventHandler handler = onEvent_;
        handler(controlID_, "change", eventText(local_), "");
    }

    std::string controlID_;
    T snapshotValue_;
    T local_;
    PanelControlEventHandler onEvent_;
    bool suppressEmit_ = false;
};

// "textInput", "textarea", "numberInput", "date", "time": the whole text on
// every edit; pushes dropped while the field has the keyboard focus.
class PanelTextFieldControl final : public PanelValueControl<std::string> {
public:
    PanelTextFieldControl(std::string controlID, std::string snapshotValue, PanelControlEventHandler onEvent)
        : PanelValueControl(std::move(controlID), snapshotValue, snapshotValue, std::move(onEvent)) {}
    bool focused = false;

private:
    bool guarded() const override { return focused; }
    std::string eventText(const std::string& v) const override { return v; }
};

// "range": the number in its shortest form ("3.0"); pushes limited to the
// range and dropped while the user drags.
class PanelSliderControl final : public PanelValueControl<double> {
public:
    PanelSliderControl(std::string controlID, double snapshotValue, double start, double lower, double upper,
                       PanelControlEventHandler onEvent)
        : PanelValueControl(std::move(controlID), snapshotValue, start, std::move(onEvent)),
          lower_(lower),
          upper_(upper) {}
    bool editing = false;
    // The number beside the label, "%g".
    std::string shownNumber() const;

private:
    bool guarded() const override { return editing; }
    double limited(double v) const override;
    std::string eventText(const double& v) const override;
    double lower_;
    double upper_;
};

// Where a dragged slider settles: the nearest of lower, lower + step, … that
// lies within the range (so the upper bound itself only when the range is a
// whole number of steps), written with no more decimals than the bound and
// the step have (0.1 * 3 gives 0.3). A value that is not finite, or a step
// that is not positive, gives the value limited to the range.
double snappedSliderValue(double value, double lower, double upper, double step);

// "checkbox", "toggle": "true" or "false".
class PanelToggleControl final : public PanelValueControl<bool> {
public:
    PanelToggleControl(std::string controlID, bool snapshotValue, PanelControlEventHandler onEvent)
        : PanelValueControl(std::move(controlID), snapshotValue, snapshotValue, std::move(onEvent)) {}

private:
    std::string eventText(const bool& v) const override { return v ? "true" : "false"; }
};

// "select": the chosen entry's value; a selection no entry has shows none.
class PanelSelectControl final : public PanelValueControl<std::string> {
public:
    PanelSelectControl(std::string controlID, std::string snapshotValue, PanelControlEventHandler onEvent)
        : PanelValueControl(std::move(controlID), snapshotValue, snapshotValue, std::move(onEvent)) {}
    // Index of the chosen entry, or -1.
    static int chosenIndex(const std::vector<PanelControlOption>& options, const std::string& selection);

private:
    std::string eventText(const std::string& v) const override { return v; }
};

// "color": pushes are texts compared with the local colour's hex text and
// read as colours (black when they do not parse); reports "#rrggbb".
class PanelColorControl final {
public:
    PanelColorControl(std::string controlID, const std::string& snapshotValue, PanelControlEventHandler onEvent);

    const Color& local() const { return color_; }
    void userChanged(const Color& color);
    // True when the colour was replaced.
    bool push(const std::string& snapshotValue);

private:
    void changeLocal(Color color);
    std::string controlID_;
    std::string snapshotValue_;
    Color color_;
    PanelControlEventHandler onEvent_;
    bool suppressEmit_ = false;
};

}  // namespace hushwall
