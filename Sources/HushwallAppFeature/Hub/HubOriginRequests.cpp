/*
 * Keeps two lists, open requests and refusals, and moves entries between them as the user decides.
 * asked() adds or counts requests; allowed(), refused() and unrefused() then act by origin, though
 * requests are told apart by executable, so several programs may be listed with the same origin.
 */
#include "HushwallAppFeature/Hub/HubOriginRequests.hpp"

#include <algorithm>
#include <string_view>

namespace hushwall::hub {

namespace {

// Without a separator, find() gives npos and the whole string counts as the scheme.
std::string_view schemeOf(std::string_view origin) { return origin.substr(0, origin.find("://")); }

}  // namespace

bool OriginRequests::isRefused(const std::string& origin) const {
    return std::any_of(refused_.begin(), refused_.end(), [&](const Request& r) { return r.origin == origin; });
}

bool OriginRequests::schemeHasRoom(const std::string& origin) const {
    const std::string_view scheme = schemeOf(origin);
    const auto ofScheme = std::count_if(requests_.begin(), requests_.end(),
                                        [&](const Request& r) { return schemeOf(r.origin) == scheme; });
    return static_cast<size_t>(ofScheme) < kPerScheme;
}

bool OriginRequests::asked(const std::string& origin, const Asker& asker, int64_t steadyMs, int64_t wallMs) {
    if (isRefused(origin)) return false;
    auto same = std::find_if(requests_.begin(), requests_.end(),
                             [&](const Request& r) { return r.executable == asker.executable; });
    // Looked up before the room and rate checks, so a listed program is still counted when its
    // scheme is full.
    if (same != requests_.end()) {
        // The wall clock can be set back; the latest time is kept.
        same->lastAskedMs = std::max(same->lastAskedMs, wallMs);
        ++same->count;
        if (same->origin != origin) ++same->otherOrigins;
        return true;
    }
    if (!schemeHasRoom(origin)) return false;
    // After a listing at 5000, an ask at 5900 is turned away and one at 6000 may pass. Asks turned
    // away do not move the time, so they do not lengthen the wait.
    if (listedAny_ && steadyMs - lastListedSteadyMs_ < kNewRequestIntervalMs) return false;
    listedAny_ = true;
    lastListedSteadyMs_ = steadyMs;
    requests_.push_back(Request{origin, asker.name, asker.executable, wallMs, wallMs, 1, 0});
    return true;
}

void OriginRequests::allowed(const std::string& origin) {
    std::erase_if(requests_, [&](const Request& r) { return r.origin == origin; });
    std::erase_if(refused_, [&](const Request& r) { return r.origin == origin; });
}

void OriginRequests::refused(const std::string& origin) {
    auto request = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.origin == origin; });
    // Copied before the erase below, which invalidates the iterator. An origin without a request
    // gets count 0.
    const Request was = request != requests_.end() ? *request : Request{origin, "", "", 0, 0, 0, 0};
    std::erase_if(requests_, [&](const Request& r) { return r.origin == origin; });
    // With the refusals full, the request is still removed but the refusal is not remembered.
    if (!isRefused(origin) && refused_.size() < kMaxRefused) refused_.push_back(was);
}

void OriginRequests::unrefused(const std::string& origin) {
    auto it = std::find_if(refused_.begin(), refused_.end(), [&](const Request& r) { return r.origin == origin; });
    if (it == refused_.end()) return;
    const Request was = *it;
    refused_.erase(it);
    const bool programListed = std::any_of(requests_.begin(), requests_.end(),
                                           [&](const Request& r) { return r.executable == was.executable; });
    // Count 0 marks a refusal that had no request to restore.
    if (was.count > 0 && !programListed && schemeHasRoom(origin)) requests_.push_back(was);
}

json::OrderedJson OriginRequests::refusedJSON() const {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& r : refused_) {
        json::OrderedJson entry = json::OrderedJson::object();
        entry["origin"] = r.origin;
        entry["program"] = r.program;
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace hushwall::hub
