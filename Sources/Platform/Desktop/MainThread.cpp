/*
 * Tells the process's first thread from the others and brings work to it: work asked for there
 * runs in place, and other threads queue it as a one-shot idle source.
 */
#include "Platform/Desktop/MainThread.hpp"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hushwall {

bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

void performOnMainThread(std::function<void()> work) {
    if (onMainThread()) {
        work();
        return;
    }
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_DEFAULT);
    // The heap copy belongs to the source, whose destroy notify deletes it.
    g_source_set_callback(
        idle,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(idle, g_main_context_default());
    g_source_unref(idle);
}

}  // namespace hushwall
