#pragma once
// Variables this program sets for itself and the processes WebKit starts
// for it, which the programs it launches for the user must not get.
#include <gdk/gdk.h>
#include <gio/gio.h>

namespace hushwall {

// Sets `name` to `value` unless it is set already; true when set here.
// Before any thread starts.
bool setForThisProgram(const char* name, const char* value);

// A context to launch the user's programs with: without what this program
// set for itself, GDK_BACKEND included when its windows were moved to
// Xwayland. `display` may be null.
GAppLaunchContext* launchContextForPrograms(GdkDisplay* display);

}  // namespace hushwall
