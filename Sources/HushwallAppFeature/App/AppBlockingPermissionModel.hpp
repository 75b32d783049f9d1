#pragma once
// The permission model of a main window. Linux has no settings page that
// grants one application control over the others' windows (the permission
// state only says whether an EWMH window manager is there), so there is
// nothing to open.
namespace hushwall {

class AppBlockingPermissionModel {
public:
    // Does nothing on Linux.
    void openSettings();
};

}  // namespace hushwall
