// The hub's fan-out: one sender and 20 receivers, hello'd and linked in one
// cluster with the application, on loopback. Every sync carries scalars and
// sites, so a hub that saves writes the clusters for each of them.
//   SyncToLastPeer: one "group-sync" until the last peer has its "cluster-updated".
//   SustainedSync: group-sync messages per second, every peer receiving each update.
//   SharedUsageDuringBurst: latency of the application's sharedUsage() while
//   another thread keeps a sync burst going (p50, p99 and max in microseconds).
// saving:1 is the hub as the application runs it; saving:0 is the same hub
// without user defaults (nothing is ever saved): the floor to compare with.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../Tests/HushwallAppFeature/HubRawClient.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

namespace {

using hushwall::ConnectionHub;
using hushwall::test::HubRawClient;
using nlohmann::json;

constexpr int kReceivers = 20;
constexpr int kPeers = kReceivers + 1;  // peers[0] sends, and receives its updates too

struct LinkedCluster {
    std::filesystem::path dir;
    std::unique_ptr<ConnectionHub> hub;
    std::vector<std::unique_ptr<HubRawClient>> peers;
    bool ok = true;
    long sequence = 0;

    explicit LinkedCluster(bool saving) {
        std::string pattern = (std::filesystem::temp_directory_path() / "hushwall-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ok = false;
            return;
        }
        dir = pattern;
        std::optional<std::filesystem::path> defaults;
        if (saving) defaults = dir;
        hub = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{0, defaults, std::vector<std::string>{"chrome-extension://abcdefghijklmnopabcdefghijklmnop"}});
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
        // The application takes part as it does in the running program.
        hub->announceFromBridge(R"({"groups":[{"id":"app","name":"Focus","type":"site"}]})");
        hub->connectFromBridge(R"({"toProgram":"peer0","groupName":"Focus","groupType":"site"})");
        for (auto& p : peers) ok = ok && p->readUntilKind("cluster-updated").has_value();
        hub->syncFromBridge(R"({"groupName":"Focus","usageResetAtMs":1,"usageDeltaMs":1})");
        drain();
    }

    ~LinkedCluster() {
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

    void sendSync() {
        ++sequence;
        json sync = {{"kind", "group-sync"}, {"groupName", "Focus"}, {"ts", sequence}};
        sync["scalars"] = {{"allowedMinutes", sequence % 600}, {"mode", "timer"}};
        sync["sites"] = {"example.com", "video.example"};
        sync["usageDeltaMs"] = 1000;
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

const char* label(bool saving) { return saving ? "saving" : "no saving (floor)"; }

void SyncToLastPeer(benchmark::State& state) {
    const bool saving = state.range(0) != 0;
    LinkedCluster env(saving);
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        env.sendSync();
        if (!env.receiveAll(1)) {
            state.SkipWithError("an update did not arrive");
            break;
        }
    }
    state.SetLabel(label(saving));
}
BENCHMARK(SyncToLastPeer)->ArgName("saving")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void SustainedSync(benchmark::State& state) {
    const bool saving = state.range(0) != 0;
    LinkedCluster env(saving);
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    constexpr int kBatch = 50;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) env.sendSync();
        if (!env.receiveAll(kBatch)) {
            state.SkipWithError("an update did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["syncsPerSecond"] = benchmark::Counter(double(state.iterations() * kBatch), benchmark::Counter::kIsRate);
    state.SetLabel(label(saving));
}
BENCHMARK(SustainedSync)->ArgName("saving")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void SharedUsageDuringBurst(benchmark::State& state) {
    const bool saving = state.range(0) != 0;
    LinkedCluster env(saving);
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<long> syncs{0};
    std::thread burst([&] {
        constexpr int kBatch = 20;
        while (!stop.load()) {
            for (int i = 0; i < kBatch; ++i) env.sendSync();
            if (!env.receiveAll(kBatch)) {
                failed = true;
                return;
            }
            syncs += kBatch;
        }
    });
    while (syncs.load() < 100 && !failed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto usage = env.hub->sharedUsage("Focus");
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(usage);
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // The loop asks about once a second; here often, but not in a spin.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    burst.join();
    if (failed.load()) {
        state.SkipWithError("an update did not arrive");
        return;
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1, size_t(q * micros.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.empty() ? 0.0 : micros.back();
    state.counters["burstSyncs"] = double(syncs.load());
    state.SetLabel(label(saving));
}
BENCHMARK(SharedUsageDuringBurst)->ArgName("saving")->Arg(1)->Arg(0)->Iterations(10000)->UseRealTime();

}  // namespace
