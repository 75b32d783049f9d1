// ConnectionHub's messages from peers: read within the bounds, then handled
// by kind.
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include "HushwallAppFeature/Hub/ConnectionHubHelpers.hpp"
#include "HushwallAppFeature/Hub/HubOriginPolicy.hpp"
#include "HushwallAppFeature/Hub/HubPeerTexts.hpp"
#include "HushwallAppFeature/Hub/HubServer.hpp"

namespace hushwall {

using hub::Value;
using hub::kClosePolicyViolation;
using hub::kindMessage;
using hub::stringOr;

namespace {

// A missing key or a value that is not an array counts as not too long.
bool listLongerThan(const Value& message, const char* key, size_t limit) {
    const Value* list = hub::member(message, key);
    return list && list->is_array() && list->size() > limit;
}

}  // namespace

// Input over the bounds closes the peer, while text that does not parse, or is not an object, is
// dropped and the connection stays.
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

    // These two come before the lookup below: hello is what gives the connection its name, and a
    // ping is answered without one.
    if (*kind == "hello") {
        hello(key, message);
        return;
    }
    if (*kind == "ping") {
        answerPing(key, message);
        return;
    }

    using Handler = void (ConnectionHub::*)(uint64_t, const std::string&, const Value&);
    // The four handlers share one signature, so the lookup of the peer and its origin below is
    // done once for them all.
    static const std::map<std::string, Handler, std::less<>> kHandlers = {
        {"groups-announce", &ConnectionHub::announceFromPeer},
        {"connect-group", &ConnectionHub::connectFromPeer},
        {"disconnect-group", &ConnectionHub::disconnectFromPeer},
        {"group-sync", &ConnectionHub::syncFromPeer},
    };
    auto handler = kHandlers.find(*kind);
    if (handler == kHandlers.end()) return;

    // Copied out under the lock, because the handlers lock lock_ themselves and a std::mutex must
    // not be locked twice by one thread. The name comes from the peer's record and not from the
    // message, so a peer acts under the name its hello was granted.
    std::string program;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = peers_.find(key);
        // A connection the hub did not take, or whose origin is no longer
        // allowed, acts for no one.
        if (it == peers_.end() || !HubOriginPolicy::entryIn(allowedOrigins_, it->second.origin)) return;
        program = it->second.program;
    }
    (this->*handler->second)(key, program, message);
}

void ConnectionHub::answerPing(uint64_t key, const Value& message) {
    Value pong = kindMessage("pong");
    // A ping without a number in t is answered with 0.
    pong["t"] = hub::numberValue(hub::numberMember(message, "t").value_or(0));
    {
        std::lock_guard<std::mutex> guard(lock_);
        sendLocked(key, std::move(pong));
    }
    flush();
}

// A peer over a bound is closed; what it sent is not taken.
void ConnectionHub::announceFromPeer(uint64_t key, const std::string& program, const Value& message) {
    if (listLongerThan(message, "groups", kMaxRosterGroups)) {
        closePeer(key);
        return;
    }
    // A message without groups is an empty roster, which unlinks the program from its clusters.
    const Value* groups = hub::member(message, "groups");
    setRoster(program, groups ? *groups : Value::array());
}

void ConnectionHub::connectFromPeer(uint64_t, const std::string& program, const Value& message) {
    // Missing texts become empty; connectGroup ignores a request without a target or group name,
    // while an empty type is matched as it stands.
    connectGroup(program, stringOr(message, "toProgram", ""), stringOr(message, "groupName", ""),
                 stringOr(message, "groupType", ""));
}

void ConnectionHub::disconnectFromPeer(uint64_t, const std::string& program, const Value& message) {
    // The program dropped is the sender, so a peer can take itself out of a cluster but not
    // another member.
    disconnectGroup(stringOr(message, "clusterId", ""), stringOr(message, "groupName", ""), program);
}

void ConnectionHub::syncFromPeer(uint64_t key, const std::string& program, const Value& message) {
    if (listLongerThan(message, "sites", kMaxListEntries) || listLongerThan(message, "apps", kMaxListEntries)) {
        closePeer(key);
        return;
    }
    SyncResult result;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The whole message serves as the contribution, and a missing ts is passed as 0.
        result = syncLocked(program, stringOr(message, "groupName", ""), message,
                            hub::numberMember(message, "ts").value_or(0));
    }
    flush();
    // Only a malformed contribution closes the peer; one that is ignored or not taken leaves it
    // connected. The close waits until the lock is released.
    if (result == SyncResult::malformed) closePeer(key);
}

// A name belongs to the origin that first said it, whose connections
// may all give it; a new name counts against the origin's bound.
bool ConnectionHub::mayTakeNameLocked(const std::string& program, const std::string& origin) const {
    // A known name is compared by the exact origin, not by originKeyLocked, so two origins
    // admitted by one entry cannot use each other's names.
    if (auto owner = owners_.find(program); owner != owners_.end()) return owner->second == origin;
    const std::string originKey = originKeyLocked(origin);
    const auto owned = std::count_if(owners_.begin(), owners_.end(),
                                     [&](const auto& entry) { return originKeyLocked(entry.second) == originKey; });
    // Strictly below, since the new name adds one: an origin one short of the limit may take a
    // last name, and one at the limit may not.
    return static_cast<size_t>(owned) < kMaxProgramsPerOrigin;
}

// Names the connection, or renames it on a later hello, then brings it up to date. Refusals are
// gathered in one flag so that the peer is closed after the lock is released.
void ConnectionHub::hello(uint64_t key, const Value& message) {
    std::string program = stringOr(message, "program", "browser");
    // The application's name is reserved, so a peer claiming it is closed with the policy code and
    // removed before its record is touched.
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
        // A repeated hello with the same name needs no new claim. An empty name is never claimed
        // and gets no owner.
        if (!refused && !program.empty() && program != peer.program) refused = !mayTakeNameLocked(program, peer.origin);
        if (!refused) {
            const std::string previous = peer.program;
            peer.program = program;
            peer.connected = true;
            if (!program.empty()) {
                // emplace leaves an existing owner in place, so the first origin keeps the name.
                owners_.emplace(program, peer.origin);
                bool claimed = false;
                for (const auto& cluster : clusters_) {
                    // A member without a recorded origin gets that of the peer now holding its
                    // name; one already recorded is not replaced.
                    if (cluster->members.count(program) && !cluster->memberOrigins.count(program)) {
                        cluster->memberOrigins[program] = peer.origin;
                        claimed = true;
                    }
                }
                seenLocked(program);
                if (claimed) persistClustersLocked();
            }
            // The peer's name and connected flag are set before this, so the lists built here are
            // made from its new state. It is welcomed first and gets the full set of clusters
            // last.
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

}  // namespace hushwall
