#pragma once
// A "pin" control without its widgets: the entered digits, cleaned of
// anything that is not a digit and cut to the number of boxes, reported on
// every change, with "submit" once every box is filled when asked for. New
// values from the rule replace the digits silently while the control is not
// focused.
#include <optional>
#include <string>
#include <vector>

#include "HushwallMacControl/Overlays/PanelControlEventHandler.hpp"

namespace hushwall {

class PanelPinControl {
public:
    PanelPinControl(std::string controlID, std::string snapshotValue, int length, bool masked, bool autoSubmit,
                    PanelControlEventHandler onEvent);

    // The entered text changed to `text` (typed or pasted). Returns the text
    // the field must show when it differs from `text` (the field then shows
    // it without reporting again); otherwise empty.
    std::optional<std::string> textChanged(const std::string& text);

    // The panel was drawn again with this value. True when the digits were
    // replaced (the field shows `pin()` without reporting).
    bool push(const std::string& snapshotValue);

    const std::string& pin() const { return pin_; }
    int length() const { return length_; }
    bool masked() const { return masked_; }
    bool focused = false;

    // What each box shows: empty, "•" when masked, else the character.
    std::vector<std::string> glyphs() const;
    // The box where the next digit goes (the last when all are filled).
    int cursorIndex() const;

private:
    std::string controlID_;
    std::string snapshotValue_;
    int length_;
    bool masked_;
    bool autoSubmit_;
    PanelControlEventHandler onEvent_;
    std::string pin_;
    bool suppressEmit_ = false;
};

// User-perceived characters of a UTF-8 text.
std::vector<std::string> graphemeClusters(const std::string& text);
// Keeps the characters whose first code point has a Unicode numeric type,
// at most `limit` of them.
std::string numericCharacters(const std::string& text, std::size_t limit);

}  // namespace hushwall
