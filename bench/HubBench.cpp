// The hub's fan-out: 20 hello'd peers in one cluster.
//   SyncToLastPeer: one "group-sync" until the last peer has its "cluster-updated".
//   SustainedSync: group-sync messages per second, every peer receiving each update.
// Variants: scalars (the clusters are saved on every sync) and usage only (not saved).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../Tests/HushwallAppFeature/HubRawClient.hpp"
#include "HushwallAppFeature/ConnectionHub.hpp"

namespace {

using hushwall::ConnectionHub;
using hushwall::test::HubRawClient;
using nlohmann::json;

constexpr int kPeers = 20;

struct Cluster20 {
    std::filesystem::path dir;
    std::unique_ptr<ConnectionHub> hub;
    std::vector<std::unique_ptr<HubRawClient>> peers;
    bool ok = true;
    long sequence = 0;

    Cluster20() {
        std::string pattern = (std::filesystem::temp_directory_path() / "hushwall-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ok = false;
            return;
        }
        dir = pattern;
        hub = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{0, dir, std::nullopt});
        hub->start();
        ok = hub->running();
        for (int i = 0; ok && i < kPeers; ++i) {
            auto c = std::make_unique<HubRawClient>();
            ok = c->open(static_cast<uint16_t>(hub->port()));
            std::string program = "peer" + std::to_string(i);
            c->sendJson({{"kind", "hello"}, {"program", program}});
            c->sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", program}, {"name", "Focus"}, {"type", "site"}}}}});
            c->sendJson({{"kind", "ping"}});
            ok = ok && c->readUntilKind("pong").has_value();
            peers.push_back(std::move(c));
        }
        for (int i = 1; ok && i < kPeers; ++i) {
            peers[i]->sendJson({{"kind", "connect-group"}, {"toProgram", "peer0"}, {"groupName", "Focus"}, {"groupType", "site"}});
            for (auto& p : peers) ok = ok && p->readUntilKind("cluster-updated").has_value();
        }
        drain();
    }

    ~Cluster20() {
        peers.clear();
        hub.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    void drain() {
        for (auto& p : peers) {
            while (p->readMessage(20)) {
            }
        }
    }

    void sendSync(bool scalars) {
        ++sequence;
        json sync = {{"kind", "group-sync"}, {"groupName", "Focus"}};
        if (scalars) {
            sync["ts"] = sequence;
            sync["scalars"] = {{"allowedMinutes", sequence % 600}, {"mode", "timer"}};
            sync["sites"] = {"example.com", "video.example"};
        } else {
            sync["usageDeltaMs"] = 1000;
        }
        peers[0]->sendJson(sync);
    }

    bool receiveAll(int count) {
        for (auto& p : peers) {
            for (int i = 0; i < count; ++i) {
                if (!p->readUntilKind("cluster-updated", 10000)) return false;
            }
        }
        return true;
    }
};

void SyncToLastPeer(benchmark::State& state) {
    Cluster20 env;
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const bool scalars = state.range(0) != 0;
    for (auto _ : state) {
        env.sendSync(scalars);
        if (!env.receiveAll(1)) {
            state.SkipWithError("an update did not arrive");
            break;
        }
    }
    state.SetLabel(scalars ? "scalars, saved" : "usage only");
}
BENCHMARK(SyncToLastPeer)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void SustainedSync(benchmark::State& state) {
    Cluster20 env;
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const bool scalars = state.range(0) != 0;
    constexpr int kBatch = 50;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) env.sendSync(scalars);
        if (!env.receiveAll(kBatch)) {
            state.SkipWithError("an update did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetLabel(scalars ? "scalars, saved" : "usage only");
}
BENCHMARK(SustainedSync)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
