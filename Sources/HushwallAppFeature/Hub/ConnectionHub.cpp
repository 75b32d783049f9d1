#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include "HushwallAppFeature/Hub/HubOriginPolicy.hpp"
#include "HushwallAppFeature/Hub/HubServer.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace hushwall {

using hub::Value;

namespace {

constexpr const char* kFallbackStatus = R"({"running":false,"state":"off","peers":[]})";
constexpr uint16_t kClosePolicyViolation = 1008;

std::string stringOr(const Value& object, std::string_view key, std::string fallback) {
    return hub::stringMember(object, key).value_or(std::move(fallback));
}

template <class Fn>
void guarded(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception&) {
    }
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Value kindMessage(const char* kind) {
    Value message = Value::object();
    message["kind"] = kind;
    return message;
}

}  // namespace

ConnectionHub::ConnectionHub(Configuration configuration) : configuration_(std::move(configuration)) {
    if (configuration_.defaultsDirectory) {
        defaults_.emplace(*configuration_.defaultsDirectory);
        saver_ = std::make_unique<hub::ClusterSaver>([this] { return savedClustersText(); },
                                                     [this](const std::string& bytes) { defaults_->setData(kClustersKey, bytes); });
    }
}

ConnectionHub::~ConnectionHub() {
    stop();
    saver_.reset();
}

ConnectionHub& ConnectionHub::shared() {
    static ConnectionHub hub(Configuration{kDefaultPort, UserDefaultsStore::standardDirectory(), std::nullopt});
    return hub;
}

// ---- start and stop ----

void ConnectionHub::start() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (listening_) return;
    }
    stop();
    {
        std::lock_guard<std::mutex> guard(lock_);
        lastError_.clear();
        if (clusters_.empty()) restoreClustersLocked();
    }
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
    }
    hub::ServerEvents events;
    events.ready = [this](uint16_t port) {
        std::lock_guard<std::mutex> guard(lock_);
        listening_ = true;
        running_ = true;
        boundPort_ = port;
    };
    // Nothing may unwind into libsoup's callbacks.
    events.accepted = [this](uint64_t key, const std::string& origin) { guarded([&] { accept(key, origin); }); };
    events.originRefused = [this](const std::string& origin) { guarded([&] { noteRefusedOrigin(origin); }); };
    events.sweep = [this] { guarded([&] { closeSilentPeers(); }); };
    events.message = [this](uint64_t key, std::string_view bytes) { handleIncoming(key, bytes); };
    events.closed = [this](uint64_t key) { guarded([&] { removePeer(key); }); };
    events.listenerFailed = [this](const std::string& error) { listenerFailed(error); };
    server_ = std::make_unique<hub::HubServer>(HubOriginPolicy(std::move(origins)), std::move(events));
    auto result = server_->start(static_cast<uint16_t>(configuration_.port));
    if (!result.ok) {
        server_.reset();
        std::lock_guard<std::mutex> guard(lock_);
        lastError_ = result.error.empty() ? "listener failed" : result.error;
        running_ = false;
        listening_ = false;
    }
}

void ConnectionHub::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        listening_ = false;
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
    std::lock_guard<std::mutex> guard(lock_);
    peers_[key] = Peer{makeUuidString(), "", false, key, origin, steadyMs()};
}

void ConnectionHub::closePeer(uint64_t key) {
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
        const int64_t now = steadyMs();
        for (const auto& [key, peer] : peers_) {
            if (!peer.connected && now - peer.acceptedAtMs >= kHelloTimeoutMs) silent.push_back(key);
        }
    }
    for (uint64_t key : silent) closePeer(key);
}

// ---- pairing ----

void ConnectionHub::loadOriginsLocked() {
    if (originsLoaded_) return;
    originsLoaded_ = true;
    if (configuration_.allowedOrigins) {
        allowedOrigins_ = *configuration_.allowedOrigins;
    } else if (defaults_) {
        allowedOrigins_ = HubOriginPolicy::allowedOriginsFrom(*defaults_);
    }
}

void ConnectionHub::noteRefusedOrigin(const std::string& origin) {
    const int64_t wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    std::lock_guard<std::mutex> guard(lock_);
    originRequests_.asked(origin, steadyMs(), wallMs);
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
            if (!policy.allows(peer.origin)) closing.push_back(key);
        }
    }
    if (defaults_) HubOriginPolicy::saveAllowedOrigins(*defaults_, list);
    if (server_) {
        server_->setOrigins(HubOriginPolicy(list));
        for (uint64_t key : closing) server_->drop(key, kClosePolicyViolation);
    }
}

void ConnectionHub::refuseOrigin(const std::string& origin) {
    std::lock_guard<std::mutex> guard(lock_);
    originRequests_.refused(origin);
}

std::vector<std::string> ConnectionHub::allowedOrigins() const {
    std::lock_guard<std::mutex> guard(lock_);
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
        peers_.erase(it);
        if (!program.empty()) {
            rosters_.erase(program);
            for (const auto& cluster : clusters_) {
                if (cluster->members.count(program)) broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
            }
        }
        broadcastLocked(peersMessageLocked());
    }
    flush();
}

void ConnectionHub::handleIncoming(uint64_t key, std::string_view bytes) {
    if (bytes.empty()) return;
    try {
        auto message = hub::parseInput(bytes, kMaxMessageDepth);
        if (!message || !message->is_object()) return;
        handleMessage(key, *message);
    } catch (const std::exception&) {
        // A message that cannot be handled is dropped like an unknown one.
    }
}

void ConnectionHub::handleMessage(uint64_t key, const Value& message) {
    auto kind = hub::stringMember(message, "kind");
    if (!kind) return;

    if (*kind == "hello") {
        std::string program = stringOr(message, "program", "browser");
        if (program == kApplicationProgram) {
            if (auto* server = hub::HubServer::current()) server->close(key, kClosePolicyViolation);
            removePeer(key);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (auto it = peers_.find(key); it != peers_.end()) {
                it->second.program = program;
                it->second.connected = true;
            }
            Value welcome = kindMessage("welcome");
            welcome["peers"] = peerListLocked();
            sendLocked(key, std::move(welcome));
            broadcastLocked(peersMessageLocked());
            Value snapshot = kindMessage("clusters");
            Value list = Value::array();
            for (const auto& cluster : clusters_) list.push_back(clusterObjectLocked(*cluster));
            snapshot["clusters"] = std::move(list);
            sendLocked(key, std::move(snapshot));
        }
        flush();
        return;
    }
    if (*kind == "ping") {
        Value pong = kindMessage("pong");
        pong["t"] = hub::numberValue(hub::numberMember(message, "t").value_or(0));
        {
            std::lock_guard<std::mutex> guard(lock_);
            sendLocked(key, std::move(pong));
        }
        flush();
        return;
    }

    const bool connect = *kind == "connect-group";
    if (!connect && *kind != "groups-announce" && *kind != "disconnect-group" && *kind != "group-sync") return;

    std::string program;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = peers_.find(key);
        if (it != peers_.end()) {
            program = it->second.program;
        } else {
            program = stringOr(message, connect ? "fromProgram" : "program", "");
            if (program == kApplicationProgram) return;
        }
    }

    // A peer over a bound is closed; what it sent is not taken.
    auto tooLong = [&](const char* key, size_t limit) {
        const Value* list = hub::member(message, key);
        return list && list->is_array() && list->size() > limit;
    };
    if ((*kind == "groups-announce" && tooLong("groups", kMaxRosterGroups)) ||
        (*kind == "group-sync" && (tooLong("sites", kMaxListEntries) || tooLong("apps", kMaxListEntries)))) {
        closePeer(key);
        return;
    }

    if (*kind == "groups-announce") {
        const Value* groups = hub::member(message, "groups");
        setRoster(program, groups ? *groups : Value::array());
    } else if (connect) {
        connectGroup(program, stringOr(message, "toProgram", ""), stringOr(message, "groupName", ""),
                     stringOr(message, "groupType", ""));
    } else if (*kind == "disconnect-group") {
        disconnectGroup(stringOr(message, "clusterId", ""), stringOr(message, "groupName", ""), program);
    } else {
        applySync(program, stringOr(message, "groupName", ""), stringOr(message, "groupType", ""), message,
                  hub::numberMember(message, "ts").value_or(0));
    }
}

// ---- sending ----

std::vector<uint64_t> ConnectionHub::helloedConnectionsLocked() const {
    std::vector<uint64_t> keys;
    for (const auto& [key, peer] : peers_) {
        if (peer.connected) keys.push_back(peer.connection);
    }
    return keys;
}

void ConnectionHub::sendLocked(uint64_t key, Value message) { outbox_.push_back({{key}, std::move(message)}); }

void ConnectionHub::broadcastLocked(Value message) {
    auto keys = helloedConnectionsLocked();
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
            batch.swap(outbox_);
        }
        for (auto& out : batch) {
            if (auto text = json::encodeCompactOrNone(out.message)) server->send(std::move(out.keys), std::move(*text));
        }
    } else if (server_) {
        server_->post([this] { guarded([&] { flush(); }); });
    }
}

void ConnectionHub::rejectTo(const std::string& program, const std::string& reason) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (program == kApplicationProgram) {
            pendingLocalRejection_ = reason;
            return;
        }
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
    std::set<std::string> online{kApplicationProgram};
    for (const auto& [key, peer] : peers_) {
        if (peer.connected && !peer.program.empty()) online.insert(peer.program);
    }
    return online;
}

Value ConnectionHub::clusterObjectLocked(const ClusterState& cluster) const {
    return hub::clusterObject(cluster, onlineProgramsLocked());
}

// ---- rosters and clusters ----

bool ConnectionHub::rosterHasEligibleLocked(const std::string& program, const std::string& name,
                                            const std::string& type) const {
    return rosterGroupIdLocked(program, name, type).has_value();
}

std::optional<std::string> ConnectionHub::rosterGroupIdLocked(const std::string& program, const std::string& name,
                                                              const std::string& type) const {
    auto it = rosters_.find(program);
    if (it == rosters_.end()) return std::nullopt;
    for (const auto& g : it->second) {
        if (g.name == name && g.type == type && !g.frozen) return g.id;
    }
    return std::nullopt;
}

ConnectionHub::ClusterState* ConnectionHub::clusterByIdLocked(const std::string& id) {
    for (const auto& cluster : clusters_) {
        if (cluster->id == id) return cluster.get();
    }
    return nullptr;
}

void ConnectionHub::removeClusterLocked(const ClusterState* cluster) {
    std::erase_if(clusters_, [&](const std::unique_ptr<ClusterState>& c) { return c.get() == cluster; });
}

void ConnectionHub::setRoster(const std::string& program, const Value& groups) {
    if (program.empty()) return;
    std::vector<GroupInfo> roster;
    if (hub::isArrayOf(groups, &Value::is_object)) {
        for (const auto& g : groups) {
            roster.push_back(GroupInfo{hub::stringMember(g, "id").value_or(""), hub::stringMember(g, "name").value_or(""),
                                       hub::stringMember(g, "type").value_or(""),
                                       hub::boolMember(g, "frozen").value_or(false)});
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        rosters_[program] = roster;
        bool changed = false;
        std::vector<ClusterState*> emptied;
        for (const auto& owned : clusters_) {
            ClusterState& cluster = *owned;
            if (!cluster.members.count(program)) continue;
            std::string gid;
            if (auto it = cluster.memberGroupIds.find(program); it != cluster.memberGroupIds.end()) gid = it->second;
            auto matches = [&](const GroupInfo& g) { return g.name == cluster.groupName && g.type == cluster.groupType; };
            if (gid.empty()) {
                auto first = std::find_if(roster.begin(), roster.end(), matches);
                if (first != roster.end() && !first->id.empty()) {
                    gid = first->id;
                    cluster.memberGroupIds[program] = gid;
                    changed = true;
                }
            }
            const bool holds = std::any_of(roster.begin(), roster.end(),
                                           [&](const GroupInfo& g) { return matches(g) && (gid.empty() || g.id == gid); });
            if (holds) continue;
            cluster.members.erase(program);
            cluster.memberGroupIds.erase(program);
            cluster.contributions.erase(program);
            changed = true;
            if (cluster.members.size() < 2) {
                cluster.members.clear();
                emptied.push_back(&cluster);
            }
            broadcastLocked(clusterUpdated(clusterObjectLocked(cluster)));
        }
        for (auto* cluster : emptied) removeClusterLocked(cluster);
        if (changed) persistClustersLocked();
    }
    flush();
}

void ConnectionHub::connectGroup(const std::string& from, const std::string& to, const std::string& groupName,
                                 const std::string& groupType) {
    if (from.empty() || to.empty() || groupName.empty() || from == to) return;
    {
        std::unique_lock<std::mutex> guard(lock_);
        const bool fromOk = rosterHasEligibleLocked(from, groupName, groupType);
        const bool toOk = rosterHasEligibleLocked(to, groupName, groupType);
        if (!fromOk || !toOk) {
            guard.unlock();
            rejectTo(from, !fromOk ? std::string("this group must be unfrozen to connect")
                                   : "no matching unfrozen \"" + groupName + "\" group on " + to);
            return;
        }
        ClusterState* cluster = nullptr;
        for (const auto& c : clusters_) {
            if (c->groupName == groupName && c->groupType == groupType) {
                cluster = c.get();
                break;
            }
        }
        // A program that would pass the cluster bounds gets no new link.
        std::string full;
        for (const auto* program : {&from, &to}) {
            if (cluster && cluster->members.count(*program)) continue;
            const auto count = std::count_if(clusters_.begin(), clusters_.end(),
                                             [&](const auto& c) { return c->members.count(*program) > 0; });
            if (static_cast<size_t>(count) >= kMaxClustersPerProgram) {
                full = *program;
                break;
            }
        }
        if (full.empty() && cluster == nullptr && clusters_.size() >= kMaxClusters) full = "the hub";
        if (!full.empty()) {
            guard.unlock();
            rejectTo(from, "too many linked groups on " + full);
            return;
        }
        if (cluster == nullptr) {
            auto fresh = std::make_unique<ClusterState>();
            fresh->id = makeUuidString();
            fresh->groupName = groupName;
            fresh->groupType = groupType;
            cluster = fresh.get();
            clusters_.push_back(std::move(fresh));
        }
        cluster->members.insert(from);
        cluster->members.insert(to);
        for (const auto* program : {&from, &to}) {
            auto gid = rosterGroupIdLocked(*program, groupName, groupType);
            if (gid && !gid->empty()) cluster->memberGroupIds[*program] = *gid;
        }
        persistClustersLocked();
        broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
    }
    flush();
}

void ConnectionHub::disconnectGroup(const std::string& clusterId, const std::string& groupName,
                                    const std::string& program) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ClusterState* cluster = clusterId.empty() ? nullptr : clusterByIdLocked(clusterId);
        if (cluster == nullptr) {
            for (const auto& c : clusters_) {
                if (c->groupName == groupName) {
                    cluster = c.get();
                    break;
                }
            }
        }
        if (cluster == nullptr) return;
        cluster->members.erase(program);
        cluster->memberGroupIds.erase(program);
        cluster->contributions.erase(program);
        const bool remove = cluster->members.size() < 2;
        if (remove) cluster->members.clear();
        broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
        if (remove) removeClusterLocked(cluster);
        persistClustersLocked();
    }
    flush();
}

// ---- merge ----

void ConnectionHub::applySync(const std::string& program, const std::string& groupName, const std::string&,
                              const Value& contribution, double ts) {
    if (program.empty() || groupName.empty()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ClusterState* cluster = nullptr;
        for (const auto& c : clusters_) {
            if (c->groupName == groupName && c->members.count(program)) {
                cluster = c.get();
                break;
            }
        }
        if (cluster == nullptr) return;
        Value before = clusterObjectLocked(*cluster);
        // Saving publishes the shared usage too.
        if (hub::applyContribution(*cluster, program, contribution, ts)) {
            persistClustersLocked();
        } else {
            publishUsageLocked();
        }
        Value after = clusterObjectLocked(*cluster);
        if (hub::deepEqual(before, after)) return;
        broadcastLocked(clusterUpdated(std::move(after)));
    }
    flush();
}

std::optional<ConnectionHub::SharedUsage> ConnectionHub::sharedUsage(const std::string& groupName) const {
    if (groupName.empty()) return std::nullopt;
    std::lock_guard<std::mutex> guard(usageLock_);
    auto it = appUsage_.find(groupName);
    if (it == appUsage_.end()) return std::nullopt;
    return it->second;
}

void ConnectionHub::publishUsageLocked() {
    std::map<std::string, SharedUsage, std::less<>> usage;
    for (const auto& c : clusters_) {
        if (c->members.count(kApplicationProgram)) usage.emplace(c->groupName, SharedUsage{c->sharedUsageMs, c->sharedUsageResetAtMs});
    }
    std::lock_guard<std::mutex> guard(usageLock_);
    appUsage_.swap(usage);
}

// ---- saved clusters ----

void ConnectionHub::persistClustersLocked() {
    publishUsageLocked();
    if (saver_) saver_->markChanged();
}

std::optional<std::string> ConnectionHub::savedClustersText() const {
    // Only a copy under the lock; the saved form is built after it is released.
    std::vector<ClusterState> copies;
    {
        std::lock_guard<std::mutex> guard(lock_);
        copies.reserve(clusters_.size());
        for (const auto& cluster : clusters_) copies.push_back(*cluster);
    }
    Value list = Value::array();
    for (const auto& cluster : copies) list.push_back(hub::savedObject(cluster));
    return json::encodeCompactOrNone(list);
}

void ConnectionHub::restoreClustersLocked() {
    if (!defaults_) return;
    // A save still to be written is newer than what is stored.
    if (saver_ && !saver_->idle()) return;
    auto bytes = defaults_->data(kClustersKey);
    if (!bytes) return;
    auto parsed = hub::parseInput(*bytes, json::kMaxParseDepth);
    if (!parsed || !hub::isArrayOf(*parsed, &Value::is_object)) return;
    for (const auto& object : *parsed) {
        auto cluster = hub::clusterFromSaved(object);
        if (!cluster || cluster->members.size() < 2) continue;
        if (ClusterState* existing = clusterByIdLocked(cluster->id)) {
            *existing = std::move(*cluster);
        } else {
            clusters_.push_back(std::make_unique<ClusterState>(std::move(*cluster)));
        }
    }
    publishUsageLocked();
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
    status["state"] = !error.empty() ? "error" : running ? "running" : "off";
    status["address"] = "ws://127.0.0.1:" + std::to_string(port);
    status["peers"] = std::move(peers);
    status["error"] = error;
    Value allowed = Value::array();
    for (const auto& origin : allowedOrigins()) allowed.push_back(origin);
    Value requests = Value::array();
    for (const auto& r : originRequests()) {
        Value request = Value::object();
        request["origin"] = r.origin;
        request["firstAskedMs"] = r.firstAskedMs;
        request["lastAskedMs"] = r.lastAskedMs;
        request["count"] = r.count;
        requests.push_back(std::move(request));
    }
    status["allowedOrigins"] = std::move(allowed);
    status["originRequests"] = std::move(requests);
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
        reason.swap(pendingLocalRejection_);
    }
    if (!reason) return std::nullopt;
    Value document = Value::object();
    document["reason"] = *reason;
    return json::encodeCompactOrNone(document);
}

namespace {

template <class Fn>
void withPageObject(std::string_view text, Fn&& fn) {
    try {
        auto parsed = hub::parseInput(text, ConnectionHub::kMaxMessageDepth);
        if (!parsed || !parsed->is_object()) return;
        fn(*parsed);
    } catch (const std::exception&) {
    }
}

}  // namespace

void ConnectionHub::announceFromBridge(std::string_view text) {
    withPageObject(text, [&](const Value& o) {
        const Value* groups = hub::member(o, "groups");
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
        disconnectGroup(stringOr(o, "clusterId", ""), stringOr(o, "groupName", ""),
                        stringOr(o, "program", kApplicationProgram));
    });
}

void ConnectionHub::syncFromBridge(std::string_view text) {
    withPageObject(text, [&](const Value& o) {
        applySync(stringOr(o, "program", kApplicationProgram), stringOr(o, "groupName", ""),
                  stringOr(o, "groupType", ""), o, hub::numberMember(o, "ts").value_or(0));
    });
}

}  // namespace hushwall
