/*
 * Keeps a list of the variables this program added to its own environment, so that a launch
 * context can remove exactly those again.
 */
#include "Platform/Desktop/LaunchEnvironment.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Desktop/WindowSourceSelection.hpp"

namespace hushwall {

namespace {

std::vector<std::string>& setHere() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

bool setForThisProgram(const char* name, const char* value) {
    // A variable the user had set already stays off the list, so launched programs still inherit
    // it.
    if (std::getenv(name) != nullptr) return false;
    if (::setenv(name, value, 0) != 0) return false;
    setHere().emplace_back(name);
    return true;
}

GAppLaunchContext* launchContextForPrograms(GdkDisplay* display) {
    // The caller owns the returned context and must unref it.
    GAppLaunchContext* context =
        display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : g_app_launch_context_new();
    for (const std::string& name : setHere()) g_app_launch_context_unsetenv(context, name.c_str());
    // Our own windows' backend is not the program's.
    if (ownWindowsWereMovedToXwayland()) g_app_launch_context_unsetenv(context, "GDK_BACKEND");
    return context;
}

}  // namespace hushwall
