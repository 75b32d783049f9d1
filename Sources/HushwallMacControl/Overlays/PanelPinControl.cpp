/*
 * Holds the content of a pin field and reports its changes. Typed text and values pushed by the
 * rule both go through textChanged, which filters the text, stores it and calls the handler; push
 * sets suppressEmit_ first, so that its own change stays silent. Lengths are counted in
 * user-perceived characters, not bytes, so a character of several code points fills one box.
 */
#include "HushwallMacControl/Overlays/PanelPinControl.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

std::string firstCharacters(const std::string& text, std::size_t count) {
    auto clusters = graphemeClusters(text);
    std::string out;
    for (std::size_t i = 0; i < clusters.size() && i < count; ++i) out += clusters[i];
    return out;
}

bool isNumericCharacter(const std::string& cluster) {
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(cluster.data()), i, static_cast<int32_t>(cluster.size()), c);
    // U8_NEXT gives a negative value for ill-formed bytes, which count as not numeric.
    if (c < 0) return false;
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

std::vector<std::string> graphemeClusters(const std::string& text) {
    std::vector<std::string> out;
    std::string valid = text::sanitizedUtf8(text);
    if (text::isAscii(valid)) {
        // Only CR LF joins within ASCII.
        for (std::size_t i = 0; i < valid.size(); ++i) {
            if (valid[i] == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n') {
                out.emplace_back("\r\n");
                // Skips the LF already taken together with its CR.
                ++i;
            } else {
                out.emplace_back(1, valid[i]);
            }
        }
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return out;
    it->setText(u);
    int32_t start = it->first();
    // The boundaries are UTF-16 offsets into u, so the pieces are cut from u and not from the
    // UTF-8 text.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        std::string piece;
        u.tempSubStringBetween(start, end).toUTF8String(piece);
        out.push_back(std::move(piece));
    }
    return out;
}

std::string numericCharacters(const std::string& text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    for (const std::string& cluster : graphemeClusters(text)) {
        // The limit counts kept characters, not those read: "1a2b3" with limit 2 gives "12".
        if (kept >= limit) break;
        if (!isNumericCharacter(cluster)) continue;
        out += cluster;
        ++kept;
    }
    return out;
}

// A length of 1 becomes 3 and one of 20 becomes 12. pin_ is built from snapshotValue_ and length_,
// so both must stay declared before it.
PanelPinControl::PanelPinControl(std::string controlID, std::string snapshotValue, int length, bool masked,
                                 bool autoSubmit, PanelControlEventHandler onEvent)
    : controlID_(std::move(controlID)),
      snapshotValue_(std::move(snapshotValue)),
      length_(std::clamp(length, 3, 12)),
      masked_(masked),
      autoSubmit_(autoSubmit),
      onEvent_(std::move(onEvent)),
      pin_(firstCharacters(snapshotValue_, static_cast<std::size_t>(length_))) {}

// With four boxes, "12a34" is stored as "1234", returned as the correction and reported as
// "change", then as "submit" when autoSubmit_ is set.
std::optional<std::string> PanelPinControl::textChanged(const std::string& text) {
    std::string digits = numericCharacters(text, static_cast<std::size_t>(length_));
    // A corrected text is itself a change, which arrives here with the
    // digits alone and is handled as such.
    std::optional<std::string> corrected;
    if (digits != text) corrected = digits;
    pin_ = digits;
    // A pushed value stops here, so it causes neither "change" nor "submit", even when it fills
    // every box.
    if (suppressEmit_) {
        suppressEmit_ = false;
        return corrected;
    }
    if (!onEvent_) return corrected;
    PanelControlEventHandler handler = onEvent_;
    handler(controlID_, "change", digits, "");
    if (autoSubmit_ && graphemeClusters(digits).size() == static_cast<std::size_t>(length_)) {
        handler(controlID_, "submit", digits, "");
    }
    return corrected;
}

bool PanelPinControl::push(const std::string& snapshotValue) {
    if (snapshotValue == snapshotValue_) return false;
    // Remembered even while focused: a value dropped for that reason is not applied when the same
    // one is pushed again later.
    snapshotValue_ = snapshotValue;
    if (focused) return false;
    std::string p = firstCharacters(snapshotValue, static_cast<std::size_t>(length_));
    if (p == pin_) return false;
    suppressEmit_ = true;
    textChanged(p);
    return true;
}

std::vector<std::string> PanelPinControl::glyphs() const {
    auto chars = graphemeClusters(pin_);
    // Has one entry per box; boxes past the digits stay empty. Four boxes with "12" masked give
    // two bullets and two empty texts.
    std::vector<std::string> out(static_cast<std::size_t>(length_));
    for (std::size_t i = 0; i < out.size() && i < chars.size(); ++i) out[i] = masked_ ? "\u2022" : chars[i];
    return out;
}

int PanelPinControl::cursorIndex() const {
    int count = static_cast<int>(graphemeClusters(pin_).size());
    // With four boxes, "12" gives index 2, and "1234" gives 3 instead of 4.
    return std::min(length_ - 1, count);
}

}  // namespace hushwall
