#pragma once
// The extension origins that were refused an upgrade, kept as pairing
// requests for the user to allow or refuse.
//
// A request stays where it is once listed: later ones are added after it,
// and a full list takes no more, so that a flood can neither push out
// nor reorder what the user is looking at. At most kPerScheme requests of
// one origin scheme ("chrome-extension", ...), and at most one new request
// a second; an origin already listed only counts as asking again. Not
// thread-safe: the hub calls it under its lock.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace hushwall::hub {

class OriginRequests {
public:
    static constexpr size_t kPerScheme = 5;
    // A new request is listed no sooner than this after the last one.
    static constexpr int64_t kNewRequestIntervalMs = 1000;
    // Origins the user refused, not listed again; at most this many.
    static constexpr size_t kMaxRefused = 64;

    struct Request {
        std::string origin;
        int64_t firstAskedMs = 0;  // epoch ms
        int64_t lastAskedMs = 0;   // epoch ms
        uint64_t count = 0;        // asks, the first included
    };

    // One refused upgrade of an extension origin, at `steadyMs` (the rate)
    // and `wallMs` (what the rows show). True when it was listed or counted.
    bool asked(const std::string& origin, int64_t steadyMs, int64_t wallMs);
    // Allowed: no longer a request, and no longer refused.
    void allowed(const std::string& origin);
    // Refused: no longer a request, and not listed again.
    void refused(const std::string& origin);

    // Oldest first.
    const std::vector<Request>& list() const { return requests_; }

private:
    std::vector<Request> requests_;
    std::set<std::string> refused_;
    bool listedAny_ = false;
    int64_t lastListedSteadyMs_ = 0;
};

}  // namespace hushwall::hub
