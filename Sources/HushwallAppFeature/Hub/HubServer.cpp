#include "HushwallAppFeature/Hub/HubServerImpl.hpp"

#include <pthread.h>

namespace hushwall::hub {

namespace {

constexpr guint kCloseGraceMs = 300;
constexpr guint kDropGraceMs = 300;

thread_local HubServer::Impl* currentImpl = nullptr;

}  // namespace

// ---- task queue ----

gboolean HubServer::Impl::runTasks(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(self->queueMutex);
        batch.swap(self->tasks);
        self->wakeScheduled = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
}

// force: also after the queue stopped taking tasks (the shutdown request).
void HubServer::Impl::post(std::function<void()> task, bool force) {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (context == nullptr || (!acceptingTasks && !force)) return;
    tasks.push_back(std::move(task));
    if (!wakeScheduled) {
        wakeScheduled = true;
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, runTasks, this, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
    }
}

// ---- shutting down ----

gboolean HubServer::Impl::onGraceOver(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_source_unref(self->graceSource);
    self->graceSource = nullptr;
    if (self->links.empty()) {
        g_main_loop_quit(self->loop);
    } else if (!self->forcedDrop) {
        // Peers that did not finish the closing handshake: end the sockets.
        self->forcedDrop = true;
        for (GSocket* s : self->sockets) {
            if (!g_socket_is_closed(s)) g_socket_shutdown(s, TRUE, TRUE, nullptr);
        }
        self->startGrace(kDropGraceMs);
    } else {
        g_main_loop_quit(self->loop);
    }
    return G_SOURCE_REMOVE;
}

void HubServer::Impl::startGrace(guint ms) {
    graceSource = g_timeout_source_new(ms);
    g_source_set_callback(graceSource, onGraceOver, this, nullptr);
    g_source_attach(graceSource, context);
}

void HubServer::Impl::teardown() {
    if (tearingDown) return;
    flushDeferred();
    tearingDown = true;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        acceptingTasks = false;
    }
    stopWatchingListener();
    destroySource(pauseSource);
    destroySource(sweepSource);
    logRefusals(true);
    if (listener) g_socket_close(listener, nullptr);
    if (server) soup_server_disconnect(server);
    std::vector<SoupWebsocketConnection*> open;
    for (auto& [key, link] : links) open.push_back(link.ws);
    for (auto* ws : open) {
        if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
        }
    }
    if (links.empty()) {
        g_main_loop_quit(loop);
    } else {
        startGrace(kCloseGraceMs);
    }
}

void HubServer::Impl::release() {
    // Connections that never reported their end are dropped now.
    auto remaining = std::move(links);
    links.clear();
    for (auto& [key, link] : remaining) endLink(key, link);
    destroySource(graceSource);
    destroySource(flushSource);
    deferred.clear();
    stopWatchingListener();
    destroySource(pauseSource);
    destroySource(sweepSource);
    if (server) {
        soup_server_disconnect(server);
        g_object_unref(server);
        server = nullptr;
    }
    for (GSocket* s : sockets) {
        g_socket_close(s, nullptr);
        g_object_unref(s);
    }
    accepted.clear();
    sockets.clear();
    if (listener) {
        g_socket_close(listener, nullptr);
        g_object_unref(listener);
        listener = nullptr;
    }
    // Let closing streams finish their callbacks.
    for (int i = 0; i < 1000 && g_main_context_pending(context); ++i) g_main_context_iteration(context, FALSE);
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        dropped.swap(tasks);
    }
}

void HubServer::Impl::threadMain(uint16_t port, std::promise<StartResult>* started) {
    pthread_setname_np(pthread_self(), "ConnectionHub");
    g_main_context_push_thread_default(context);
    currentImpl = this;
    StartResult result = setup(port);
    if (result.ok) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            acceptingTasks = true;
        }
        if (events.ready) events.ready(result.port);
    }
    started->set_value(result);
    if (result.ok) g_main_loop_run(loop);
    release();
    currentImpl = nullptr;
    g_main_context_pop_thread_default(context);
}
HubServer::HubServer(HubOriginPolicy origins, ServerEvents events)
    : impl_(std::make_unique<Impl>(std::move(origins), std::move(events))) {
    impl_->owner = this;
}

HubServer::~HubServer() { shutdown(); }

HubServer::StartResult HubServer::start(uint16_t port) {
    if (impl_->thread.joinable()) return {false, "already started", 0};
    {
        std::lock_guard<std::mutex> lock(impl_->queueMutex);
        impl_->context = g_main_context_new();
    }
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    std::promise<StartResult> started;
    auto future = started.get_future();
    impl_->thread = std::thread([this, port, &started] { impl_->threadMain(port, &started); });
    StartResult result = future.get();
    if (!result.ok) shutdown();
    return result;
}

void HubServer::shutdown() {
    if (!impl_->thread.joinable()) return;
    impl_->post([impl = impl_.get()] { impl->teardown(); }, true);
    impl_->thread.join();
    {
        std::lock_guard<std::mutex> lock(impl_->queueMutex);
        impl_->tasks.clear();
        g_main_loop_unref(impl_->loop);
        impl_->loop = nullptr;
        g_main_context_unref(impl_->context);
        impl_->context = nullptr;
    }
}

void HubServer::send(std::vector<uint64_t> keys, std::string text) {
    if (keys.empty()) return;
    if (currentImpl == impl_.get()) {
        impl_->sendNow(keys, text);
        return;
    }
    impl_->post([impl = impl_.get(), keys = std::move(keys), text = std::move(text)] { impl->sendNow(keys, text); });
}

void HubServer::post(std::function<void()> task) { impl_->post(std::move(task)); }

void HubServer::close(uint64_t key, uint16_t code) {
    if (currentImpl == impl_.get()) {
        impl_->closeNow(key, code);
        return;
    }
    impl_->post([impl = impl_.get(), key, code] { impl->closeNow(key, code); });
}

void HubServer::setOrigins(HubOriginPolicy origins) {
    std::lock_guard<std::mutex> lock(impl_->originsMutex);
    impl_->origins = std::move(origins);
}

void HubServer::drop(uint64_t key, uint16_t code) {
    if (currentImpl == impl_.get()) {
        impl_->dropNow(key, code);
        return;
    }
    impl_->post([impl = impl_.get(), key, code] { impl->dropNow(key, code); });
}

HubServer* HubServer::current() { return currentImpl ? currentImpl->owner : nullptr; }

}  // namespace hushwall::hub
