#pragma once
// The peer-link hub: a loopback WebSocket server through which browser
// extension peers and the application ("macapp", by direct calls) announce
// their groups, link equal groups into clusters and share settings, lists,
// usage and snoozes.
//
// Threads: start(), stop() and the services for the application are called
// on the main thread; network events and peer messages run on the hub
// thread. One mutex guards the state below; it is held only to read or change
// state and to build JSON from it, never while sending or saving. Saving the
// clusters marks them as changed; a writer thread of its own copies them
// under the mutex and builds and writes the saved form after releasing it,
// one write at a time and a few a second during a burst, the newest state
// winning (stop() waits for the last one).
//
// Files: ConnectionHub.cpp (start and stop, connections, pairing, sending,
// the services for the application), ConnectionHubMessages.cpp (a handler
// per kind of peer message), ConnectionHubClusters.cpp (rosters, clusters,
// owners and bounds), ConnectionHubMerge.cpp and
// ConnectionHubSavedClusters.cpp.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallAppFeature/Hub/HubClusterSaver.hpp"
#include "HushwallAppFeature/Hub/HubClusterState.hpp"
#include "HushwallAppFeature/Hub/HubOriginRequests.hpp"
#include "Platform/Foundation/UserDefaultsStore.hpp"

namespace hushwall {

namespace hub {
class HubServer;
}

class ConnectionHub {
public:
    static constexpr const char* kClustersKey = "ConnectionHub.clusters.v1";
    static constexpr const char* kApplicationProgram = "macapp";
    static constexpr int kDefaultPort = 8787;
    // Peer and page text is read within these bounds before anything is
    // built from it; a peer over one is closed (a message nested too deep is
    // ignored).
    static constexpr size_t kMaxMessageDepth = 64;
    static constexpr size_t kMaxKeysPerObject = 256;
    static constexpr size_t kMaxNodes = 20000;
    static constexpr size_t kMaxStringBytes = 64 * 1024;
    static json::InputBounds messageBounds();

    // Bounds far above real use. A peer over one is closed; a link over the
    // cluster bounds is rejected; a contribution over a byte bound is not taken.
    static constexpr size_t kMaxRosterGroups = 1000;                // groups in one announcement
    static constexpr size_t kMaxRosterTextBytes = 256;              // a group's id, name or type
    static constexpr size_t kMaxListEntries = hub::kMaxListEntries; // sites or apps in one sync
    static constexpr size_t kMaxProgramBytes = 128;
    // Per allowed origin entry (an exact origin, or a wildcard for all it admits).
    static constexpr size_t kMaxClustersPerOrigin = 200;
    static constexpr size_t kMaxProgramsPerOrigin = 64;
    static constexpr size_t kMaxConnectionsPerOrigin = 64;
    static constexpr size_t kMaxOriginShareBytes = 1024 * 1024;  // its stored contributions
    static constexpr size_t kMaxClusters = 1000;
    static constexpr size_t kMaxMembersPerCluster = 64;
    static constexpr size_t kMaxContributionBytes = hub::kMaxContributionBytes;  // one program's, in one cluster
    static constexpr size_t kMaxSnoozeBytes = 4096;
    // Every cluster object together: the snapshot a hello gets stays well
    // within the bytes a connection may have queued (hub::kMaxQueuedBytes).
    static constexpr size_t kMaxSnapshotBytes = 3 * 1024 * 1024;
    // A member not online for this long leaves its clusters.
    static constexpr double kMemberExpiryMs = 30.0 * 24 * 3600 * 1000;
    // A connection that has not said "hello" this long after its upgrade is closed.
    static constexpr int64_t kHelloTimeoutMs = 10000;

    struct Configuration {
        int port = kDefaultPort;  // 0: any free port (tests)
        // Where the user defaults live; absent: nothing is saved or restored.
        std::optional<std::filesystem::path> defaultsDirectory;
        // The origins allowed at first; absent: the user-defaults setting
        // (none without one).
        std::optional<std::vector<std::string>> allowedOrigins;
    };

    struct GroupInfo {
        std::string id;
        std::string name;
        std::string type;
        bool frozen = false;
    };

    struct Peer {
        std::string id;
        std::string program;
        bool connected = false;
        uint64_t connection = 0;
        std::string origin;
        int64_t acceptedAtMs = 0;  // steady clock
    };

    using ClusterState = hub::ClusterState;

    struct SharedUsage {
        double ms = 0;
        double resetAtMs = 0;
    };

    explicit ConnectionHub(Configuration configuration);
    ~ConnectionHub();
    ConnectionHub(const ConnectionHub&) = delete;
    ConnectionHub& operator=(const ConnectionHub&) = delete;

    // The process's hub: 127.0.0.1:8787, the standard user defaults.
    static ConnectionHub& shared();

    // Listens unless already listening; `running` and `lastError` are settled
    // on return.
    void start();
    // Stops listening and drops every connection; clusters and rosters stay.
    void stop();

    // The wall clock in milliseconds (the system clock unless set); set
    // before start().
    void setWallClock(std::function<double()> clock);

    bool running() const;
    std::string lastError() const;
    // The port last listened on, else the configured one.
    int port() const;

    // ---- services for the application ----
    int activeClusterCount() const;
    std::string currentStatusJSON() const;
    std::string clustersJSON() const;
    std::optional<std::string> takeLocalRejectionJSON();
    void announceFromBridge(std::string_view json);
    void connectFromBridge(std::string_view json);
    void disconnectFromBridge(std::string_view json);
    void syncFromBridge(std::string_view json);

    // ---- pairing: which extension origins may connect ----
    // Allowed from the next upgrade on, saved under the user default; false
    // for anything that is not one extension origin.
    bool allowOrigin(const std::string& origin);
    // No longer allowed; its connections are closed.
    void removeOrigin(const std::string& origin);
    // Forgets the request; not listed again until the hub is made anew or
    // the refusal is undone (see hub::OriginRequests).
    void refuseOrigin(const std::string& origin);
    void unrefuseOrigin(const std::string& origin);
    std::vector<std::string> allowedOrigins() const;
    // The extensions refused so far, oldest first (see hub::OriginRequests).
    std::vector<hub::OriginRequests::Request> originRequests() const;

    // ---- rosters, clusters, merge ----
    void setRoster(const std::string& program, const hub::Value& groups);
    void connectGroup(const std::string& from, const std::string& to, const std::string& groupName,
                      const std::string& groupType);
    void disconnectGroup(const std::string& clusterId, const std::string& groupName, const std::string& program);
    // Removes the whole cluster, whoever its members are.
    void removeCluster(const std::string& clusterId);
    void applySync(const std::string& program, const std::string& groupName, const std::string& groupType,
                   const hub::Value& contribution, double ts);
    std::optional<SharedUsage> sharedUsage(const std::string& groupName) const;

private:
    enum class SyncResult { taken, ignored, notTaken, malformed };
    SyncResult syncLocked(const std::string& program, const std::string& groupName, const hub::Value& contribution,
                          double ts);
    double nowMs() const;
    // Programs' owners: the origin that first said a program name.
    std::string originKeyLocked(const std::string& origin) const;  // the allowed entry that admits it
    std::optional<std::string> ownerKeyLocked(const std::string& program) const;
    bool onlineLocked(const std::string& program) const;
    void pruneOwnersLocked();
    size_t snapshotBytesLocked() const;
    size_t clustersOfOriginLocked(const std::string& originKey) const;
    size_t shareOfOriginLocked(const std::string& originKey) const;
    // Removes members from a cluster with their contributions; true when
    // the cluster is left with fewer than two and so must go.
    bool dropMembersLocked(ClusterState& cluster, const std::set<std::string>& programs);
    void dropDisallowedProgramsLocked();
    // Members not online for kMemberExpiryMs leave; true when any did.
    bool expireMembersLocked();
    void seenLocked(const std::string& program);

    // Hub thread.
    void accept(uint64_t key, const std::string& origin);
    void noteRefusedOrigin(const std::string& origin, const hub::OriginRequests::Asker& asker);
    // "hello": names the peer, or closes it when it may not take the name.
    void hello(uint64_t key, const hub::Value& message);
    bool mayTakeNameLocked(const std::string& program, const std::string& origin) const;
    // The last connection of a program is gone: its roster goes and its
    // clusters show it offline.
    void programLeftLocked(const std::string& program);
    void closeSilentPeers();
    void closePeer(uint64_t key);
    void loadOriginsLocked();
    void handleIncoming(uint64_t key, std::string_view bytes);
    void handleMessage(uint64_t key, const hub::Value& message);
    // The handlers of each kind of message; those after answerPing act for
    // the program the connection is, its origin still allowed.
    void answerPing(uint64_t key, const hub::Value& message);
    void announceFromPeer(uint64_t key, const std::string& program, const hub::Value& message);
    void connectFromPeer(uint64_t key, const std::string& program, const hub::Value& message);
    void disconnectFromPeer(uint64_t key, const std::string& program, const hub::Value& message);
    void syncFromPeer(uint64_t key, const std::string& program, const hub::Value& message);
    void removePeer(uint64_t key);
    void listenerFailed(const std::string& error);

    // Sends go through the outbox: queued under the lock in the order they
    // were built, serialised and sent by flush() after it is released.
    struct Outgoing {
        std::vector<uint64_t> keys;
        hub::Value message;
    };
    void sendLocked(uint64_t key, hub::Value message);
    void broadcastLocked(hub::Value message);  // to every hello'd peer
    void flush();
    static hub::Value clusterUpdated(hub::Value cluster);
    hub::Value peersMessageLocked() const;
    void rejectTo(const std::string& program, const std::string& reason);

    hub::Value peerListLocked() const;
    std::set<std::string> onlineProgramsLocked() const;
    hub::Value clusterObjectLocked(const ClusterState& cluster) const;
    std::vector<uint64_t> helloedConnectionsLocked() const;
    bool rosterHasEligibleLocked(const std::string& program, const std::string& name, const std::string& type) const;
    std::optional<std::string> rosterGroupIdLocked(const std::string& program, const std::string& name,
                                                   const std::string& type) const;
    void persistClustersLocked();
    // Copies the application's shared usage for sharedUsage(), which so
    // never waits for the main lock.
    void publishUsageLocked();
    void restoreClustersLocked();
    // The saved form of every cluster; takes the lock itself.
    std::optional<std::string> savedClustersText() const;
    ClusterState* clusterByIdLocked(const std::string& id);
    // connectGroup's parts: the cluster of a group, why a link is refused
    // ("" when it is not) and the cluster as the link would leave it.
    ClusterState* clusterOfGroupLocked(const std::string& groupName, const std::string& groupType);
    std::string linkRefusalLocked(const ClusterState* cluster, const std::string& from, const std::string& to,
                                  const std::string& groupName, const std::string& groupType) const;
    std::string frozenRefusalLocked(const ClusterState& cluster, const std::string& groupName,
                                    const std::string& groupType) const;
    std::string originBoundRefusalLocked(const ClusterState* cluster, const std::string& from,
                                         const std::string& to) const;
    ClusterState linkedClusterLocked(const ClusterState* cluster, const std::string& from, const std::string& to,
                                     const std::string& groupName, const std::string& groupType) const;
    void removeClusterLocked(const ClusterState* cluster);

    const Configuration configuration_;
    std::function<double()> wallClock_;
    std::optional<UserDefaultsStore> defaults_;
    std::unique_ptr<hub::HubServer> server_;  // main thread only

    mutable std::mutex lock_;
    bool listening_ = false;  // the listener exists
    std::map<uint64_t, Peer> peers_;
    bool running_ = false;
    int boundPort_ = 0;
    std::string lastError_;
    std::map<std::string, std::vector<GroupInfo>> rosters_;
    std::vector<std::unique_ptr<ClusterState>> clusters_;  // in creation order
    std::optional<std::string> pendingLocalRejection_;
    std::deque<Outgoing> outbox_;
    std::vector<std::string> allowedOrigins_;
    bool originsLoaded_ = false;
    hub::OriginRequests originRequests_;
    std::map<std::string, std::string> owners_;  // program -> origin
    double lastExpiryCheckMs_ = 0;

    // Taken inside lock_ (never the other way round) or alone.
    mutable std::mutex usageLock_;
    std::map<std::string, SharedUsage, std::less<>> appUsage_;  // group name -> usage

    // Last: its writer reads the state above until it is destroyed.
    std::unique_ptr<hub::ClusterSaver> saver_;
};

}  // namespace hushwall
