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
#include <cstdint>
#include <deque>
#include <filesystem>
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
    // Deepest nesting of a peer or page message; deeper ones are ignored.
    static constexpr size_t kMaxMessageDepth = 64;

    // Bounds far above real use. A peer over one is closed; a link over the
    // cluster bounds is rejected.
    static constexpr size_t kMaxRosterGroups = 1000;       // groups in one announcement
    static constexpr size_t kMaxListEntries = 5000;        // sites or apps in one sync
    static constexpr size_t kMaxClustersPerProgram = 200;  // clusters one program is a member of
    static constexpr size_t kMaxClusters = 1000;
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
    // Forgets the request; not listed again until the hub is made anew.
    void refuseOrigin(const std::string& origin);
    std::vector<std::string> allowedOrigins() const;
    // The extensions refused so far, oldest first (see hub::OriginRequests).
    std::vector<hub::OriginRequests::Request> originRequests() const;

    // ---- rosters, clusters, merge ----
    void setRoster(const std::string& program, const hub::Value& groups);
    void connectGroup(const std::string& from, const std::string& to, const std::string& groupName,
                      const std::string& groupType);
    void disconnectGroup(const std::string& clusterId, const std::string& groupName, const std::string& program);
    void applySync(const std::string& program, const std::string& groupName, const std::string& groupType,
                   const hub::Value& contribution, double ts);
    std::optional<SharedUsage> sharedUsage(const std::string& groupName) const;

private:
    // Hub thread.
    void accept(uint64_t key, const std::string& origin);
    void noteRefusedOrigin(const std::string& origin);
    void closeSilentPeers();
    void closePeer(uint64_t key);
    void loadOriginsLocked();
    void handleIncoming(uint64_t key, std::string_view bytes);
    void handleMessage(uint64_t key, const hub::Value& message);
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
    void removeClusterLocked(const ClusterState* cluster);

    const Configuration configuration_;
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

    // Taken inside lock_ (never the other way round) or alone.
    mutable std::mutex usageLock_;
    std::map<std::string, SharedUsage, std::less<>> appUsage_;  // group name -> usage

    // Last: its writer reads the state above until it is destroyed.
    std::unique_ptr<hub::ClusterSaver> saver_;
};

}  // namespace hushwall
