/*
 * Joins, compares and converts three sets of target ids. The kinds stay apart in comparison and in
 * JSON; only allTargetIDs mixes them. encode and its counterpart spell the same three keys, so a
 * key has to change in both.
 */
#include "HushwallScreenTime/AuthorizedScreenTimeTargets.hpp"

#include "HushwallCore/ModelCoding.hpp"

namespace hushwall {

// Each set is normalised before merging, so an "é" written as one character or as "e" plus accent
// counts once.
std::set<std::string> AuthorizedScreenTimeTargets::allTargetIDs() const {
    std::set<std::string> all = nfcSet(applicationTargetIDs);
    all.merge(nfcSet(categoryTargetIDs));
    all.merge(nfcSet(webDomainTargetIDs));
    return all;
}

// The kind matters: "x" as an application differs from "x" as a category.
bool operator==(const AuthorizedScreenTimeTargets& a, const AuthorizedScreenTimeTargets& b) {
    return textSetsEqual(a.applicationTargetIDs, b.applicationTargetIDs) &&
           textSetsEqual(a.categoryTargetIDs, b.categoryTargetIDs) &&
           textSetsEqual(a.webDomainTargetIDs, b.webDomainTargetIDs);
}

json::Json encode(const AuthorizedScreenTimeTargets& targets) {
    json::Json object = json::Json::object();
    object["applicationTargetIDs"] = encodeTextSet(targets.applicationTargetIDs);
    object["categoryTargetIDs"] = encodeTextSet(targets.categoryTargetIDs);
    object["webDomainTargetIDs"] = encodeTextSet(targets.webDomainTargetIDs);
    return object;
}

AuthorizedScreenTimeTargets decodeAuthorizedScreenTimeTargets(const json::Json& value) {
    json::expectObject(value, "AuthorizedScreenTimeTargets");
    AuthorizedScreenTimeTargets targets;
    targets.applicationTargetIDs = requireTextSet(value, "applicationTargetIDs");
    targets.categoryTargetIDs = requireTextSet(value, "categoryTargetIDs");
    targets.webDomainTargetIDs = requireTextSet(value, "webDomainTargetIDs");
    return targets;
}

}  // namespace hushwall
