#include "HushwallAppFeature/Hub/HubOriginRequests.hpp"

#include <algorithm>
#include <string_view>

namespace hushwall::hub {

namespace {

std::string_view schemeOf(std::string_view origin) { return origin.substr(0, origin.find("://")); }

}  // namespace

bool OriginRequests::asked(const std::string& origin, const Asker& asker, int64_t steadyMs, int64_t wallMs) {
    if (refused_.count(origin)) return false;
    auto same = std::find_if(requests_.begin(), requests_.end(),
                             [&](const Request& r) { return r.executable == asker.executable; });
    if (same != requests_.end()) {
        same->lastAskedMs = std::max(same->lastAskedMs, wallMs);
        ++same->count;
        if (same->origin != origin) ++same->otherOrigins;
        return true;
    }
    const std::string_view scheme = schemeOf(origin);
    const auto ofScheme = std::count_if(requests_.begin(), requests_.end(),
                                        [&](const Request& r) { return schemeOf(r.origin) == scheme; });
    if (static_cast<size_t>(ofScheme) >= kPerScheme) return false;
    if (listedAny_ && steadyMs - lastListedSteadyMs_ < kNewRequestIntervalMs) return false;
    listedAny_ = true;
    lastListedSteadyMs_ = steadyMs;
    requests_.push_back(Request{origin, asker.name, asker.executable, wallMs, wallMs, 1, 0});
    return true;
}

void OriginRequests::allowed(const std::string& origin) {
    std::erase_if(requests_, [&](const Request& r) { return r.origin == origin; });
    refused_.erase(origin);
}

void OriginRequests::refused(const std::string& origin) {
    std::erase_if(requests_, [&](const Request& r) { return r.origin == origin; });
    if (refused_.size() < kMaxRefused) refused_.insert(origin);
}

}  // namespace hushwall::hub
