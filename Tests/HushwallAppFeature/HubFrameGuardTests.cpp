// The whole-message size guard in front of the hub's connections, and the
// reading of peer text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HubRawClient.hpp"
#include "HushwallAppFeature/Hub/HubClusterState.hpp"
#include "HushwallAppFeature/Hub/HubFrameGuard.hpp"

namespace hushwall::hub {
namespace {

using test::HubRawClient;

std::string frame(uint8_t opcode, uint64_t length, bool fin) {
    const uint8_t mask[4] = {9, 8, 7, 6};
    return HubRawClient::frameHeader(opcode, length, fin, true, mask) + std::string(length, 'p');
}

const std::string kHead = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

struct GuardCase {
    const char* name;
    std::string stream;
    bool ok;
};

TEST(HubFrameGuardTest, CountsFragmentsOfOneMessageAgainstTheLimit) {
    const uint64_t limit = 300;
    const std::vector<GuardCase> cases = {
        {"single frame at the limit", kHead + frame(0x1, 300, true), true},
        {"single frame over the limit", kHead + frame(0x1, 301, true), false},
        {"16-bit length at the limit", kHead + frame(0x2, 300, true) + frame(0x1, 300, true), true},
        {"fragments up to the limit", kHead + frame(0x1, 100, false) + frame(0x0, 100, false) + frame(0x0, 100, true), true},
        {"fragments over the limit", kHead + frame(0x1, 200, false) + frame(0x0, 101, true), false},
        {"control frames between fragments do not count",
         kHead + frame(0x1, 200, false) + frame(0x9, 120, true) + frame(0x0, 100, true), true},
        {"a new message starts a new count", kHead + frame(0x1, 300, true) + frame(0x1, 300, true), true},
        {"64-bit length far over the limit", kHead + HubRawClient::frameHeader(0x1, uint64_t(1) << 62, true, false, nullptr),
         false},
        {"payload bytes are not read as headers", kHead + frame(0x1, 10, true) + frame(0x1, 5, true), true},
        {"bare line feeds end the request head", std::string("GET / HTTP/1.1\nHost: x\n\n") + frame(0x1, 301, true), false},
        {"request head over its own limit", "GET /" + std::string(70000, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameGuard whole(limit);
        EXPECT_EQ(whole.feed(reinterpret_cast<const uint8_t*>(c.stream.data()), c.stream.size()), c.ok);
        FrameGuard bytewise(limit);
        bool ok = true;
        for (char ch : c.stream) ok = bytewise.feed(reinterpret_cast<const uint8_t*>(&ch), 1) && ok;
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(bytewise.failed(), !c.ok);
    }
}

TEST(HubInputTest, NumbersBeyondADoubleAreAbsentAndNothingElseChanges) {
    struct Case {
        std::string text;
        const char* expected;  // compact form after reading, or null when refused
    };
    const std::vector<Case> cases = {
        {R"({"a":1e400,"b":2})", R"({"b":2})"},
        {R"({"a":-1E+400})", R"({})"},
        {R"([1e400,1])", R"([null,1])"},
        {R"({"a":{"b":[2e308]}})", R"({"a":{"b":[null]}})"},
        {"{\"a\":1" + std::string(400, '0') + "}", R"({})"},
        {R"({"a":1e-400})", R"({"a":0.0})"},
        {R"({"a":0.000001e400})", R"({})"},
        {R"({"a":1.7976931348623157e308})", R"({"a":1.7976931348623157e+308})"},
        {R"({"s":"1e400","t":"\"1e400"})", R"({"s":"1e400","t":"\"1e400"})"},
        {R"({"a":1e400)", nullptr},
        // Texts that are not JSON stay refused, however large their numbers.
        {R"({"a":1e400e5})", nullptr},
        {R"({"a":01e400})", nullptr},
        {R"({"a":1.e400})", nullptr},
        {R"({"a":1e400.5})", nullptr},
        {"[" + std::string(400, '1') + "e", nullptr},
        {"[" + std::string(400, '1') + "e]", nullptr},
        {R"({"a":[[[[1]]]]})", R"({"a":[[[[1]]]]})"},
        {R"({"a":[[[[[1]]]]]})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parseInput(c.text, 5);
        if (c.expected == nullptr) {
            EXPECT_FALSE(v);
            continue;
        }
        ASSERT_TRUE(v);
        EXPECT_EQ(v->dump(), c.expected);
    }
}

}  // namespace
}  // namespace hushwall::hub
