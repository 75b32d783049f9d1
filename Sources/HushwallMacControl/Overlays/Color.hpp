#pragma once
// sRGB colours of the overlays, and their six-digit CSS hex texts.
#include <optional>
#include <string>
#include <string_view>

namespace hushwall {

struct Color {
    double red = 0;    // 0...1
    double green = 0;
    double blue = 0;
    double opacity = 1;

    // Six hex digits after trimming white space and removing every "#";
    // anything else is none.
    static std::optional<Color> cssHex(std::string_view text);

    // "#rrggbb" in lower case, components cut toward zero; opacity dropped.
    std::string hexString() const;

    Color withOpacity(double value) const { return Color{red, green, blue, value}; }

    friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace hushwall
