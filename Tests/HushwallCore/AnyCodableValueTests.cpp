/*
 * Pins down how a JSON scalar becomes a typed value and how that value is seen as text, as a
 * boolean or as a number. The table tests feed one input per row through reading or through a
 * single view, with the edge cases next to the plain ones. The views do not fail on odd input but
 * fall back to a fixed result such as 0 or false. The timer tests take the opposite line: a record
 * is read whole or refused with a decoding error.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "HushwallCore/AnyCodableValue.hpp"
#include "HushwallCore/CustomTimerSnapshot.hpp"

namespace hushwall {
namespace {

using json::Json;
using Kind = AnyCodableValue::Kind;

AnyCodableValue read(const char* text) { return AnyCodableValue::fromJson(Json::parse(text)); }

TEST(AnyCodableValue, ReadsEachJsonValueAsTheFirstCaseThatFits) {
    struct Case {
        const char* json;
        AnyCodableValue expected;
    };
    // A number is tried as an integer first, by value and not by spelling, so 5, 5.0 and 5e0 are
    // the same and -0.0 loses its sign. 1e19 is whole but above the 64-bit maximum of
    // 9223372036854775807, so it becomes a real, while the 64-bit minimum still fits. Arrays and
    // objects are not refused; they read as null.
    const Case cases[] = {
        {"5", AnyCodableValue::integer(5)},
        {"5.0", AnyCodableValue::integer(5)},
        {"5e0", AnyCodableValue::integer(5)},
        {"-0", AnyCodableValue::integer(0)},
        {"-0.0", AnyCodableValue::integer(0)},
        {"5.5", AnyCodableValue::real(5.5)},
        {"1e19", AnyCodableValue::real(1e19)},
        {"10000000000000000000", AnyCodableValue::real(1e19)},
        {"-9223372036854775808", AnyCodableValue::integer(std::numeric_limits<int64_t>::min())},
        {"\"5\"", AnyCodableValue::string("5")},
        {"true", AnyCodableValue::boolean(true)},
        {"null", AnyCodableValue::null()},
        {"[1]", AnyCodableValue::null()},
        {"{}", AnyCodableValue::null()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.json), c.expected) << c.json;
        EXPECT_EQ(read(c.json).kind(), c.expected.kind()) << c.json;
    }
}

TEST(AnyCodableValue, WritesTheBareScalar) {
    EXPECT_EQ(AnyCodableValue::integer(-3).toJson().dump(), "-3");
    EXPECT_EQ(AnyCodableValue::real(2.5).toJson().dump(), "2.5");
    // The quote inside the text must be escaped, or the output would not be valid JSON.
    EXPECT_EQ(AnyCodableValue::string("a\"b").toJson().dump(), "\"a\\\"b\"");
    EXPECT_EQ(AnyCodableValue::boolean(false).toJson().dump(), "false");
    EXPECT_EQ(AnyCodableValue::null().toJson().dump(), "null");
}

TEST(AnyCodableValue, TextView) {
    struct Case {
        AnyCodableValue value;
        const char* text;
    };
    // Whole reals keep a ".0", which sets them apart from integers, and negative zero keeps its
    // sign. Small numbers switch to an exponent between 0.0001 and 0.00001, large ones between
    // 2^54 and 2^55. The digits are as many as are needed to read the same number back, hence the
    // 17 digits for 0.1 + 0.2.
    const Case cases[] = {
        {AnyCodableValue::integer(-12), "-12"},
        {AnyCodableValue::real(0.5), "0.5"},
        {AnyCodableValue::real(-0.25), "-0.25"},
        {AnyCodableValue::real(0.0001), "0.0001"},
        {AnyCodableValue::real(0.00001), "1e-05"},
        {AnyCodableValue::real(1.5e-5), "1.5e-05"},
        {AnyCodableValue::real(100.0), "100.0"},
        {AnyCodableValue::real(0.0), "0.0"},
        {AnyCodableValue::real(-0.0), "-0.0"},
        {AnyCodableValue::real(18014398509481984.0), "18014398509481984.0"},  // 2^54
        {AnyCodableValue::real(36028797018963968.0), "3.602879701896397e+16"},
        {AnyCodableValue::real(1e19), "1e+19"},
        {AnyCodableValue::real(1e21), "1e+21"},
        {AnyCodableValue::real(0.1 + 0.2), "0.30000000000000004"},
        {AnyCodableValue::real(1e300), "1e+300"},
        {AnyCodableValue::null(), ""},
        {AnyCodableValue::boolean(false), "false"},
        {AnyCodableValue::boolean(true), "true"},
        {AnyCodableValue::string("x y"), "x y"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.stringValue(), c.text) << c.text;
}

TEST(AnyCodableValue, BooleanView) {
    struct Case {
        AnyCodableValue value;
        bool expected;
    };
    // For text, only the exact lower-case word "true" counts, so even "1" is false. Numbers are
    // true unless they equal zero: negative zero equals zero and is false, while NaN equals
    // nothing and is true.
    const Case cases[] = {
        {AnyCodableValue::string("true"), true},
        {AnyCodableValue::string("TRUE"), false},
        {AnyCodableValue::string("True"), false},
        {AnyCodableValue::string("1"), false},
        {AnyCodableValue::real(-0.0), false},
        {AnyCodableValue::real(std::nan("")), true},
        {AnyCodableValue::real(0.1), true},
        {AnyCodableValue::integer(2), true},
        {AnyCodableValue::integer(0), false},
        {AnyCodableValue::boolean(true), true},
        {AnyCodableValue::null(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.boolValue(), c.expected) << c.value.stringValue();
}

TEST(AnyCodableValue, NumberView) {
    struct Case {
        AnyCodableValue value;
        double expected;
    };
    // The whole text must be a number, otherwise the result is 0. Leading blanks count against it
    // too, although strtod would skip them. Hexadecimal is accepted: 0x1p4 is 1 times 2^4, or 16.
    // The text with a zero byte is given its length of 3, since a reader that stopped at that byte
    // would see just "1".
    const Case cases[] = {
        {AnyCodableValue::string("12"), 12},
        {AnyCodableValue::string("-3.5"), -3.5},
        {AnyCodableValue::string("+2"), 2},
        {AnyCodableValue::string("1e3"), 1000},
        {AnyCodableValue::string("1E3"), 1000},
        {AnyCodableValue::string("0x10"), 16},
        {AnyCodableValue::string("0x1p4"), 16},
        {AnyCodableValue::string(".5"), 0.5},
        {AnyCodableValue::string("7 "), 0},
        {AnyCodableValue::string(" 7"), 0},
        {AnyCodableValue::string("\t7"), 0},
        {AnyCodableValue::string("12px"), 0},
        {AnyCodableValue::string("1e"), 0},
        {AnyCodableValue::string("0x"), 0},
        {AnyCodableValue::string(std::string("1\0" "2", 3)), 0},
        {AnyCodableValue::string(""), 0},
        {AnyCodableValue::string("1,5"), 0},
        {AnyCodableValue::boolean(true), 1},
        {AnyCodableValue::boolean(false), 0},
        {AnyCodableValue::integer(-4), -4},
        {AnyCodableValue::real(2.25), 2.25},
        {AnyCodableValue::null(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.doubleValue(), c.expected) << c.value.stringValue();
    EXPECT_EQ(AnyCodableValue::string("-Infinity").doubleValue(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(AnyCodableValue::string("INF").doubleValue(), std::numeric_limits<double>::infinity());
    // NaN is not equal to itself, so it cannot go into the table above.
    EXPECT_TRUE(std::isnan(AnyCodableValue::string("NaN").doubleValue()));
}

TEST(AnyCodableValue, ViewsIgnoreTheUserLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copies the name, because a later setlocale call may overwrite the string that the pointer
    // refers to.
    std::string saved = previous ? previous : "C";
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no comma-decimal locale installed";
    // In this locale the decimal sign is a comma, so a parser that followed it would stop at the
    // dot in "2.5" and accept "2,5".
    EXPECT_EQ(AnyCodableValue::string("2.5").doubleValue(), 2.5);
    EXPECT_EQ(AnyCodableValue::string("2,5").doubleValue(), 0);
    EXPECT_EQ(AnyCodableValue::real(2.5).stringValue(), "2.5");
    // The locale belongs to the whole process, so it must be put back for the tests that run
    // later. The checks above do not leave the test when they fail, so this line is still reached.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(AnyCodableValue, EqualityNeedsTheSameCase) {
    EXPECT_NE(AnyCodableValue::integer(1), AnyCodableValue::real(1.0));
    EXPECT_EQ(AnyCodableValue::string("same"), AnyCodableValue::string("same"));
    // The same word in two Unicode forms: one has a single code point for the accented letter, the
    // other an e followed by a combining accent. The bytes differ, 5 against 6, so equality cannot
    // be a plain byte comparison.
    EXPECT_EQ(AnyCodableValue::string("caf\xC3\xA9"), AnyCodableValue::string("cafe\xCC\x81"));
    EXPECT_EQ(AnyCodableValue::real(0.0), AnyCodableValue::real(-0.0));
    EXPECT_NE(AnyCodableValue::real(std::nan("")), AnyCodableValue::real(std::nan("")));
    EXPECT_EQ(AnyCodableValue::null(), AnyCodableValue::null());
    EXPECT_NE(AnyCodableValue::null(), AnyCodableValue::string(""));
    EXPECT_NE(AnyCodableValue::boolean(false), AnyCodableValue::integer(0));
}

// ---- timers ----

const char* kTimer = R"({"id":"t","groupId":"g","displayName":"Focus","direction":"down","currentMs":1500,"isPaused":false})";

TEST(CustomTimerSnapshot, ReadsAndWritesTheSixKeys) {
    Json j = Json::parse(kTimer);
    // An extra key is ignored on reading and must not come back on writing, as the comparison with
    // the original text shows.
    j["label"] = "ignored";
    CustomTimerSnapshot t = CustomTimerSnapshot::fromJson(j);
    EXPECT_EQ(t.id, "t");
    EXPECT_EQ(t.groupId, "g");
    EXPECT_EQ(t.displayName, "Focus");
    EXPECT_EQ(t.direction, "down");
    EXPECT_EQ(t.currentMs, 1500);
    EXPECT_FALSE(t.isPaused);
    EXPECT_EQ(t.toJson(), Json::parse(kTimer));
    EXPECT_EQ(CustomTimerSnapshot::fromJson(t.toJson()), t);
}

TEST(CustomTimerSnapshot, RefusesMissingNullOrMistypedFields) {
    const char* keys[] = {"id", "groupId", "displayName", "direction", "currentMs", "isPaused"};
    for (const char* key : keys) {
        // Starts from a complete record for every key, so exactly one field is wrong at a time.
        Json missing = Json::parse(kTimer);
        missing.erase(key);
        EXPECT_THROW(CustomTimerSnapshot::fromJson(missing), json::DecodingError) << key;
        Json null = Json::parse(kTimer);
        null[key] = nullptr;
        EXPECT_THROW(CustomTimerSnapshot::fromJson(null), json::DecodingError) << key;
    }
    struct Case {
        const char* key;
        Json value;
    };
    // No value is converted to the wanted type: "1500" is not taken as a number, nor 0 as a
    // boolean.
    const Case mistyped[] = {
        {"id", 7}, {"displayName", false}, {"currentMs", "1500"}, {"isPaused", 0}, {"isPaused", "true"},
    };
    for (const auto& c : mistyped) {
        Json j = Json::parse(kTimer);
        j[c.key] = c.value;
        EXPECT_THROW(CustomTimerSnapshot::fromJson(j), json::DecodingError) << c.key << " " << c.value.dump();
    }
    EXPECT_THROW(CustomTimerSnapshot::fromJson(Json::array()), json::DecodingError);
}

TEST(CustomTimerSnapshot, EqualityComparesEveryField) {
    CustomTimerSnapshot a = CustomTimerSnapshot::fromJson(Json::parse(kTimer));
    CustomTimerSnapshot b = a;
    EXPECT_EQ(a, b);
    b.direction = "up";
    EXPECT_NE(a, b);
    // Goes back to an equal copy before the next change, so each inequality rests on one field
    // alone.
    b = a;
    // Half a millisecond must count as a difference, so the field cannot be cut to whole numbers.
    b.currentMs = 1500.5;
    EXPECT_NE(a, b);
    b = a;
    b.isPaused = true;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace hushwall
