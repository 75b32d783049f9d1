/*
 * Checks how an overlay status becomes a window model and how that model passes through JSON.
 * Models are first built from a status and an expiry, against a fixed instant for exact values and
 * then against the real clock. The last test encodes and decodes models and feeds the decoder
 * malformed objects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "HushwallMacControl/FloatingStatusWindowModel.hpp"

namespace hushwall {
namespace {

const Instant kNow = Instant::fromSeconds(1'700'000'000);

OverlayStatus status(std::optional<Instant> expiresAt) {
    OverlayStatus s;
    s.title = "Focus";
    s.message = "12 minutes left";
    s.timerGroupID = "g1";
    s.expiresAt = expiresAt;
    return s;
}

TEST(StatusWindowModel, DerivedFromStatus) {
    struct Case {
        const char* name;
        std::optional<OverlayStatus> status;
        FloatingStatusWindowModel expected;
    } cases[] = {
        {"no status", std::nullopt, FloatingStatusWindowModel(false, "Tolvane Status", "")},
        {"no expiry", status(std::nullopt), FloatingStatusWindowModel(true, "Focus", "12 minutes left")},
        {"90 s ahead", status(kNow + 90), FloatingStatusWindowModel(true, "Focus", "12 minutes left", 90.0)},
        {"already past", status(kNow - 5), FloatingStatusWindowModel(true, "Focus", "12 minutes left", 0.0)},
        {"expires now", status(kNow), FloatingStatusWindowModel(true, "Focus", "12 minutes left", 0.0)},
        {"not a number", status(Instant::fromSeconds(std::numeric_limits<double>::quiet_NaN())),
         FloatingStatusWindowModel(true, "Focus", "12 minutes left", 0.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FloatingStatusWindowModel(c.status, kNow), c.expected);
    }
}

// No instant is passed here, so the model reads the clock itself; the 5 s tolerance absorbs the
// time between the two readings.
TEST(StatusWindowModel, CountdownMeasuredAtConstructionWithTheRealClock) {
    FloatingStatusWindowModel model(status(Instant::now() + 90));
    ASSERT_TRUE(model.remainingSeconds.has_value());
    EXPECT_NEAR(*model.remainingSeconds, 90.0, 5.0);
}

TEST(StatusWindowModel, JsonForm) {
    FloatingStatusWindowModel plain(true, "T", "M");
    EXPECT_EQ(encode(plain), json::Json::parse(R"({"isVisible":true,"title":"T","message":"M"})"));
    EXPECT_EQ(decodeFloatingStatusWindowModel(encode(plain)), plain);

    FloatingStatusWindowModel counting(true, "T", "M", 12.5);
    EXPECT_EQ(decodeFloatingStatusWindowModel(encode(counting)), counting);
    // An explicit null counts as no countdown, the same as an absent key.
    EXPECT_EQ(decodeFloatingStatusWindowModel(
                  json::Json::parse(R"({"isVisible":false,"title":"T","message":"M","remainingSeconds":null})")),
              FloatingStatusWindowModel(false, "T", "M"));

    // In order: title missing, title null, a number for the boolean, a string for the seconds.
    for (const char* bad : {R"({"isVisible":true,"message":"M"})", R"({"isVisible":true,"title":null,"message":"M"})",
                            R"({"isVisible":1,"title":"T","message":"M"})",
                            R"({"isVisible":true,"title":"T","message":"M","remainingSeconds":"5"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(decodeFloatingStatusWindowModel(json::Json::parse(bad)), json::DecodingError);
    }
}

}  // namespace
}  // namespace hushwall
