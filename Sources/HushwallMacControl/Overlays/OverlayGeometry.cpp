/*
 * Computes where an overlay window goes and how large it may be, and the easing curve of an
 * animation. The steps chain: position text becomes a placement, limitedOverlaySize bounds the
 * fitting size, and placedOverlayFrame combines both without clamping anything itself. The
 * functions keep no state.
 */
#include "HushwallMacControl/Overlays/OverlayGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace hushwall {

namespace {

// Larger than any monitor; a window without a screen is kept below it.
constexpr double kLargestWindowSide = 16384;

// Infinity gives 0 and not the limit, because the finite test comes first.
double sane(double length, double limit) {
    if (!std::isfinite(length) || length < 0) return 0;
    return std::min(length, limit);
}

}  // namespace

OverlayPlacement overlayPlacement(std::string_view position) {
    if (position == "top-left") return OverlayPlacement::topLeft;
    if (position == "top-right") return OverlayPlacement::topRight;
    if (position == "bottom-left") return OverlayPlacement::bottomLeft;
    if (position == "center") return OverlayPlacement::center;
    return OverlayPlacement::bottomRight;
}

OverlaySize limitedOverlaySize(OverlaySize fitting, const std::optional<OverlayRect>& screen) {
    double maxWidth = kLargestWindowSide;
    double maxHeight = kLargestWindowSide;
    if (screen) {
        // A screen 1920 wide allows 1920 - 2 * 16 = 1888. One narrower than 32 gives 0 instead of
        // a negative limit.
        maxWidth = std::max(0.0, screen->width - 2 * kOverlayScreenInset);
        maxHeight = std::max(0.0, screen->height - 2 * kOverlayScreenInset);
    }
    return OverlaySize{sane(fitting.width, maxWidth), sane(fitting.height, maxHeight)};
}

OverlayRect placedOverlayFrame(OverlayPlacement placement, const OverlayRect& screen, OverlaySize size) {
    const double minX = screen.x;
    const double minY = screen.y;
    const double maxX = screen.x + screen.width;
    const double maxY = screen.y + screen.height;
    const double w = size.width;
    const double h = size.height;
    const double inset = kOverlayScreenInset;
    OverlayRect frame{0, 0, w, h};
    switch (placement) {
        case OverlayPlacement::topLeft:
            frame.x = minX + inset;
            frame.y = minY + inset;
            break;
        case OverlayPlacement::topRight:
            // On a 1920 wide screen at x 0, a 300 wide window lands at 1920 - 300 - 16 = 1604.
            frame.x = maxX - w - inset;
            frame.y = minY + inset;
            break;
        case OverlayPlacement::bottomLeft:
            frame.x = minX + inset;
            frame.y = maxY - h - inset;
            break;
        case OverlayPlacement::center:
            frame.x = screen.x + screen.width / 2 - w / 2;
            frame.y = screen.y + screen.height / 2 - h / 2;
            break;
        case OverlayPlacement::bottomRight:
            frame.x = maxX - w - inset;
            frame.y = maxY - h - inset;
            break;
    }
    return frame;
}

double easeInOut(double t) {
    // The negated test also sends not-a-number to 0.
    if (!(t > 0)) return 0;
    if (t >= 1) return 1;
    // x(u) = 3(1-u)^2 u 0.42 + 3(1-u) u^2 0.58 + u^3, y(u) likewise with 0, 1.
    auto bezier = [](double u, double p1, double p2) {
        double v = 1 - u;
        return 3 * v * v * u * p1 + 3 * v * u * u * p2 + u * u * u;
    };
    // x(u) grows strictly: bisection finds u for t.
    double lo = 0, hi = 1;
    // Forty halvings narrow the interval for u to 2^-40, about 1e-12.
    for (int i = 0; i < 40; ++i) {
        double mid = (lo + hi) / 2;
        (bezier(mid, 0.42, 0.58) < t ? lo : hi) = mid;
    }
    // For t = 0.5 the search ends at u = 0.5, and y is 0 + 0.375 + 0.125 = 0.5.
    return bezier((lo + hi) / 2, 0, 1);
}

}  // namespace hushwall
