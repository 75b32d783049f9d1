/*
 * Checks the rules that decide which applications a guard policy covers, and how that policy is
 * written to and read from disk. The two helpers fill in defaults so that a test spells out just
 * the fields it is about, and the larger cases are tables looped over with the row's label
 * attached to a failure. The mode table comes first, then matching, which builds on modes and
 * protected identifiers, then path clean-up, JSON coding and the store, which puts that JSON in a
 * file. File tests work in their own temporary directory, and environment lookups go through
 * injected values.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "HushwallMacControl/GuardPolicy.hpp"
#include "HushwallMacControl/GuardPolicyStore.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;

namespace {

using Opt = std::optional<std::string>;

// The default mode is forceTerminate, which prevents launches, so a target built from an
// identifier alone is enough to get a launch denied. Omitted team and signing values are absent,
// which is a different input from an empty string.
GuardTarget target(std::string id, std::vector<std::string> prefixes = {}, Opt team = std::nullopt,
                   Opt signing = std::nullopt, std::vector<std::string> paths = {},
                   MacEnforcementMode mode = MacEnforcementMode::forceTerminate, std::string name = "Name") {
    return GuardTarget(std::move(id), std::move(prefixes), std::move(team), std::move(signing), std::move(paths), mode,
                       std::move(name));
}

// The fixed time, 1700000000, is 2023-11-14T22:13:20Z, the stamp that the coding and store tests
// expect in their text.
GuardPolicy policyOf(std::vector<GuardTarget> targets, std::set<std::string> protectedIDs = {}) {
    return GuardPolicy(1, Instant::fromSeconds(1700000000), std::move(targets), std::move(protectedIDs));
}

}  // namespace

TEST(MacEnforcementMode, TableOfModes) {
    using RA = MacEnforcementMode::RunningAction;
    struct Row {
        const char* raw;
        bool prevents;
        RA action;
    };
    // Rows stand in the order of allCases(), since the loop pairs the two by index; a new mode
    // needs its row at the same position. Preventing a launch and acting on a running application
    // are independent: preventLaunch does just the first, hideApplication just the second.
    const Row rows[] = {
        {"shieldOnly", false, RA::none},
        {"preventLaunch", true, RA::none},
        {"hideApplication", false, RA::hide},
        {"switchAway", false, RA::switchAway},
        {"terminateApplication", true, RA::gracefulTerminate},
        {"forceTerminate", true, RA::forceKill},
        {"suspend", true, RA::suspend},
    };
    // Stops the test on a different count, so the loop below cannot index past either list.
    ASSERT_EQ(MacEnforcementMode::allCases().size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(rows[i].raw);
        MacEnforcementMode mode = MacEnforcementMode::allCases()[i];
        EXPECT_EQ(mode.rawValue(), rows[i].raw);
        EXPECT_EQ(mode.preventsLaunch(), rows[i].prevents);
        EXPECT_EQ(mode.runningAction(), rows[i].action);
        auto parsed = MacEnforcementMode::fromRawValue(rows[i].raw);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->value(), mode.value());
    }
    // Parsing takes the exact raw value: a shortened name, another case, an empty string and a
    // trailing space each give no mode.
    for (const char* bad : {"terminate", "ForceTerminate", "", "suspend "}) {
        EXPECT_FALSE(MacEnforcementMode::fromRawValue(bad)) << bad;
    }
}

TEST(GuardPolicy, ProtectedIdentifiers) {
    GuardPolicy policy = policyOf({}, {"com.example.App"});
    struct Row {
        Opt id;
        bool isProtected;
    };
    // An absent or empty identifier counts as protected, so an unidentified process is left alone.
    // The built-in com.apple. prefix ignores case and includes its dot, which is why the bare
    // "com.apple" is not covered, while identifiers from the policy's own set must match exactly.
    const Row rows[] = {
        {std::nullopt, true},
        {"", true},
        {"com.example.App", true},
        {"com.example.app", false},  // exact comparison
        {"COM.APPLE.TextEdit", true},
        {"com.apple.finder", true},
        {"com.apple", false},
        {"org.gnome.Calculator", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(policy.isProtected(row.id), row.isProtected) << row.id.value_or("<absent>");
    }
}

TEST(GuardPolicy, MatchingRule) {
    // Both results are kept because they can differ: a target looks at its own criteria, while the
    // policy first rules out protected identifiers.
    struct Row {
        const char* what;
        GuardTarget target;
        Opt id, team, signing, path;
        bool targetMatches;
        bool policyMatches;
    };
    // Rows that test another criterion use "x" as the target's identifier, so that it cannot cause
    // the match itself. Full identifiers are compared by case folding, where "ß" equals "ss", so
    // "org.straße" matches "ORG.STRASSE". Prefixes are compared after lower-casing, which keeps
    // "ß", so "org.straße." does not begin "org.strasse.agent". Team and signing values are
    // case-sensitive, and an empty team on either side matches nothing.
    const Row rows[] = {
        {"identifier ignoring case", target("com.example.App"), "com.example.app", {}, {}, {}, true, true},
        {"other identifier", target("com.example.App"), "com.example.Other", {}, {}, {}, false, false},
        {"identifier ignoring case, full folding", target("org.stra\u00DFe"), "ORG.STRASSE", {}, {}, {}, true, true},
        {"identifier ignoring case, decomposed", target("org.caf\u00E9"), "ORG.CAFE\u0301", {}, {}, {}, true, true},
        {"prefix compares lower-cased forms", target("x", {"org.stra\u00DFe."}), "ORG.STRASSE.Agent", {}, {}, {},
         false, false},
        {"prefix with dot", target("x", {"com.example.app."}), "COM.EXAMPLE.APP.Agent", {}, {}, {}, true, true},
        {"prefix does not match the bare id", target("x", {"com.example.app."}), "com.example.app", {}, {}, {}, false,
         false},
        {"empty prefix matches any id", target("x", {""}), "org.any.Thing", {}, {}, {}, true, true},
        {"team exact", target("x", {}, "TEAM1"), "org.other", "TEAM1", {}, {}, true, true},
        {"team other case", target("x", {}, "TEAM1"), "org.other", "team1", {}, {}, false, false},
        {"empty target team never matches", target("x", {}, ""), "org.other", "", {}, {}, false, false},
        {"empty given team never matches", target("x", {}, "TEAM1"), "org.other", "", {}, {}, false, false},
        {"signing exact", target("x", {}, {}, "org.sig"), "org.other", {}, "org.sig", {}, true, true},
        {"signing other case", target("x", {}, {}, "org.sig"), "org.other", {}, "ORG.SIG", {}, false, false},
        {"path standardized", target("x", {}, {}, {}, {"/usr/share/./applications/foo.desktop"}), "org.other", {}, {},
         "/usr/share//applications/foo.desktop", true, true},
        {"path with parent component", target("x", {}, {}, {}, {"/opt/app/bin"}), "org.other", {}, {},
         "/opt/app/lib/../bin/", true, true},
        {"path without identifier: target yes, policy no", target("x", {}, {}, {}, {"/opt/a"}), std::nullopt, {}, {},
         "/opt/a", true, false},
        {"path with empty identifier", target("x", {}, {}, {}, {"/opt/a"}), "", {}, {}, "/opt/a", true, false},
        {"protected prefix wins over team", target("x", {}, "T"), "com.apple.Safari", "T", {}, {}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.target.matches(row.id, row.team, row.signing, row.path), row.targetMatches);
        // A policy with this single target and no protected set of its own, so a differing result
        // can come just from the built-in protection: an absent identifier, an empty one or the
        // com.apple. prefix.
        GuardPolicy policy = policyOf({row.target});
        EXPECT_EQ(policy.match(row.id, row.team, row.signing, row.path) != nullptr, row.policyMatches);
    }
}

TEST(GuardPolicy, FirstMatchingTargetWinsAndLaunchDenial) {
    // Both targets fit "org.x.y", the first by prefix and the second by its exact identifier. List
    // order decides, not how specific the match is.
    GuardPolicy policy = policyOf({target("a", {"org.x."}, {}, {}, {}, MacEnforcementMode::hideApplication, "first"),
                                   target("org.x.y", {}, {}, {}, {}, MacEnforcementMode::forceTerminate, "second")});
    const GuardTarget* found = policy.match("org.x.y", {}, {}, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->displayName, "first");
    // The mode of the first match settles the answer. The second target's forceTerminate would
    // prevent the launch, but it is not consulted.
    EXPECT_FALSE(policy.shouldDenyLaunch("org.x.y", {}, {}, {}));  // hide does not prevent a launch
    EXPECT_FALSE(policy.shouldDenyLaunch("org.none", {}, {}, {}));
    GuardPolicy second = policyOf({target("org.x.y")});
    EXPECT_TRUE(second.shouldDenyLaunch("org.x.y", {}, {}, {}));
}

TEST(GuardPolicy, CodeSigningMatchIsUsedWhenAnyTargetCarriesAnIdentity) {
    EXPECT_FALSE(policyOf({target("a")}).usesCodeSigningMatch());
    // An empty team is still a present one, so it counts here even though the matching table shows
    // that it can match nothing.
    EXPECT_TRUE(policyOf({target("a"), target("b", {}, "")}).usesCodeSigningMatch());
    EXPECT_TRUE(policyOf({target("b", {}, {}, "sig")}).usesCodeSigningMatch());
}

TEST(GuardTarget, InitializerNormalizesPathsAndName) {
    // The empty last argument makes the display name fall back to the identifier. Of the paths,
    // "/a/b/../c" resolves to "/a/c", while the relative one loses its "." but keeps "..", because
    // what lies above it is unknown. Prefixes are stored as given.
    GuardTarget t = target("org.a", {"org.a."}, {}, {}, {"/usr/./share//x/", "/a/b/../c", "rel/./x/../y"},
                           MacEnforcementMode::suspend, "");
    EXPECT_EQ(t.displayName, "org.a");
    EXPECT_EQ(t.executablePaths, (std::vector<std::string>{"/usr/share/x", "/a/c", "rel/x/../y"}));
    EXPECT_EQ(t.bundleIdentifierPrefixes, std::vector<std::string>{"org.a."});
}

TEST(StandardizedPath, Table) {
    // The lookup answers "/home/u" for whatever variable is asked, so the "~" rows do not depend
    // on the account running the test.
    auto env = ProcessEnvironment::fixed([](const std::string&) -> std::optional<std::string> { return "/home/u"; },
                                         "/home/u", 1000);
    // Going up from the root stays at the root: "/a/../../b" drops "a", ignores the second "..",
    // and ends as "/b". An empty path stays empty and does not become "/" or the current
    // directory.
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},
        {"/", "/"},
        {"~", "/home/u"},
        {"~/Apps/x.desktop", "/home/u/Apps/x.desktop"},
        {"/..", "/"},
        {"/a/../../b", "/b"},
        {"//a//b//", "/a/b"},
        {"./a", "a"},
        {"a/../b", "a/../b"},
        {"/private/nonexistent-hushwall-path", "/private/nonexistent-hushwall-path"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(standardizedPath(in, env), out) << in;
}

TEST(GuardPolicyCoding, RoundTripAndStrictReading) {
    GuardPolicy policy = policyOf({target("org.a", {"org.a."}, "T", {}, {"/x/y"}, MacEnforcementMode::switchAway, "A"),
                                   target("org.b")},
                                  {"org.keep", "org.keep2"});
    json::Json encoded = policy.toJson();
    // Absent optionals are left out of the JSON altogether, not written as null, and the round
    // trip below shows that a missing key reads back as absent.
    EXPECT_FALSE(encoded["targets"][1].contains("teamIdentifier"));
    EXPECT_FALSE(encoded["targets"][1].contains("signingIdentifier"));
    EXPECT_EQ(GuardPolicy::fromJson(encoded), policy);

    struct Row {
        const char* what;
        std::function<void(json::Json&)> change;
    };
    // Each row spoils one field of a valid document. Several of the rejected times name the very
    // same instant, such as 17:13:20-05:00 for 22:13:20Z, so it is the notation that is refused:
    // whole seconds and a capital Z are required.
    const Row failing[] = {
        {"unknown mode", [](json::Json& j) { j["targets"][0]["enforcementMode"] = "terminate"; }},
        {"missing protected set", [](json::Json& j) { j.erase("protectedBundleIdentifiers"); }},
        {"fractional seconds", [](json::Json& j) { j["generatedAt"] = "2023-11-14T22:13:20.5Z"; }},
        {"offset +00:00", [](json::Json& j) { j["generatedAt"] = "2023-11-14T22:13:20+00:00"; }},
        {"offset -05:00", [](json::Json& j) { j["generatedAt"] = "2023-11-14T17:13:20-05:00"; }},
        {"fraction and offset", [](json::Json& j) { j["generatedAt"] = "2023-11-14T22:13:20.000+00:00"; }},
        {"lower-case z", [](json::Json& j) { j["generatedAt"] = "2023-11-14T22:13:20z"; }},
        {"no zone", [](json::Json& j) { j["generatedAt"] = "2023-11-14T22:13:20"; }},
        {"space for T", [](json::Json& j) { j["generatedAt"] = "2023-11-14 22:13:20Z"; }},
        {"date only", [](json::Json& j) { j["generatedAt"] = "2023-11-14"; }},
        {"number", [](json::Json& j) { j["generatedAt"] = 1700000000; }},
        {"missing display name", [](json::Json& j) { j["targets"][0].erase("displayName"); }},
        {"null prefixes", [](json::Json& j) { j["targets"][0]["bundleIdentifierPrefixes"] = nullptr; }},
        {"version 1.5", [](json::Json& j) { j["version"] = 1.5; }},
    };
    for (const auto& row : failing) {
        // A fresh copy per row keeps one change from causing the next row's failure.
        json::Json copy = encoded;
        row.change(copy);
        EXPECT_THROW(GuardPolicy::fromJson(copy), json::DecodingError) << row.what;
    }
    // What reading tolerates: an empty display name, a path that is not in standard form, a whole
    // number written as 1.0 and an unknown key. Version 1.5 above fails because it has a
    // fractional part.
    json::Json lenient = encoded;
    lenient["targets"][0]["displayName"] = "";
    lenient["targets"][0]["executablePaths"] = {"/x/./y"};
    lenient["version"] = 1.0;
    lenient["extra"] = true;
    GuardPolicy read = GuardPolicy::fromJson(lenient);
    EXPECT_EQ(read.targets[0].displayName, "");            // no normalization on reading
    EXPECT_EQ(read.targets[0].executablePaths[0], "/x/./y");
}

TEST(GuardPolicyStore, DefaultLocation) {
    auto vars = [](std::map<std::string, std::string> m) {
        // The map is captured by value, so the returned lookup stays usable after the argument it
        // was made from is gone.
        return [m](const std::string& k) -> std::optional<std::string> {
            auto it = m.find(k);
            return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    };
    // User id 0 gets the system-wide location even though HOME is set. Other users get
    // XDG_DATA_HOME if present, otherwise .local/share under their home.
    EXPECT_EQ(GuardPolicyStore::defaultURL(ProcessEnvironment::fixed(vars({{"HOME", "/home/u"}}), "/home/u", 0)),
              "/var/lib/Tolvane/policy.json");
    EXPECT_EQ(GuardPolicyStore::defaultURL(ProcessEnvironment::fixed(vars({{"XDG_DATA_HOME", "/d"}}), "/home/u", 1000)),
              "/d/Tolvane/policy.json");
    EXPECT_EQ(GuardPolicyStore::defaultURL(ProcessEnvironment::fixed(vars({}), "/home/u", 1000)),
              "/home/u/.local/share/Tolvane/policy.json");
    // No home at all: the private temporary directory (here the runtime
    // directory, owned by the injected user).
    test::TempDir runtime;
    // User id 0 would select the system-wide path, so a run as root injects another id and hands
    // the directory over to it. Any other user already owns the directory just created.
    const uid_t user = ::geteuid() == 0 ? 4242 : ::geteuid();
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(runtime.path().c_str(), user, 0), 0);
    }
    // Leaves access to the owner alone, in keeping with a directory that is meant to be private.
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    auto noHome = ProcessEnvironment::fixed(vars({{"XDG_RUNTIME_DIR", runtime.path().string()}}), std::nullopt, user);
    EXPECT_EQ(GuardPolicyStore::defaultURL(noHome), runtime.path() / "Tolvane" / "policy.json");
}

TEST(GuardPolicyStore, SaveAndLoad) {
    test::TempDir dir;
    // Neither "a" nor "b" exists yet, so save has to create the missing parents.
    GuardPolicyStore store(dir.path() / "a" / "b" / "policy.json");
    GuardPolicy policy = policyOf({target("org.a", {"org.a."}, {}, "sig", {"/usr/share/applications/a.desktop"},
                                          MacEnforcementMode::forceTerminate, "A")},
                                  {"org.keep"});
    // The fraction shows that writing drops it and does not round: .75 would round up to 22:13:21,
    // but the file must say 22:13:20.
    policy.generatedAt = Instant::fromSeconds(1700000000.75);
    store.save(policy);
    std::ifstream in(store.url);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The exact bytes are compared, which pins keys in alphabetical order, no spaces, slashes
    // escaped as "\/" and no entry for the absent team. A change in any of these fails here even
    // if the file still loads.
    EXPECT_EQ(text,
              R"({"generatedAt":"2023-11-14T22:13:20Z","protectedBundleIdentifiers":["org.keep"],"targets":[{"bundleIdentifier":"org.a","bundleIdentifierPrefixes":["org.a."],"displayName":"A","enforcementMode":"forceTerminate","executablePaths":["\/usr\/share\/applications\/a.desktop"],"signingIdentifier":"sig"}],"version":1})");
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    GuardPolicy expected = policy;
    // The loaded policy equals the saved one except for the lost fraction, so the expected time is
    // cut to the whole second.
    expected.generatedAt = Instant::fromSeconds(1700000000);
    EXPECT_EQ(*loaded, expected);

    // A missing file gives an empty result, not an exception.
    EXPECT_FALSE(GuardPolicyStore(dir.path() / "missing.json").load());
    // The temporary stream closes at the end of this statement, so the text is on disk before load
    // reads it. The fractional time makes GuardPolicy::fromJson throw, and load turns that into an
    // empty result.
    std::ofstream(dir.path() / "bad.json") << R"({"generatedAt":"2023-11-14T22:13:20.5Z","protectedBundleIdentifiers":[],"targets":[],"version":1})";
    EXPECT_FALSE(GuardPolicyStore(dir.path() / "bad.json").load());
}

TEST(GuardPolicyStore, SaveFailsWhenTheParentIsAFile) {
    test::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // The parent is a regular file, so no directory can be made there and nothing can be written
    // beneath it.
    GuardPolicyStore store(dir.path() / "file" / "policy.json");
    try {
        store.save(policyOf({}));
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below sees just errors from save.
        FAIL() << "save succeeded";
    } catch (const GuardPolicyStore::StoreError& error) {
        EXPECT_EQ(error.kind, GuardPolicyStore::StoreError::Kind::writeFailed);
        EXPECT_FALSE(error.description.empty());
    }
    // A directory where the file should be: the old state stays.
    std::filesystem::create_directory(dir.path() / "dir.json");
    EXPECT_THROW(GuardPolicyStore(dir.path() / "dir.json").save(policyOf({})), GuardPolicyStore::StoreError);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "dir.json"));
}

// A policy file kept elsewhere through a link stays a link, its target
// written; a link to what is no regular file is refused in one log line,
// and what it leads to is untouched.
TEST(GuardPolicyStore, ALinkedPolicyFileStaysALink) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    fs::create_directories(dir.path() / "Tolvane");
    fs::create_directories(dir.path() / "kept");
    const fs::path url = dir.path() / "Tolvane" / "policy.json";
    // A relative link is resolved from the directory that holds it, here "Tolvane". Its target
    // does not exist yet, so this also covers saving through a dangling link.
    fs::create_symlink("../kept/policy.json", url);
    GuardPolicyStore store(url);
    store.save(policyOf({target("org.a")}));
    EXPECT_TRUE(fs::is_symlink(url));
    // Loading by the real path, not through the link, proves that the content landed in the
    // target.
    auto loaded = GuardPolicyStore(dir.path() / "kept" / "policy.json").load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->targets.size(), 1u);
    // The single expected name also shows that saving leaves no temporary file beside the target.
    for (const auto& e : fs::directory_iterator(dir.path() / "kept")) EXPECT_EQ(e.path().filename(), "policy.json");

    // Removes the link itself, not the policy file it points to.
    fs::remove(url);
    fs::create_directory(dir.path() / "kept" / "folder");
    fs::create_symlink(dir.path() / "kept" / "folder", url);
    // Created after the successful save, so the captured lines belong to the refused one alone.
    LogCapture log;
    try {
        store.save(policyOf({}));
        FAIL() << "save succeeded";
    } catch (const GuardPolicyStore::StoreError& error) {
        // The same text is expected as the error's description and as the tail of the single log
        // line, so the two must be changed together.
        const std::string why = "refused, it leads to " + (dir.path() / "kept" / "folder").string() +
                                ", which is not a regular file";
        EXPECT_EQ(error.description, why);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[GuardPolicyStore] save FAILED for " + url.string() +
                                                        ": link: " + why});
    }
    // The refused save must neither replace the link with a file nor put anything into the folder
    // behind it.
    EXPECT_TRUE(fs::is_symlink(url));
    EXPECT_TRUE(fs::is_empty(dir.path() / "kept" / "folder"));
}
