/*
 * Runs tasks on a GLib main context, either once through post or by timers that can be cancelled.
 * Timers live in a State shared by the loop and, weakly, by the timer callbacks; its map holds one
 * reference to each pending source, guarded by the mutex. Whoever takes an entry out of the map
 * releases that reference. Sources are destroyed and tasks run with the mutex unlocked, so a task
 * may add or cancel timers itself.
 */
#include "Platform/Desktop/GLibMainLoop.hpp"

#include <cmath>

namespace hushwall {

struct GLibMainLoop::State {
    std::mutex mutex;
    TimerId nextId = 1;
    std::map<TimerId, GSource*> sources;
};

namespace {

struct TimerData {
    // Weak, because State holds the source that owns this data; a strong pointer would form a
    // cycle.
    std::weak_ptr<GLibMainLoop::State> state;
    MainLoop::TimerId id;
    bool repeating;
    MainLoop::Task task;
};

}  // namespace

GLibMainLoop::GLibMainLoop(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      state_(std::make_shared<State>()) {}

GLibMainLoop::~GLibMainLoop() {
    std::map<TimerId, GSource*> sources;
    {
        std::lock_guard lock(state_->mutex);
        // Emptied under the lock but destroyed outside it: destroying a source frees its task,
        // whose captures may call back into cancel.
        sources.swap(state_->sources);
    }
    for (auto& [id, source] : sources) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    g_main_context_unref(context_);
}

GLibMainLoop& GLibMainLoop::shared() {
    // Never deleted, so it stays usable while static objects are destroyed at exit.
    static GLibMainLoop* loop = new GLibMainLoop();
    return *loop;
}

void GLibMainLoop::post(Task task) {
    auto* heap = new Task(std::move(task));
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority, which would let busier sources hold posted tasks
    // back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Task*>(data);
            if (*t) (*t)();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<Task*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
}

MainLoop::TimerId GLibMainLoop::addTimeout(double seconds, Task task) {
    return addTimer(seconds, false, std::move(task));
}

MainLoop::TimerId GLibMainLoop::addRepeating(double seconds, Task task) {
    return addTimer(seconds, true, std::move(task));
}

GSource* repeatingTimeoutSource(unsigned milliseconds) {
    // 60000 becomes a 60-second timer; 1500 stays a millisecond one.
    if (milliseconds >= 1000 && milliseconds % 1000 == 0) return g_timeout_source_new_seconds(milliseconds / 1000);
    return g_timeout_source_new(milliseconds);
}

MainLoop::TimerId GLibMainLoop::addTimer(double seconds, bool repeating, Task task) {
    // Negative, NaN and infinite delays become 0, and long ones stop at 1e9 ms, which fits a
    // guint. A repeating 0.0004 s is 0.4 ms, raised to 1 so that it does not round to 0.
    double ms = std::isfinite(seconds) && seconds > 0 ? seconds * 1000.0 : 0;
    if (ms > 1e9) ms = 1e9;
    if (repeating && ms < 1) ms = 1;
    const auto whole = static_cast<guint>(std::llround(ms));
    GSource* source = repeating ? repeatingTimeoutSource(whole) : g_timeout_source_new(whole);
    TimerId id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextId++;
        // Entered before the source is attached, since another thread running the context could
        // fire it at once.
        state_->sources[id] = g_source_ref(source);
    }
    auto* data = new TimerData{state_, id, repeating, std::move(task)};
    g_source_set_callback(
        source,
        [](gpointer raw) -> gboolean {
            auto* d = static_cast<TimerData*>(raw);
            auto state = d->state.lock();
            if (!state) return G_SOURCE_REMOVE;
            // A one-shot timer leaves the map before its task runs, so cancelling it from then on
            // does nothing.
            if (!d->repeating) {
                GSource* own = nullptr;
                {
                    std::lock_guard lock(state->mutex);
                    auto it = state->sources.find(d->id);
                    if (it != state->sources.end()) {
                        own = it->second;
                        state->sources.erase(it);
                    }
                }
                if (own) g_source_unref(own);
            }
            // Copy: the task may cancel its own timer, which frees d.
            MainLoop::Task task = d->task;
            if (task) task();
            return d->repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        data, [](gpointer raw) { delete static_cast<TimerData*>(raw); });
    g_source_attach(source, context_);
    g_source_unref(source);
    return id;
}

void GLibMainLoop::cancel(TimerId id) {
    GSource* source = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->sources.find(id);
        if (it == state_->sources.end()) return;
        source = it->second;
        state_->sources.erase(it);
    }
    g_source_destroy(source);
    g_source_unref(source);
}

}  // namespace hushwall
