/*
 * Turns a toast's level and timestamp into what its card shows: a short line of text and four
 * colours. Levels are compared as they are, so "Error" in capitals would miss the red colours and
 * get the default ones.
 */
#include "HushwallMacControl/Overlays/ToastEntry.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>

namespace hushwall {

namespace {

std::string upperCased(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // give "info" a dotted capital I.
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string ToastEntry::metaText(const Calendar& calendar) const {
    DateComponents c = calendar.components(timestamp);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    std::string text = buf;
    if (level == "log") return text;
    return text + " \u00b7 " + upperCased(level);
}

ToastPalette ToastPalette::forLevel(const std::string& level) {
    if (level == "error") {
        Color fg{0.996, 0.949, 0.949};
        return {Color{0.498, 0.114, 0.114}, fg, Color{0.937, 0.267, 0.267}, fg.withOpacity(0.6)};
    }
    if (level == "warn") {
        Color fg{1.0, 0.984, 0.918};
        return {Color{0.471, 0.208, 0.059}, fg, Color{0.961, 0.62, 0.043}, fg.withOpacity(0.6)};
    }
    Color fg{0.945, 0.961, 0.973};
    return {Color{0.059, 0.09, 0.165}, fg, Color{0.22, 0.741, 0.973}, fg.withOpacity(0.5)};
}

}  // namespace hushwall
