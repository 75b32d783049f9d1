#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include "HushwallAppFeature/Hub/HubOriginPolicy.hpp"
#include "HushwallAppFeature/Hub/HubPeerTexts.hpp"
#include "HushwallAppFeature/Hub/HubServer.hpp"
#include "HushwallAppFeature/Hub/HubStamps.hpp"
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

// The saved clusters are our own text, read within bounds of their own.
json::InputBounds savedBounds() {
    json::InputBounds bounds;
    bounds.maxDepth = json::kMaxParseDepth;
    bounds.maxKeysPerObject = 256;
    bounds.maxElementsPerArray = 10000;
    bounds.maxNodes = 2000000;
    bounds.maxStringBytes = 16 * 1024 * 1024;
    return bounds;
}

bool shortText(const std::string& text) { return text.size() <= ConnectionHub::kMaxRosterTextBytes; }

Value kindMessage(const char* kind) {
    Value message = Value::object();
    message["kind"] = kind;
    return message;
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

double ConnectionHub::nowMs() const {
    if (wallClock_) return wallClock_();
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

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
        if (expireMembersLocked()) persistClustersLocked();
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
        // Origins removed while the hub was not running.
        dropDisallowedProgramsLocked();
        outbox_.clear();  // no one to tell yet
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
    events.originRefused = [this](const std::string& origin, const hub::OriginRequests::Asker& asker) {
        guarded([&] { noteRefusedOrigin(origin, asker); });
    };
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
    {
        std::lock_guard<std::mutex> guard(lock_);
        const std::string originKey = originKeyLocked(origin);
        const auto same = std::count_if(peers_.begin(), peers_.end(),
                                        [&](const auto& entry) { return originKeyLocked(entry.second.origin) == originKey; });
        if (static_cast<size_t>(same) < kMaxConnectionsPerOrigin) {
            peers_[key] = Peer{makeUuidString(), "", false, key, origin, steadyMs()};
            return;
        }
    }
    closePeer(key);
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
        if (const double now = nowMs(); now - lastExpiryCheckMs_ >= 3600.0 * 1000 || now < lastExpiryCheckMs_) {
            lastExpiryCheckMs_ = now;
            if (expireMembersLocked()) persistClustersLocked();
        }
        const int64_t now = steadyMs();
        for (const auto& [key, peer] : peers_) {
            if (!peer.connected && now - peer.acceptedAtMs >= kHelloTimeoutMs) silent.push_back(key);
        }
    }
    for (uint64_t key : silent) closePeer(key);
    flush();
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
        dropDisallowedProgramsLocked();
    }
    if (defaults_) HubOriginPolicy::saveAllowedOrigins(*defaults_, list);
    if (server_) {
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
        peers_.erase(it);
        // Another connection of the program keeps it online, roster and all.
        if (!program.empty() && wasConnected && !onlineLocked(program)) programLeftLocked(program);
        broadcastLocked(peersMessageLocked());
    }
    flush();
}

void ConnectionHub::programLeftLocked(const std::string& program) {
    rosters_.erase(program);
    seenLocked(program);
    for (const auto& cluster : clusters_) {
        if (cluster->members.count(program)) broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
    }
    pruneOwnersLocked();
}

void ConnectionHub::handleIncoming(uint64_t key, std::string_view bytes) {
    if (bytes.empty()) return;
    try {
        auto parsed = hub::parseInput(bytes, messageBounds());
        if (parsed.outcome == json::BoundedParse::Outcome::overBounds) {
            closePeer(key);
            return;
        }
        if (!parsed.value || !parsed.value->is_object()) return;
        handleMessage(key, *parsed.value);
    } catch (const std::exception&) {
        // A message that cannot be handled is dropped like an unknown one.
    }
}

void ConnectionHub::handleMessage(uint64_t key, const Value& message) {
    auto kind = hub::stringMember(message, "kind");
    if (!kind) return;

    if (*kind == "hello") {
        hello(key, message);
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
        // A connection the hub did not take, or whose origin is no longer
        // allowed, acts for no one.
        if (it == peers_.end() || !HubOriginPolicy::entryIn(allowedOrigins_, it->second.origin)) return;
        program = it->second.program;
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
        SyncResult result;
        {
            std::lock_guard<std::mutex> guard(lock_);
            result = syncLocked(program, stringOr(message, "groupName", ""), message,
                                hub::numberMember(message, "ts").value_or(0));
        }
        flush();
        if (result == SyncResult::malformed) closePeer(key);
    }
}

// A name belongs to the origin that first said it, whose connections
// may all give it; a new name counts against the origin's bound.
bool ConnectionHub::mayTakeNameLocked(const std::string& program, const std::string& origin) const {
    if (auto owner = owners_.find(program); owner != owners_.end()) return owner->second == origin;
    const std::string originKey = originKeyLocked(origin);
    const auto owned = std::count_if(owners_.begin(), owners_.end(),
                                     [&](const auto& entry) { return originKeyLocked(entry.second) == originKey; });
    return static_cast<size_t>(owned) < kMaxProgramsPerOrigin;
}

void ConnectionHub::hello(uint64_t key, const Value& message) {
    std::string program = stringOr(message, "program", "browser");
    if (program == kApplicationProgram) {
        if (auto* server = hub::HubServer::current()) server->close(key, kClosePolicyViolation);
        removePeer(key);
        return;
    }
    // A name is shown as it is read, or not taken.
    bool refused = program.size() > kMaxProgramBytes || !hub::isShownAsRead(program);
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = peers_.find(key);
        if (it == peers_.end()) return;
        Peer& peer = it->second;
        if (!HubOriginPolicy::entryIn(allowedOrigins_, peer.origin)) refused = true;
        if (!refused && !program.empty() && program != peer.program) refused = !mayTakeNameLocked(program, peer.origin);
        if (!refused) {
            const std::string previous = peer.program;
            peer.program = program;
            peer.connected = true;
            if (!program.empty()) {
                owners_.emplace(program, peer.origin);
                bool claimed = false;
                for (const auto& cluster : clusters_) {
                    if (cluster->members.count(program) && !cluster->memberOrigins.count(program)) {
                        cluster->memberOrigins[program] = peer.origin;
                        claimed = true;
                    }
                }
                seenLocked(program);
                if (claimed) persistClustersLocked();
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
            // Renamed away from the last connection of its old name.
            if (!previous.empty() && previous != program && !onlineLocked(previous)) programLeftLocked(previous);
        }
    }
    if (refused) closePeer(key);
    flush();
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
            GroupInfo info{hub::stringMember(g, "id").value_or(""), hub::stringMember(g, "name").value_or(""),
                           hub::stringMember(g, "type").value_or(""), hub::boolMember(g, "frozen").value_or(false)};
            // A group with texts past the bound is not one that can be linked.
            if (shortText(info.id) && shortText(info.name) && shortText(info.type)) roster.push_back(std::move(info));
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
                    hub::measure(cluster);
                    changed = true;
                }
            }
            const bool holds = std::any_of(roster.begin(), roster.end(),
                                           [&](const GroupInfo& g) { return matches(g) && (gid.empty() || g.id == gid); });
            if (holds) continue;
            changed = true;
            if (dropMembersLocked(cluster, {program})) emptied.push_back(&cluster);
            broadcastLocked(clusterUpdated(clusterObjectLocked(cluster)));
        }
        for (auto* cluster : emptied) removeClusterLocked(cluster);
        if (changed) {
            pruneOwnersLocked();
            persistClustersLocked();
        }
    }
    flush();
}

void ConnectionHub::connectGroup(const std::string& from, const std::string& to, const std::string& groupName,
                                 const std::string& groupType) {
    if (from.empty() || to.empty() || groupName.empty() || from == to) return;
    {
        std::unique_lock<std::mutex> guard(lock_);
        // Members long gone make no room for anyone.
        if (expireMembersLocked()) persistClustersLocked();
        const bool fromOk = rosterHasEligibleLocked(from, groupName, groupType);
        const bool toOk = rosterHasEligibleLocked(to, groupName, groupType);
        if (!fromOk || !toOk) {
            guard.unlock();
            flush();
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
        std::string refusal;
        // A cluster frozen anywhere takes no new member: the newcomer could
        // take back what the others shared.
        const bool newcomer = cluster && (!cluster->members.count(from) || !cluster->members.count(to));
        if (newcomer) {
            if (hub::freezeStrength(hub::member(cluster->sharedScalars, "freezeMode")) >= 2) {
                refusal = "the linked \"" + groupName + "\" group is frozen";
            }
            for (const auto& member : cluster->members) {
                if (!refusal.empty()) break;
                auto roster = rosters_.find(member);
                if (roster == rosters_.end()) continue;
                auto gid = cluster->memberGroupIds.find(member);
                for (const auto& g : roster->second) {
                    const bool same = g.name == groupName && g.type == groupType &&
                                      (gid == cluster->memberGroupIds.end() || gid->second.empty() || g.id == gid->second);
                    if (same && g.frozen) {
                        refusal = "the linked \"" + groupName + "\" group is frozen on " + member;
                        break;
                    }
                }
            }
        }
        // An origin that would pass the cluster bounds gets no new link.
        if (refusal.empty()) {
            std::set<std::string> counted;
            for (const auto* program : {&from, &to}) {
                if (cluster && cluster->members.count(*program)) continue;
                auto owner = ownerKeyLocked(*program);
                if (!owner || counted.count(*owner)) continue;
                counted.insert(*owner);
                const bool already = cluster && std::any_of(cluster->members.begin(), cluster->members.end(), [&](const std::string& m) {
                    return ownerKeyLocked(m) == owner;
                });
                if (!already && clustersOfOriginLocked(*owner) >= kMaxClustersPerOrigin) {
                    refusal = "too many linked groups from " + *owner;
                    break;
                }
            }
        }
        if (refusal.empty() && cluster == nullptr && clusters_.size() >= kMaxClusters) {
            refusal = "too many linked groups on the hub";
        }
        ClusterState trial;
        if (refusal.empty()) {
            if (cluster) {
                trial = *cluster;
            } else {
                trial.id = makeUuidString();
                trial.groupName = groupName;
                trial.groupType = groupType;
            }
            const double now = nowMs();
            for (const auto* program : {&from, &to}) {
                trial.members.insert(*program);
                auto gid = rosterGroupIdLocked(*program, groupName, groupType);
                if (gid && !gid->empty()) trial.memberGroupIds[*program] = *gid;
                if (auto owner = owners_.find(*program); owner != owners_.end()) trial.memberOrigins[*program] = owner->second;
                if (*program != kApplicationProgram) trial.lastSeenMs[*program] = now;
            }
            hub::measure(trial);
            if (trial.members.size() > kMaxMembersPerCluster) {
                refusal = "too many programs in the linked \"" + groupName + "\" group";
            } else if (snapshotBytesLocked() - (cluster ? cluster->objectBytes : 0) + trial.objectBytes > kMaxSnapshotBytes) {
                refusal = "too many linked groups on the hub";
            }
        }
        if (!refusal.empty()) {
            guard.unlock();
            flush();
            rejectTo(from, refusal);
            return;
        }
        if (cluster) {
            *cluster = std::move(trial);
        } else {
            clusters_.push_back(std::make_unique<ClusterState>(std::move(trial)));
            cluster = clusters_.back().get();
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
        const bool remove = dropMembersLocked(*cluster, {program});
        broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
        if (remove) removeClusterLocked(cluster);
        pruneOwnersLocked();
        persistClustersLocked();
    }
    flush();
}

void ConnectionHub::removeCluster(const std::string& clusterId) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ClusterState* cluster = clusterByIdLocked(clusterId);
        if (cluster == nullptr) return;
        dropMembersLocked(*cluster, std::set<std::string>(cluster->members));
        broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
        removeClusterLocked(cluster);
        pruneOwnersLocked();
        persistClustersLocked();
    }
    flush();
}

// ---- owners and bounds ----

// The programs of origins no longer allowed leave every cluster, with what
// they contributed, and their names are free again.
void ConnectionHub::dropDisallowedProgramsLocked() {
    auto allowed = [&](const std::string& origin) { return HubOriginPolicy::entryIn(allowedOrigins_, origin) != nullptr; };
    std::set<std::string> gone;
    for (const auto& [program, owner] : owners_) {
        if (!allowed(owner)) gone.insert(program);
    }
    for (const auto& cluster : clusters_) {
        for (const auto& [program, owner] : cluster->memberOrigins) {
            if (!allowed(owner)) gone.insert(program);
        }
    }
    if (gone.empty()) return;
    std::vector<ClusterState*> emptied;
    bool changed = false;
    for (const auto& cluster : clusters_) {
        const bool touched =
            std::any_of(gone.begin(), gone.end(), [&](const std::string& p) { return cluster->members.count(p) > 0; });
        if (!touched) continue;
        changed = true;
        if (dropMembersLocked(*cluster, gone)) emptied.push_back(cluster.get());
        broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
    }
    for (auto* cluster : emptied) removeClusterLocked(cluster);
    for (const auto& program : gone) {
        rosters_.erase(program);
        owners_.erase(program);
    }
    if (changed) persistClustersLocked();
}

bool ConnectionHub::dropMembersLocked(ClusterState& cluster, const std::set<std::string>& programs) {
    bool contributed = false;
    for (const auto& program : programs) {
        cluster.members.erase(program);
        cluster.memberGroupIds.erase(program);
        cluster.memberOrigins.erase(program);
        cluster.lastSeenMs.erase(program);
        contributed = cluster.contributions.erase(program) > 0 || contributed;
    }
    // The freeze is the strongest of those left.
    if (contributed) hub::mergeFreeze(cluster);
    const bool gone = cluster.members.size() < 2;
    if (gone) cluster.members.clear();
    hub::measure(cluster);
    return gone;
}

bool ConnectionHub::expireMembersLocked() {
    const double now = nowMs();
    const auto online = onlineProgramsLocked();
    bool changed = false;
    std::vector<ClusterState*> emptied;
    for (const auto& owned : clusters_) {
        ClusterState& cluster = *owned;
        std::set<std::string> expired;
        for (const auto& program : cluster.members) {
            if (program == kApplicationProgram) continue;
            if (online.count(program)) {
                cluster.lastSeenMs[program] = now;
                continue;
            }
            auto seen = cluster.lastSeenMs.find(program);
            // Known from before members were timed: seen now.
            if (seen == cluster.lastSeenMs.end()) {
                cluster.lastSeenMs[program] = now;
                changed = true;
            } else if (now - seen->second >= kMemberExpiryMs) {
                expired.insert(program);
            }
        }
        if (expired.empty()) continue;
        changed = true;
        if (dropMembersLocked(cluster, expired)) emptied.push_back(&cluster);
        broadcastLocked(clusterUpdated(clusterObjectLocked(cluster)));
    }
    for (auto* cluster : emptied) removeClusterLocked(cluster);
    if (changed) pruneOwnersLocked();
    return changed;
}

void ConnectionHub::seenLocked(const std::string& program) {
    const double now = nowMs();
    bool any = false;
    for (const auto& cluster : clusters_) {
        if (!cluster->members.count(program)) continue;
        cluster->lastSeenMs[program] = now;
        any = true;
    }
    if (any) persistClustersLocked();
}

std::string ConnectionHub::originKeyLocked(const std::string& origin) const {
    const std::string* entry = HubOriginPolicy::entryIn(allowedOrigins_, origin);
    return entry ? *entry : origin;
}

std::optional<std::string> ConnectionHub::ownerKeyLocked(const std::string& program) const {
    auto owner = owners_.find(program);
    if (owner == owners_.end()) return std::nullopt;
    return originKeyLocked(owner->second);
}

bool ConnectionHub::onlineLocked(const std::string& program) const {
    return std::any_of(peers_.begin(), peers_.end(),
                       [&](const auto& entry) { return entry.second.connected && entry.second.program == program; });
}

// Names neither online nor in a cluster are free for anyone.
void ConnectionHub::pruneOwnersLocked() {
    std::erase_if(owners_, [&](const auto& entry) {
        if (onlineLocked(entry.first)) return false;
        return std::none_of(clusters_.begin(), clusters_.end(),
                            [&](const auto& c) { return c->members.count(entry.first) > 0; });
    });
}

size_t ConnectionHub::snapshotBytesLocked() const {
    size_t total = 0;
    for (const auto& cluster : clusters_) total += cluster->objectBytes;
    return total;
}

size_t ConnectionHub::clustersOfOriginLocked(const std::string& originKey) const {
    return static_cast<size_t>(std::count_if(clusters_.begin(), clusters_.end(), [&](const auto& c) {
        return std::any_of(c->members.begin(), c->members.end(),
                           [&](const std::string& m) { return ownerKeyLocked(m) == originKey; });
    }));
}

size_t ConnectionHub::shareOfOriginLocked(const std::string& originKey) const {
    size_t total = 0;
    for (const auto& cluster : clusters_) {
        for (const auto& [program, bytes] : cluster->entryBytes) {
            if (ownerKeyLocked(program) == originKey) total += bytes;
        }
    }
    return total;
}

// ---- merge ----

void ConnectionHub::applySync(const std::string& program, const std::string& groupName, const std::string&,
                              const Value& contribution, double ts) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        syncLocked(program, groupName, contribution, ts);
    }
    flush();
}

ConnectionHub::SyncResult ConnectionHub::syncLocked(const std::string& program, const std::string& groupName,
                                                    const Value& contribution, double ts) {
    if (program.empty() || groupName.empty()) return SyncResult::ignored;
    if (!hub::listsAreShort(contribution)) return SyncResult::malformed;
    ClusterState* cluster = nullptr;
    for (const auto& c : clusters_) {
        if (c->groupName == groupName && c->members.count(program)) {
            cluster = c.get();
            break;
        }
    }
    if (cluster == nullptr) return SyncResult::ignored;
    Value before = clusterObjectLocked(*cluster);
    // Tried on a copy: a contribution past a byte bound is not taken.
    ClusterState trial = *cluster;
    // Stamps and instants on the hub's clock.
    const double now = nowMs();
    const auto judged = hub::judgedContribution(contribution, now);
    const bool stores = hub::applyContribution(trial, program, judged ? *judged : contribution, hub::takenStamp(ts, now));
    hub::boundSharedStamps(trial, now);
    hub::measure(trial);
    // Usage alone is always taken: its few bytes fit within the margin
    // between the snapshot bound and the output bound.
    if (stores || !hub::deepEqual(trial.sharedSnooze, cluster->sharedSnooze)) {
        auto entry = trial.entryBytes.find(program);
        const size_t entryBytes = entry == trial.entryBytes.end() ? 0 : entry->second;
        bool fits = entryBytes <= kMaxContributionBytes && hub::encodedBytes(trial.sharedSnooze) <= kMaxSnoozeBytes &&
                    snapshotBytesLocked() - cluster->objectBytes + trial.objectBytes <= kMaxSnapshotBytes;
        if (fits) {
            if (auto owner = ownerKeyLocked(program)) {
                auto previous = cluster->entryBytes.find(program);
                const size_t was = previous == cluster->entryBytes.end() ? 0 : previous->second;
                fits = shareOfOriginLocked(*owner) - was + entryBytes <= kMaxOriginShareBytes;
            }
        }
        if (!fits) return SyncResult::notTaken;
    }
    *cluster = std::move(trial);
    // Saving publishes the shared usage too.
    if (stores) {
        persistClustersLocked();
    } else {
        publishUsageLocked();
    }
    Value after = clusterObjectLocked(*cluster);
    if (!hub::deepEqual(before, after)) broadcastLocked(clusterUpdated(std::move(after)));
    return SyncResult::taken;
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
    auto parsed = hub::parseInput(*bytes, savedBounds()).value;
    if (!parsed || !hub::isArrayOf(*parsed, &Value::is_object)) return;
    // What was saved meets the bounds of what is taken now; a part that
    // does not is left out, so a hello's snapshot always fits.
    for (const auto& object : *parsed) {
        if (clusters_.size() >= kMaxClusters) break;
        auto cluster = hub::clusterFromSaved(object);
        if (!cluster || !shortText(cluster->groupName) || !shortText(cluster->groupType)) continue;
        hub::judgeRestored(*cluster, nowMs());
        std::erase_if(cluster->members, [](const std::string& m) { return m.empty() || m.size() > kMaxProgramBytes; });
        if (cluster->members.size() < 2 || cluster->members.size() > kMaxMembersPerCluster) continue;
        std::erase_if(cluster->contributions, [&](const auto& entry) {
            return !cluster->members.count(entry.first) || !hub::listsAreShort(entry.second) ||
                   hub::contributionBytes(entry.second) > kMaxContributionBytes;
        });
        std::erase_if(cluster->memberGroupIds, [](const auto& entry) { return !shortText(entry.second); });
        if (hub::encodedBytes(cluster->sharedScalars) > kMaxContributionBytes) cluster->sharedScalars = Value::object();
        if (hub::encodedBytes(cluster->sharedSnooze) > kMaxSnoozeBytes) cluster->sharedSnooze = Value::object();
        hub::measure(*cluster);
        ClusterState* existing = clusterByIdLocked(cluster->id);
        if (snapshotBytesLocked() - (existing ? existing->objectBytes : 0) + cluster->objectBytes > kMaxSnapshotBytes) continue;
        for (const auto& [program, origin] : cluster->memberOrigins) owners_.emplace(program, origin);
        if (existing) {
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
        applySync(stringOr(o, "program", kApplicationProgram), stringOr(o, "groupName", ""),
                  stringOr(o, "groupType", ""), o, hub::numberMember(o, "ts").value_or(0));
    });
}

}  // namespace hushwall
