// Cost of judging one program start in the launch guard: identifier lookup
// in the desktop-entry index and the policy match, the work the kernel
// waits for on every execution.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "HushwallMacControl/EndpointSecurityClient.hpp"

namespace {

using namespace hushwall;

std::shared_ptr<const DesktopEntryIndex> makeIndex(int entries) {
    std::vector<DesktopEntry> list;
    for (int i = 0; i < entries; ++i) {
        DesktopEntry e;
        e.id = "org.example.App" + std::to_string(i);
        e.executablePath = "/opt/app" + std::to_string(i) + "/bin/app";
        list.push_back(std::move(e));
    }
    return DesktopEntryIndex::fromEntries(std::move(list));
}

GuardPolicy makePolicy(int targets) {
    std::vector<GuardTarget> list;
    for (int i = 0; i < targets; ++i) {
        std::string id = "org.example.App" + std::to_string(i * 7);
        list.emplace_back(id, std::vector<std::string>{id + "."}, std::nullopt, std::nullopt,
                          std::vector<std::string>{}, MacEnforcementMode::forceTerminate, "");
    }
    return GuardPolicy(1, Instant::now(), std::move(list), {});
}

void BM_JudgeExecution(benchmark::State& state) {
    auto index = makeIndex(500);
    EndpointSecurityClient::Options options;
    options.bundleIdentifierLookup = [index](const std::string& path) {
        return EndpointSecurityClient::bundleIdentifier(path, *index);
    };
    EndpointSecurityClient client(makePolicy(static_cast<int>(state.range(0))), {}, options);
    // A listed application (last target) and a program of no application.
    const std::optional<std::string> listed = "/opt/app" + std::to_string((state.range(0) - 1) * 7) + "/bin/app";
    const std::optional<std::string> tool = std::string("/usr/bin/ls");
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.judge(listed, std::nullopt, std::nullopt));
        benchmark::DoNotOptimize(client.judge(tool, std::nullopt, std::nullopt));
    }
}
BENCHMARK(BM_JudgeExecution)->Arg(10)->Arg(50);

}  // namespace
