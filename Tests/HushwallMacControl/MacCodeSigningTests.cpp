/*
 * Pins down that code signing information is absent on Linux for an empty path, real programs and
 * a missing file alike, and that the info record survives its JSON form.
 */
#include <gtest/gtest.h>

#include "HushwallMacControl/MacCodeSigning.hpp"
#include "Support/SpawnedProcess.hpp"

using namespace hushwall;

TEST(CodeSigning, NoIdentityOnLinux) {
    for (const std::string& path : {std::string(), test::currentExecutable(), std::string("/usr/bin/env"),
                                   std::string("/nonexistent/app")}) {
        EXPECT_FALSE(MacCodeSigning::info(path)) << path;
    }
}

TEST(CodeSigning, InfoRecord) {
    EXPECT_TRUE((MacCodeSigningInfo{}).isEmpty());
    // Empty strings count the same as missing values, while one filled field is enough.
    EXPECT_TRUE((MacCodeSigningInfo{"", ""}).isEmpty());
    EXPECT_FALSE((MacCodeSigningInfo{std::nullopt, "org.sig"}).isEmpty());
    MacCodeSigningInfo info{std::nullopt, "org.sig"};
    json::Json encoded = info.toJson();
    // A missing field is left out of the JSON.
    EXPECT_EQ(encoded, json::Json::parse(R"({"signingIdentifier":"org.sig"})"));
    EXPECT_EQ(MacCodeSigningInfo::fromJson(encoded), info);
    // Null reads as missing, but a value of another type is an error.
    EXPECT_EQ(MacCodeSigningInfo::fromJson(json::Json::parse(R"({"teamIdentifier":null})")), MacCodeSigningInfo{});
    EXPECT_THROW(MacCodeSigningInfo::fromJson(json::Json::parse(R"({"teamIdentifier":4})")), json::DecodingError);
}
