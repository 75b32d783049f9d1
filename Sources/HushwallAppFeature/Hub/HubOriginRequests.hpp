#pragma once
// The extension origins that were refused an upgrade, kept as pairing
// requests for the user to allow or refuse.
//
// One request a program: the program behind the socket that asked (its
// executable) holds one slot, listed with the first origin it asked with;
// asking again, with that origin or any other, only counts. So a program
// that makes up origins fills its own slot and no other. Requests whose
// program is not known share one slot. A request stays where it is once
// listed: later ones are added after it, and a full list takes no more, so
// that a flood can neither push out nor reorder what the user is looking
// at. At most kPerScheme requests whose first origin is of one scheme
// ("chrome-extension", ...), and at most one new request a second. Not
// thread-safe: the hub calls it under its lock.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall::hub {

class OriginRequests {
public:
    static constexpr size_t kPerScheme = 5;
    // A new request is listed no sooner than this after the last one.
    static constexpr int64_t kNewRequestIntervalMs = 1000;
    // Origins the user refused, not listed again until the refusal is
    // undone; at most this many.
    static constexpr size_t kMaxRefused = 64;

    // The program behind a refused upgrade; both empty when not known.
    struct Asker {
        std::string executable;  // what tells programs apart
        std::string name;        // what the user is shown
    };

    struct Request {
        std::string origin;        // the first the program asked with
        std::string program;       // its name, "" when not known
        std::string executable;    // "" when not known
        int64_t firstAskedMs = 0;  // epoch ms
        int64_t lastAskedMs = 0;   // epoch ms
        uint64_t count = 0;        // asks, the first included
        uint64_t otherOrigins = 0; // asks with an origin other than `origin`
    };

    // One refused upgrade of an extension origin by `asker`, at `steadyMs`
    // (the rate) and `wallMs` (what the rows show). True when it was listed
    // or counted.
    bool asked(const std::string& origin, const Asker& asker, int64_t steadyMs, int64_t wallMs);
    // Allowed: no longer a request, and no longer refused.
    void allowed(const std::string& origin);
    // Refused: no longer a request, and not listed again.
    void refused(const std::string& origin);
    // The refusal undone: the origin is listed again when it asks, and its
    // request is back at once, as it was, below the others, when its
    // program has no request now and its scheme has room.
    void unrefused(const std::string& origin);

    // Oldest first.
    const std::vector<Request>& list() const { return requests_; }
    // The origins refused, oldest first, each with its request as it was
    // refused (count 0 when it had none).
    const std::vector<Request>& refusedList() const { return refused_; }
    // The refused origins as the page lists them: [{origin, program}].
    json::OrderedJson refusedJSON() const;

private:
    bool isRefused(const std::string& origin) const;
    bool schemeHasRoom(const std::string& origin) const;

    std::vector<Request> requests_;
    std::vector<Request> refused_;
    bool listedAny_ = false;
    int64_t lastListedSteadyMs_ = 0;
};

}  // namespace hushwall::hub
