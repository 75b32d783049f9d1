#pragma once
// Names under which the application is known to the desktop.
namespace hushwall {

struct ApplicationIdentity {
    // The GApplication id, the desktop-entry id of the installed desktop
    // file, the icon name and the name of the autostart entry.
    static constexpr const char* applicationID = "org.hushwall.HushwallPanel";
    // The name in menus and in the autostart entry.
    static constexpr const char* displayName = "Hushwall";
};

}  // namespace hushwall
