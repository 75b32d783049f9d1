// Cost of one whole tick of the enforcement loop on 50 groups (10 with
// rules, 20 timed ones charged every second), this machine's process list
// and the adapter's sweep, against the floor of the same work: one read and
// parse of the same settings document plus one listing of the processes
// (the workspace's listing, and a bare read of every /proc stat file).
// The first argument is how many idle processes (sleep) of our own run
// besides during the measurement: a tick should cost what changed, not what
// runs. The whole tick's second argument: 1 with the kernel's process events
// (where this process gets them: as root), 0 listing /proc as a desktop user's
// application does.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Log.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFront = "org.example.bench.Front";

// The real workspace, with a chosen application in front (no display here).
class BenchWorkspace final : public Workspace {
public:
    explicit BenchWorkspace(std::shared_ptr<LinuxWorkspace> real) : real_(std::move(real)) {
        front_.processIdentifier = 1 << 30;
        front_.bundleIdentifier = kFront;
        front_.localizedName = "Front";
        front_.isRegular = true;
    }
    using Workspace::runningApplications;
    std::vector<RunningApplication> runningApplications() override { return real_->runningApplications(); }
    std::optional<RunningApplication> frontmostApplication() override { return front_; }
    std::vector<WorkspaceWindow> windows(const RunningApplication&) override { return {}; }
    bool hide(const RunningApplication&) override { return false; }
    bool terminate(const RunningApplication&) override { return false; }
    bool forceTerminate(const RunningApplication&) override { return false; }
    bool sendSignal(const RunningApplication&, int) override { return false; }
    ObserverToken addObserver(Observer observer) override { return real_->addObserver(std::move(observer)); }
    void removeObserver(ObserverToken token) override { real_->removeObserver(token); }
    std::optional<std::string> urlForApplication(const std::string&) override { return std::nullopt; }
    bool openApplication(const std::string&) override { return false; }

private:
    std::shared_ptr<LinuxWorkspace> real_;
    RunningApplication front_;
};

json::Json makeDocument() {
    json::Json groups = json::Json::array();
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        json::Json apps = json::Json::array();
        // Applications that do not run here, so the sweep looks but acts on nothing.
        for (int a = 0; a < 3; ++a) {
            apps.push_back({{"id", "org.example.bench.absent" + n + "." + std::to_string(a)}, {"name", "Absent"}});
        }
        json::Json group = {{"id", "GROUP-" + n},
                            {"name", "Group " + n},
                            {"groupType", "app"},
                            {"mode", "instant"},
                            {"enabled", true},
                            {"allowedMinutes", 600},
                            {"sites", {"www.site" + n + ".example.com"}}};
        if (i < 20) {
            group["mode"] = "timer";
            apps.push_back({{"id", kFront}, {"name", "Front"}});
        }
        if (i >= 40) {
            group["groupType"] = "custom";
            group["blockingRulesText"] =
                R"((r) => r.register("tickEvent", "t", (e, h) => { if (e.data.appId === "none") h.log("x"); }))";
        }
        group["apps"] = apps;
        groups.push_back(group);
    }
    return {{"blockedGroups", groups}, {"globalSettings", {{"theme", "dark"}}}};
}

// CPU time of every thread of the process (the adapter works on its own),
// or of the calling thread alone.
double cpuMs(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}
double processCpuMs() { return cpuMs(RUSAGE_SELF); }
double threadCpuMs() { return cpuMs(RUSAGE_THREAD); }

// Idle processes of our own that run while it lives.
class IdleProcesses {
public:
    explicit IdleProcesses(int64_t count) {
        char program[] = "/bin/sleep";
        char seconds[] = "100000";
        char* argv[] = {program, seconds, nullptr};
        for (int64_t i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
        }
    }
    ~IdleProcesses() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

struct Fixture {
    fs::path dir;
    ManualClock clock{Instant::now()};
    ManualMainLoop loop{&clock};
    std::shared_ptr<LinuxWorkspace> realWorkspace;
    std::shared_ptr<TolvaneWebStore> store;
    std::unique_ptr<ConnectionHub> hub;
    std::unique_ptr<MacEnforcementBridge> bridge;

    explicit Fixture(bool kernelEvents = true) {
        char pattern[] = "/tmp/hushwall-tick-bench-XXXXXX";
        dir = mkdtemp(pattern);
        Log::setSink([](std::string_view) {});
        LinuxWorkspaceOptions options;
        options.useWindows = false;
        options.kernelProcessEvents = kernelEvents;
        realWorkspace = std::make_shared<LinuxWorkspace>(options);
        store = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(dir / "shared"), clock);
        store->save(makeDocument());
        hub = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{0, std::nullopt, std::nullopt});

        MacEnforcementBridge::Environment env;
        env.mainLoop = &loop;
        env.clock = std::shared_ptr<const Clock>(&clock, [](const Clock*) {});
        env.workspace = std::make_shared<BenchWorkspace>(realWorkspace);
        env.hub = UsageSyncHub::over(*hub);
        env.accountant = std::make_shared<UsageAccountant>();
        env.localFilesDirectory = dir / "files";
        env.policyFile = dir / "Tolvane/policy.json";
        env.adapterEnvironment.installedApplications = [] { return std::vector<InstalledApplication>{}; };
        bridge = std::make_unique<MacEnforcementBridge>(store, 1.0, env);
        bridge->start();
    }
    ~Fixture() {
        bridge.reset();
        Log::setSink({});
        fs::remove_all(dir);
    }
};

// One second of the loop: the tick, then the adapter's file write and sweep.
void BM_WholeTick(benchmark::State& state) {
    IdleProcesses idle(state.range(0));
    Fixture f(state.range(1) != 0);
    // Every process is new to the first ticks.
    for (int i = 0; i < 3; ++i) f.loop.advance(1.0);
    const double before = processCpuMs();
    const double threadBefore = threadCpuMs();
    for (auto _ : state) {
        f.loop.advance(1.0);
        benchmark::DoNotOptimize(f.bridge->adapter().currentPolicy().get());
        f.bridge->drainLogJSON();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["process_cpu_ms"] = (processCpuMs() - before) / n;
    state.counters["main_cpu_ms"] = (threadCpuMs() - threadBefore) / n;
}
BENCHMARK(BM_WholeTick)->ArgsProduct({{200, 2000}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same document read and parsed once, and one process listing.
void BM_ParsePlusProcessListing(benchmark::State& state) {
    IdleProcesses idle(state.range(0));
    Fixture f;
    const fs::path file = f.store->fileURL();
    const double before = processCpuMs();
    const double threadBefore = threadCpuMs();
    for (auto _ : state) {
        auto read = fileio::readRegularFile(file);
        benchmark::DoNotOptimize(json::parse(read.bytes));
        benchmark::DoNotOptimize(f.realWorkspace->runningApplications());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["process_cpu_ms"] = (processCpuMs() - before) / n;
    state.counters["main_cpu_ms"] = (threadCpuMs() - threadBefore) / n;
}
BENCHMARK(BM_ParsePlusProcessListing)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every process's stat file read once, as a listing from scratch must.
size_t bareProcListing() {
    size_t read = 0;
    DIR* dir = opendir("/proc");
    if (!dir) return 0;
    char buffer[4096];
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        int fd = openat(dirfd(dir), (std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) read += static_cast<size_t>(n);
        close(fd);
    }
    closedir(dir);
    return read;
}

// The bare floor: the document read and parsed, and one bare /proc listing.
void BM_ParsePlusBareProcListing(benchmark::State& state) {
    IdleProcesses idle(state.range(0));
    Fixture f;
    const fs::path file = f.store->fileURL();
    const double before = processCpuMs();
    for (auto _ : state) {
        auto read = fileio::readRegularFile(file);
        benchmark::DoNotOptimize(json::parse(read.bytes));
        benchmark::DoNotOptimize(bareProcListing());
    }
    state.counters["process_cpu_ms"] = (processCpuMs() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParsePlusBareProcListing)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
