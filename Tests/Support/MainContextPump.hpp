#pragma once
// The default GLib main context run while a test waits for what it
// dispatches (a window source's reports, GTK's events, timers).
//
//   test::pump();                                      // what is pending now
//   test::pump(300ms);                                 // and on for 300 ms
//   ASSERT_TRUE(test::pumpUntil([&] { return shown(); }));
#include <glib.h>

#include <chrono>
#include <thread>

#include "Support/SpawnedProcess.hpp"

namespace hushwall::test {

// Runs what the default main context has pending; with a duration, goes on
// doing so until it has passed.
inline void pump(std::chrono::milliseconds duration = std::chrono::milliseconds(0)) {
    const auto end = std::chrono::steady_clock::now() + duration;
    do {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (duration > std::chrono::milliseconds(0)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
}

// Pumps until the condition holds; false when the limit passed first. The
// limit is generous: a compositor and its Xwayland answer slowly on a loaded
// machine.
template <typename F>
bool pumpUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return eventually(
        [&] {
            pump();
            return condition();
        },
        limit);
}

}  // namespace hushwall::test
