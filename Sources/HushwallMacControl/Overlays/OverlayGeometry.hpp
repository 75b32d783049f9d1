#pragma once
// Sizes and rectangles of overlay windows in logical pixels, in X11 screen
// coordinates (origin at the top-left, y grows downwards).
#include <optional>
#include <string_view>

namespace hushwall {

struct OverlaySize {
    double width = 0;
    double height = 0;
    friend bool operator==(const OverlaySize&, const OverlaySize&) = default;
};

struct OverlayRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const OverlayRect&, const OverlayRect&) = default;
};

// Distance of a corner-placed window from the screen's edges.
inline constexpr double kOverlayScreenInset = 16;

// Where a window sits on the screen.
enum class OverlayPlacement { topLeft, topRight, bottomLeft, bottomRight, center };

// A rule panel's position text, compared exactly; any other text (and none)
// places like "bottom-right".
OverlayPlacement overlayPlacement(std::string_view position);

// Size a window may take: non-finite or negative sizes count as 0, and a
// window never grows beyond its screen less the inset on both sides.
OverlaySize limitedOverlaySize(OverlaySize fitting, const std::optional<OverlayRect>& screen);

// The frame of a window of this size at this placement on the screen's
// full frame, inset 16 from the edges (centred without inset).
OverlayRect placedOverlayFrame(OverlayPlacement placement, const OverlayRect& screen, OverlaySize size);

// The ease-in-out timing curve (cubic Bézier 0.42, 0, 0.58, 1) at the share
// t of an animation's time, limited to 0 … 1: the share of the way done.
double easeInOut(double t);

}  // namespace hushwall
