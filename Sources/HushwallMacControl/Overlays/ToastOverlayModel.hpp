#pragma once
// The toasts the toast overlay window shows, oldest first.
#include <vector>

#include "HushwallMacControl/Overlays/OverlayPublished.hpp"
#include "HushwallMacControl/Overlays/ToastEntry.hpp"

namespace hushwall {

class ToastOverlayModel {
public:
    OverlayPublished<std::vector<ToastEntry>> toasts;
};

}  // namespace hushwall
