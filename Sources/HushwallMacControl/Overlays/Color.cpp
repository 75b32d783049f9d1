#include "HushwallMacControl/Overlays/Color.hpp"

#include <cmath>
#include <cstdio>

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unsigned hexadecimal number with an optional "+" (or a "-" before
// zeros only, which reads as 0).
std::optional<unsigned> readHex(std::string_view digits) {
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

int component255(double value) {
    if (!std::isfinite(value) || value <= 0) return 0;
    if (value >= 1) return 255;
    // The epsilon keeps n / 255 * 255 at n for every whole n.
    return static_cast<int>(value * 255 + 1e-9);
}

}  // namespace

std::optional<Color> Color::cssHex(std::string_view text) {
    std::string trimmed = text::trimWhitespaceAndNewlines(text);
    std::string rest;
    for (char c : trimmed) {
        if (c != '#') rest += c;
    }
    // Six bytes; a non-ASCII character would fail the digits anyway.
    if (rest.size() != 6) return std::nullopt;
    auto value = readHex(rest);
    if (!value) return std::nullopt;
    return Color{((*value >> 16) & 0xff) / 255.0, ((*value >> 8) & 0xff) / 255.0, (*value & 0xff) / 255.0, 1};
}

std::string Color::hexString() const {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", component255(red), component255(green), component255(blue));
    return buf;
}

}  // namespace hushwall
