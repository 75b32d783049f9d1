#pragma once
// The main thread (the one that runs GTK and the GLib default main context)
// and work handed to it from other threads.
#include <functional>

namespace hushwall {

// True on the process's first thread.
bool onMainThread();
// Runs `work` now on the main thread, else posts it to the GLib default main
// context.
void performOnMainThread(std::function<void()> work);

}  // namespace hushwall
