#pragma once
// A RuleScriptContext in a process of its own: the running program started
// again as a rule engine, its calls through a CallChannel. Every call returns
// within kRuleEngineCallLimitMilliseconds: a call the engine does not answer
// in time (a built-in that never reaches a limit check, such as a huge
// string repeat or sort) ends with the engine process killed, and one that
// makes the engine grow past its bound ends with the engine ending itself:
// more than kRuleScriptMemoryLimitBytes beyond its size when the call began
// (what the script context allows a call), or past kRuleEngineMemoryLimitBytes
// beyond its size when it was ready. A call that runs past a millisecond is
// looked at every millisecond. Where a memory cgroup can be made, the
// kernel holds the engine to the same bound too, however fast it grows
// between two looks. Either way the engine is gone: later calls fail at
// once (lost) and the owner starts a new one.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HushwallCore/RuleScriptContext.hpp"
#include "Platform/Foundation/CallChannel.hpp"
#include "Platform/Foundation/MemoryCage.hpp"

namespace hushwall {

// Longest a caller waits for one call: the engine's own time limit, with
// room for the engine's stop, its clean-up and a busy machine.
inline constexpr unsigned kRuleEngineCallLimitMilliseconds = kRuleScriptTimeLimitMilliseconds + 750;

// Most an engine process may grow beyond its size when it was ready.
inline constexpr size_t kRuleEngineMemoryLimitBytes = kRuleScriptTotalMemoryLimitBytes + (size_t{256} << 20);

// Most engine processes that were killed but have not ended yet; past it no
// new engine is started until one has ended.
inline constexpr int kRuleEngineMaximumEnding = 4;

class RuleEngineProcess {
public:
    using Outcome = RuleScriptContext::Outcome;

    enum class StartFailure { none, tooManyEnding, unavailable };

    // A new engine process, ready for calls, that ends itself when it grows
    // more than `memoryLimitBytes` during a call; absent (with the reason)
    // when none can be started.
    static std::unique_ptr<RuleEngineProcess> start(StartFailure* failure = nullptr,
                                                    size_t memoryLimitBytes = kRuleEngineMemoryLimitBytes);
    // Kills the engine process if it still runs.
    ~RuleEngineProcess();
    RuleEngineProcess(const RuleEngineProcess&) = delete;
    RuleEngineProcess& operator=(const RuleEngineProcess&) = delete;

    // As RuleScriptContext's calls. When the engine does not answer in time
    // it is killed and the outcome is stopped by the time limit; when it ended
    // itself at the memory limit, stopped by the memory limit; when it ended
    // otherwise (or was gone already), `lost`.
    Outcome evaluate(std::string_view script, bool wantText);
    Outcome dispatch(std::string_view eventJSON);

    // The engine process still serves calls.
    bool alive() const { return socket_ >= 0; }
    pid_t pid() const { return pid_; }

    // Engine processes killed or ended that have not ended yet (those that
    // have are reaped first).
    static int endingCount();

    // In a program started as a rule engine, serves calls and never returns;
    // elsewhere does nothing. Runs during static initialisation.
    static bool serveIfEngine();

private:
    RuleEngineProcess(pid_t pid, int socket) : pid_(pid), socket_(socket) {}
    // Sets the cage's limit to `callBytes` beyond the engine's size now,
    // within the engine's own bound.
    void holdCageFor(size_t callBytes);
    Outcome call(char operation, std::string_view text, bool wantText);
    // Closes the connection and reaps the engine, killed first when `kill`
    // (otherwise only when it does not end within a moment); one that still
    // has not ended is counted among the ending engines. Its wait status
    // when it was reaped.
    std::optional<int> end(bool kill);

    pid_t pid_;
    int socket_;
    // Questions and answers; the socket tells when the engine is gone.
    std::unique_ptr<CallChannel> channel_;
    // The engine's memory cgroup, where one can be made: the kernel ends
    // the engine at the same bound as its own watch, however fast it grows.
    std::unique_ptr<MemoryCage> cage_;
    size_t cageCeiling_ = SIZE_MAX;
    size_t cageLimit_ = 0;
    bool ranOut_ = false;
};

}  // namespace hushwall
