/*
 * Runs the hub's start and stop, its table of connections, the pairing of origins, the outgoing
 * queue and the JSON calls of the application's page. The callbacks that start() installs bring
 * network events in; they change state under lock_ and queue messages in outbox_, and flush()
 * sends those once the lock is free. Functions ending in Locked expect the caller to hold lock_.
 * The mutex is not recursive, so functions that take it themselves, such as flush() and
 * allowedOrigins(), must be called after it is released. Closing connections, saving origins and
 * server calls likewise happen outside the lock, from copies made under it.
 */
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include "HushwallAppFeature/Hub/ConnectionHubHelpers.hpp"
#include "HushwallAppFeature/Hub/HubOriginPolicy.hpp"
#include "HushwallAppFeature/Hub/HubServer.hpp"
#include "HushwallAppFeature/Hub/HubStamps.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace hushwall {

using hub::Value;
using hub::kClosePolicyViolation;
using hub::kindMessage;
using hub::stringOr;

namespace {

// Returned when the status cannot be encoded, so the caller still gets an object; it carries only
// three of the usual keys.
constexpr const char* kFallbackStatus = R"({"running":false,"state":"off","peers":[]})";

// Swallows std::exception and what derives from it. State that fn changed before throwing stays
// changed; nothing is rolled back.
template <class Fn>
void guarded(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception&) {
    }
}

// For measuring intervals such as the hello timeout: setting the system clock does not move it,
// and its values mean nothing as dates.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

json::InputBounds ConnectionHub::messageBounds() {
    json::InputBounds bounds;
    bounds.maxDepth = kMaxMessageDepth;
    bounds.maxKeysPerObject = kMaxKeysPerObject;
    bounds.maxElementsPerArray = kMaxListEntries;
    bounds.maxNodes = kMaxNodes;
    bounds.maxStringBytes = kMaxStringBytes;
    return bounds;
}

void ConnectionHub::setWallClock(std::function<double()> clock) {
    std::lock_guard<std::mutex> guard(lock_);
    wallClock_ = std::move(clock);
}

// Takes no lock although it reads wallClock_: closeSilentPeers() calls it with lock_ held, so
// locking here would deadlock.
double ConnectionHub::nowMs() const {
    if (wallClock_) return wallClock_();
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Without a defaults directory both defaults_ and saver_ stay empty, which the other methods test
// before saving. The saver exists only together with defaults_, so its callback may dereference
// defaults_ unchecked.
ConnectionHub::ConnectionHub(Configuration configuration) : configuration_(std::move(configuration)) {
    if (configuration_.defaultsDirectory) {
        defaults_.emplace(*configuration_.defaultsDirectory);
        saver_ = std::make_unique<hub::ClusterSaver>([this] { return savedClustersText(); },
                                                     [this](const std::string& bytes) { defaults_->setData(kClustersKey, bytes); });
    }
}

ConnectionHub::~ConnectionHub() {
    stop();
    // Ends the writer while the members its callbacks read are still alive.
    saver_.reset();
}

ConnectionHub& ConnectionHub::shared() {
    // Built on the first call and not listening until start(). With no origins given here, the
    // allowed list comes from the user defaults.
    static ConnectionHub hub(Configuration{kDefaultPort, UserDefaultsStore::standardDirectory(), std::nullopt});
    return hub;
}

// ---- start and stop ----

void ConnectionHub::start() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set by the ready callback and cleared by a failure, so a hub whose listener failed gets
        // past this check and can be started again.
        if (listening_) return;
    }
    // After listenerFailed() the old server object still exists; it must be shut down before
    // server_ is replaced below. This is done with the lock released because stop() takes it.
    stop();
    {
        std::lock_guard<std::mutex> guard(lock_);
        lastError_.clear();
        // Clusters survive stop(), so on a restart the ones in memory are kept and the saved form
        // is read only when there are none.
        if (clusters_.empty()) restoreClustersLocked();
        if (expireMembersLocked()) persistClustersLocked();
    }
    // Checked before the narrowing cast below: 65536 would become 0, which asks for any free port
    // instead of failing.
    if (configuration_.port < 0 || configuration_.port > 65535) {
        std::lock_guard<std::mutex> guard(lock_);
        lastError_ = "invalid port";
        running_ = false;
        return;
    }
    std::vector<std::string> origins;
    {
        std::lock_guard<std::mutex> guard(lock_);
        loadOriginsLocked();
        origins = allowedOrigins_;
        // Origins removed while the hub was not running.
        dropDisallowedProgramsLocked();
        outbox_.clear();  // no one to tell yet
    }
    hub::ServerEvents events;
    events.ready = [this](uint16_t port) {
        std::lock_guard<std::mutex> guard(lock_);
        listening_ = true;
        running_ = true;
        // The port really bound, which differs from the configured one when that is 0; port() and
        // the status address report it.
        boundPort_ = port;
    };
    // Nothing may unwind into libsoup's callbacks.
    events.accepted = [this](uint64_t key, const std::string& origin) { guarded([&] { accept(key, origin); }); };
    events.originRefused = [this](const std::string& origin, const hub::OriginRequests::Asker& asker) {
        guarded([&] { noteRefusedOrigin(origin, asker); });
    };
    events.sweep = [this] { guarded([&] { closeSilentPeers(); }); };
    events.message = [this](uint64_t key, std::string_view bytes) { handleIncoming(key, bytes); };
    events.closed = [this](uint64_t key) { guarded([&] { removePeer(key); }); };
    events.listenerFailed = [this](const std::string& error) { listenerFailed(error); };
    server_ = std::make_unique<hub::HubServer>(HubOriginPolicy(std::move(origins)), std::move(events));
    // lock_ must be free during this call, since the ready and listenerFailed callbacks take it.
    auto result = server_->start(static_cast<uint16_t>(configuration_.port));
    if (!result.ok) {
        server_.reset();
        std::lock_guard<std::mutex> guard(lock_);
        // Never left empty, because currentStatusJSON() reports the "error" state only when there
        // is an error text.
        lastError_ = result.error.empty() ? "listener failed" : result.error;
        running_ = false;
        listening_ = false;
    }
}

void ConnectionHub::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        listening_ = false;
        // Cleared before the shutdown so that a closed event arriving meanwhile finds no peer in
        // removePeer() and returns early, without dropping rosters or queueing messages. The lock
        // is released first because those events need it.
        peers_.clear();
        running_ = false;
    }
    if (server_) {
        server_->shutdown();
        server_.reset();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        peers_.clear();  // also any accepted while the listener was closing
        outbox_.clear();
    }
    // The last state reaches the disk before the hub counts as stopped.
    if (saver_) saver_->flush();
}

// Leaves server_ in place, as that pointer belongs to the main thread; the next start() or stop()
// disposes of it.
void ConnectionHub::listenerFailed(const std::string& error) {
    std::lock_guard<std::mutex> guard(lock_);
    lastError_ = error.empty() ? "listener failed" : error;
    running_ = false;
    listening_ = false;
    peers_.clear();
}

bool ConnectionHub::running() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
}

std::string ConnectionHub::lastError() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastError_;
}

int ConnectionHub::port() const {
    std::lock_guard<std::mutex> guard(lock_);
    return boundPort_ != 0 ? boundPort_ : configuration_.port;
}

// ---- connections ----

void ConnectionHub::accept(uint64_t key, const std::string& origin) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        const std::string originKey = originKeyLocked(origin);
        // Connections are counted by the allowed entry that admits them, not by exact origin, so
        // all origins under one wildcard share the limit. With 63 present the next is taken as the
        // 64th; with 64 present it is closed. Connections that have not said hello count too.
        const auto same = std::count_if(peers_.begin(), peers_.end(),
                                        [&](const auto& entry) { return originKeyLocked(entry.second.origin) == originKey; });
        if (static_cast<size_t>(same) < kMaxConnectionsPerOrigin) {
            // The program name stays empty and connected false until the peer says hello; the time
            // stored here starts the hello timeout.
            peers_[key] = Peer{makeUuidString(), "", false, key, origin, steadyMs()};
            return;
        }
    }
    // The refused key never entered peers_, so its later closed event has no effect in
    // removePeer().
    closePeer(key);
}

void ConnectionHub::closePeer(uint64_t key) {
    // On the hub thread the server is found through current(), because server_ may be touched only
    // on the main thread.
    if (auto* server = hub::HubServer::current()) {
        server->drop(key, kClosePolicyViolation);
    } else if (server_) {
        server_->drop(key, kClosePolicyViolation);
    }
}

// Hub thread, once a second.
void ConnectionHub::closeSilentPeers() {
    std::vector<uint64_t> silent;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Expiry is checked at most once an hour, and on the first sweep since the last check time
        // starts at 0. The second condition covers a clock set back: after a jump of one day, the
        // first condition alone would hold checks off for about 25 hours.
        if (const double now = nowMs(); now - lastExpiryCheckMs_ >= 3600.0 * 1000 || now < lastExpiryCheckMs_) {
            lastExpiryCheckMs_ = now;
            if (expireMembersLocked()) persistClustersLocked();
        }
        const int64_t now = steadyMs();
        for (const auto& [key, peer] : peers_) {
            // A peer accepted at 5000 ms is closed by the first sweep at or after 15000 ms. Keys
            // are only collected here, as closing waits until the lock is released.
            if (!peer.connected && now - peer.acceptedAtMs >= kHelloTimeoutMs) silent.push_back(key);
        }
    }
    for (uint64_t key : silent) closePeer(key);
    flush();
}

// ---- pairing ----

void ConnectionHub::loadOriginsLocked() {
    if (originsLoaded_) return;
    // Set even when neither source exists, so from here on the list in memory is the one that
    // counts and is not read again. A configured list takes precedence over the saved one.
    originsLoaded_ = true;
    if (configuration_.allowedOrigins) {
        allowedOrigins_ = *configuration_.allowedOrigins;
    } else if (defaults_) {
        allowedOrigins_ = HubOriginPolicy::allowedOriginsFrom(*defaults_);
    }
}

void ConnectionHub::noteRefusedOrigin(const std::string& origin, const hub::OriginRequests::Asker& asker) {
    const int64_t wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    std::lock_guard<std::mutex> guard(lock_);
    originRequests_.asked(origin, asker, steadyMs(), wallMs);
}

bool ConnectionHub::allowOrigin(const std::string& origin) {
    if (!HubOriginPolicy::isExtensionOrigin(origin)) return false;
    std::vector<std::string> list;
    {
        std::lock_guard<std::mutex> guard(lock_);
        loadOriginsLocked();
        if (std::find(allowedOrigins_.begin(), allowedOrigins_.end(), origin) == allowedOrigins_.end()) {
            allowedOrigins_.push_back(origin);
        }
        originRequests_.allowed(origin);
        list = allowedOrigins_;
    }
    // Saving and updating the server use the copy, outside the lock. Without defaults the new
    // origin lasts only as long as this hub.
    if (defaults_) HubOriginPolicy::saveAllowedOrigins(*defaults_, list);
    if (server_) server_->setOrigins(HubOriginPolicy(list));
    return true;
}

void ConnectionHub::removeOrigin(const std::string& origin) {
    std::vector<std::string> list;
    std::vector<uint64_t> closing;
    {
        std::lock_guard<std::mutex> guard(lock_);
        loadOriginsLocked();
        std::erase(allowedOrigins_, origin);
        list = allowedOrigins_;
        const HubOriginPolicy policy(list);
        for (const auto& [key, peer] : peers_) {
            // Tests each peer against the remaining list instead of comparing with the removed
            // text: a peer still admitted by a wildcard stays, and removing a wildcard closes the
            // peers that it alone admitted.
            if (!policy.allows(peer.origin)) closing.push_back(key);
        }
        dropDisallowedProgramsLocked();
    }
    if (defaults_) HubOriginPolicy::saveAllowedOrigins(*defaults_, list);
    if (server_) {
        // The new policy goes in before the drops, so a closed peer that reconnects at once is
        // already judged by it.
        server_->setOrigins(HubOriginPolicy(list));
        for (uint64_t key : closing) server_->drop(key, kClosePolicyViolation);
    }
    flush();
}

void ConnectionHub::refuseOrigin(const std::string& origin) {
    std::lock_guard<std::mutex> guard(lock_);
    originRequests_.refused(origin);
}

void ConnectionHub::unrefuseOrigin(const std::string& origin) {
    std::lock_guard<std::mutex> guard(lock_);
    originRequests_.unrefused(origin);
}

std::vector<std::string> ConnectionHub::allowedOrigins() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Being const, this cannot load the list, so before the first load it reads the same sources
    // in the same order as loadOriginsLocked().
    if (!originsLoaded_) {
        if (configuration_.allowedOrigins) return *configuration_.allowedOrigins;
        return defaults_ ? HubOriginPolicy::allowedOriginsFrom(*defaults_) : std::vector<std::string>{};
    }
    return allowedOrigins_;
}

std::vector<hub::OriginRequests::Request> ConnectionHub::originRequests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return originRequests_.list();
}

void ConnectionHub::removePeer(uint64_t key) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = peers_.find(key);
        if (it == peers_.end()) return;
        std::string program = it->second.program;
        const bool wasConnected = it->second.connected;
        // Erased before onlineLocked() is asked, or the leaving connection could count as keeping
        // its own program online. The name was copied above because this invalidates the iterator.
        peers_.erase(it);
        // Another connection of the program keeps it online, roster and all.
        if (!program.empty() && wasConnected && !onlineLocked(program)) programLeftLocked(program);
        // Sent even for a peer that never said hello, since peerListLocked() lists those as well.
        broadcastLocked(peersMessageLocked());
    }
    flush();
}

// The caller must already have erased the connection: the cluster objects built here take their
// online marks from peers_.
void ConnectionHub::programLeftLocked(const std::string& program) {
    rosters_.erase(program);
    seenLocked(program);
    for (const auto& cluster : clusters_) {
        if (cluster->members.count(program)) broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
    }
    pruneOwnersLocked();
}

// ---- sending ----

std::vector<uint64_t> ConnectionHub::helloedConnectionsLocked() const {
    std::vector<uint64_t> keys;
    for (const auto& [key, peer] : peers_) {
        if (peer.connected) keys.push_back(peer.connection);
    }
    return keys;
}

// Only queues; the caller must call flush() after releasing the lock.
void ConnectionHub::sendLocked(uint64_t key, Value message) { outbox_.push_back({{key}, std::move(message)}); }

void ConnectionHub::broadcastLocked(Value message) {
    auto keys = helloedConnectionsLocked();
    // The receivers are fixed when the message is queued, so a peer saying hello later does not
    // get it. With no receivers nothing is queued.
    if (!keys.empty()) outbox_.push_back({std::move(keys), std::move(message)});
}

Value ConnectionHub::clusterUpdated(Value cluster) {
    Value message = kindMessage("cluster-updated");
    message["cluster"] = std::move(cluster);
    return message;
}

Value ConnectionHub::peersMessageLocked() const {
    Value message = kindMessage("peers");
    message["peers"] = peerListLocked();
    return message;
}

// Messages leave in the order they were built, whichever thread built them:
// the hub thread serialises and sends; other threads hand it the work.
void ConnectionHub::flush() {
    if (auto* server = hub::HubServer::current()) {
        std::deque<Outgoing> batch;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Swapping empties the queue in one short step, so encoding and sending run without
            // the lock while other threads queue into the fresh deque.
            batch.swap(outbox_);
        }
        for (auto& out : batch) {
            // A message that cannot be encoded is skipped and the rest of the batch still goes
            // out.
            if (auto text = json::encodeCompactOrNone(out.message)) server->send(std::move(out.keys), std::move(*text));
        }
    } else if (server_) {
        // The posted call runs on the hub thread, where current() is set, and so takes the branch
        // above.
        server_->post([this] { guarded([&] { flush(); }); });
    }
}

void ConnectionHub::rejectTo(const std::string& program, const std::string& reason) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (program == kApplicationProgram) {
            // The application has no connection to send to, so the reason waits for
            // takeLocalRejectionJSON(); a newer one replaces it if not yet fetched.
            pendingLocalRejection_ = reason;
            return;
        }
        // Only the first matching connection, in key order, is told, even if the program has
        // several.
        auto target = std::find_if(peers_.begin(), peers_.end(),
                                   [&](const auto& entry) { return entry.second.connected && entry.second.program == program; });
        if (target == peers_.end()) return;
        Value message = kindMessage("connect-group-rejected");
        message["reason"] = reason;
        sendLocked(target->second.connection, std::move(message));
    }
    flush();
}

// ---- JSON views ----

Value ConnectionHub::peerListLocked() const {
    Value list = Value::array();
    for (const auto& [key, peer] : peers_) {
        Value entry = Value::object();
        entry["id"] = peer.id;
        entry["program"] = peer.program;
        entry["connected"] = peer.connected;
        list.push_back(std::move(entry));
    }
    return list;
}

std::set<std::string> ConnectionHub::onlineProgramsLocked() const {
    // The application calls directly and has no entry in peers_, so it is always counted as
    // online.
    std::set<std::string> online{kApplicationProgram};
    for (const auto& [key, peer] : peers_) {
        if (peer.connected && !peer.program.empty()) online.insert(peer.program);
    }
    return online;
}

Value ConnectionHub::clusterObjectLocked(const ClusterState& cluster) const {
    return hub::clusterObject(cluster, onlineProgramsLocked());
}

// ---- services for the application ----

int ConnectionHub::activeClusterCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(std::count_if(clusters_.begin(), clusters_.end(),
                                          [](const auto& c) { return c->members.size() >= 2; }));
}

std::string ConnectionHub::currentStatusJSON() const {
    bool running = false;
    std::string error;
    Value peers;
    int port = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        running = running_;
        error = lastError_;
        peers = peerListLocked();
        port = boundPort_ != 0 ? boundPort_ : configuration_.port;
    }
    Value status = Value::object();
    status["running"] = running;
    // An error text outranks the running flag, so the state is "error" whenever lastError_ is set.
    status["state"] = !error.empty() ? "error" : running ? "running" : "off";
    status["address"] = "ws://127.0.0.1:" + std::to_string(port);
    status["peers"] = std::move(peers);
    status["error"] = error;
    Value allowed = Value::array();
    // allowedOrigins() and originRequests() lock for themselves, which is why the block above has
    // ended. The parts of one status may therefore stem from slightly different moments.
    for (const auto& origin : allowedOrigins()) allowed.push_back(origin);
    Value requests = Value::array();
    for (const auto& r : originRequests()) {
        Value request = Value::object();
        request["origin"] = r.origin;
        request["program"] = r.program;
        request["otherOrigins"] = r.otherOrigins;
        request["firstAskedMs"] = r.firstAskedMs;
        request["lastAskedMs"] = r.lastAskedMs;
        request["count"] = r.count;
        requests.push_back(std::move(request));
    }
    status["allowedOrigins"] = std::move(allowed);
    status["originRequests"] = std::move(requests);
    status["refusedOrigins"] = [this] { std::lock_guard<std::mutex> guard(lock_); return originRequests_.refusedJSON(); }();
    return json::encodeCompactOrNone(status).value_or(kFallbackStatus);
}

std::string ConnectionHub::clustersJSON() const {
    Value list = Value::array();
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& cluster : clusters_) list.push_back(clusterObjectLocked(*cluster));
    }
    return json::encodeCompactOrNone(list).value_or("[]");
}

std::optional<std::string> ConnectionHub::takeLocalRejectionJSON() {
    std::optional<std::string> reason;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The swap empties the slot, so each reason is handed out once.
        reason.swap(pendingLocalRejection_);
    }
    if (!reason) return std::nullopt;
    Value document = Value::object();
    document["reason"] = *reason;
    return json::encodeCompactOrNone(document);
}

namespace {

// Text that does not parse within the bounds, or is not an object, is ignored. Exceptions from fn
// are swallowed too, so the bridge call returns without reporting a failure.
template <class Fn>
void withPageObject(std::string_view text, Fn&& fn) {
    try {
        auto parsed = hub::parseInput(text, ConnectionHub::messageBounds()).value;
        if (!parsed || !parsed->is_object()) return;
        fn(*parsed);
    } catch (const std::exception&) {
    }
}

}  // namespace

void ConnectionHub::announceFromBridge(std::string_view text) {
    withPageObject(text, [&](const Value& o) {
        const Value* groups = hub::member(o, "groups");
        // Missing groups count as an empty array, so such a call announces an empty roster instead
        // of leaving the old one untouched.
        setRoster(stringOr(o, "program", kApplicationProgram), groups ? *groups : Value::array());
    });
}

void ConnectionHub::connectFromBridge(std::string_view text) {
    withPageObject(text, [&](const Value& o) {
        connectGroup(stringOr(o, "fromProgram", kApplicationProgram), stringOr(o, "toProgram", ""),
                     stringOr(o, "groupName", ""), stringOr(o, "groupType", ""));
    });
}

void ConnectionHub::disconnectFromBridge(std::string_view text) {
    withPageObject(text, [&](const Value& o) {
        // The whole cluster, whoever its members are, when the page asks so.
        if (hub::boolMember(o, "wholeCluster").value_or(false)) {
            removeCluster(stringOr(o, "clusterId", ""));
            return;
        }
        disconnectGroup(stringOr(o, "clusterId", ""), stringOr(o, "groupName", ""),
                        stringOr(o, "program", kApplicationProgram));
    });
}

void ConnectionHub::syncFromBridge(std::string_view text) {
    withPageObject(text, [&](const Value& o) {
        // The whole page object is passed as the contribution, program and group keys included; a
        // missing ts becomes 0.
        applySync(stringOr(o, "program", kApplicationProgram), stringOr(o, "groupName", ""),
                  stringOr(o, "groupType", ""), o, hub::numberMember(o, "ts").value_or(0));
    });
}

}  // namespace hushwall
