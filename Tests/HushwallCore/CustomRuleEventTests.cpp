/*
 * Checks how a rule event and a window intent turn into JSON and back, and when two of them count
 * as equal. The event tests share one sample, change a copy of it or of its JSON, and compare the
 * result with literal JSON or with a second encoder. The intent tests begin from JSON text and
 * look at what the reader accepts, refuses and writes again. Reading reports bad input by throwing
 * a decoding error.
 */
#include <gtest/gtest.h>

#include "HushwallCore/CustomRuleEvent.hpp"
#include "HushwallCore/WindowIntent.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {
namespace {

using json::Json;

// The time has a fraction of .9 on purpose: encoded as whole seconds it must give 00:00:00Z, so a
// coder that rounds up would show 00:00:01Z and fail.
CustomRuleEvent sampleEvent(std::optional<BlockTarget> target = std::nullopt) {
    return CustomRuleEvent("tickEvent", "g1", std::move(target), Instant::fromSeconds(1767225600.9), "app://com.a",
                           "com.a", {{"intervalMs", "1000"}, {"appId", "com.a"}});
}

TEST(CustomRuleEvent, EncodesWithIsoDatesAndNoTargetKeyWhenAbsent) {
    Json j = sampleEvent().toJson();
    EXPECT_EQ(j, Json::parse(R"({"type":"tickEvent","groupID":"g1","now":"2026-01-01T00:00:00Z","url":"app://com.a",
                                 "hostname":"com.a","data":{"intervalMs":"1000","appId":"com.a"}})"));
    EXPECT_FALSE(j.contains("target"));

    // The kind is left at its default, which the expected JSON below shows as "application".
    BlockTarget t;
    t.id = "com.a";
    t.displayName = "A";
    t.normalizedValue = "com.a";
    t.tags = {"x"};
    Json withTarget = sampleEvent(t).toJson();
    EXPECT_EQ(withTarget["target"], Json::parse(R"({"id":"com.a","kind":"application","displayName":"A",
                                                     "normalizedValue":"com.a","tags":["x"]})"));
    CustomRuleEvent back = CustomRuleEvent::fromJson(withTarget);
    EXPECT_EQ(back.target, t);
    // The round trip loses the fraction: 1767225600.9 went in, 1767225600 comes back. Comparing
    // the whole event with the first one would therefore fail.
    EXPECT_EQ(back.now, Instant::fromSeconds(1767225600));
}

TEST(CustomRuleEvent, ReadingNeedsEveryKeyButTarget) {
    const Json good = sampleEvent().toJson();
    for (const char* key : {"type", "groupID", "now", "url", "hostname", "data"}) {
        // A fresh copy for each key, so a throw can only come from the one key missing.
        Json j = good;
        j.erase(key);
        EXPECT_THROW(CustomRuleEvent::fromJson(j), json::DecodingError) << key;
    }
    Json badData = good;
    // Values in data must be strings; a number is refused, not converted.
    badData["data"]["n"] = 1;
    EXPECT_THROW(CustomRuleEvent::fromJson(badData), json::DecodingError);
    Json badTarget = good;
    // The target may be left out, but one that is there must be complete. An empty object does not
    // count as absent.
    badTarget["target"] = Json::object();
    EXPECT_THROW(CustomRuleEvent::fromJson(badTarget), json::DecodingError);
}

// The text the rule engine gets is the document's own encoding, byte for
// byte, whatever the texts hold.
TEST(CustomRuleEvent, TextIsTheDocumentsEncoding) {
    BlockTarget target;
    target.id = "com.a\"b";
    target.displayName = "A\n";
    target.tags = {"x", "\\y"};
    // The entry with a NUL gives its length, 20, because a string built from a plain literal would
    // stop at the NUL after four characters.
    const std::string texts[] = {
        "",
        "plain",
        "q\"uote \\back\\slash",
        "\b\f\n\r\t",
        std::string("nul \0 unit \x01 \x1f del \x7f", 20),
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8",
        "[{\"id\":\"com.example.app1\",\"isBrowser\":false}]",
        "not utf-8 \xC3 \xFF\xFE end",
        "\xED\xA0\x80 lone surrogate",
    };
    for (const std::string& t : texts) {
        for (bool withTarget : {false, true}) {
            // The text under test goes into every string field and serves as both key and value in
            // data, since keys need escaping too. For the empty text two pairs share the key "".
            CustomRuleEvent e(t, "g" + t, withTarget ? std::optional<BlockTarget>(target) : std::nullopt,
                              Instant::fromSeconds(1767225600.9), "app://" + t, t,
                              {{"appId", t}, {t, "key"}, {"z", "last"}, {"", t}});
            for (InstantCoding coding : {InstantCoding::iso8601, InstantCoding::secondsSince2001}) {
                const std::string written = e.toJsonText(coding);
                EXPECT_EQ(written, json::encodeCompact(e.toJson(coding))) << t;
                // Holds for the malformed inputs as well, so the writer has to repair bytes that
                // are not UTF-8.
                EXPECT_TRUE(text::isValidUtf8(written)) << t;
            }
        }
    }
}

TEST(CustomRuleEvent, Equality) {
    EXPECT_EQ(sampleEvent(), sampleEvent());
    CustomRuleEvent other = sampleEvent();
    other.data["appId"] = "com.b";
    EXPECT_NE(sampleEvent(), other);
    other = sampleEvent();
    // One key spells é as a single code point, the other as e plus a combining accent. The bytes
    // differ, yet the events must be equal.
    other.data["caf\xC3\xA9"] = "x";
    CustomRuleEvent decomposed = sampleEvent();
    decomposed.data["cafe\xCC\x81"] = "x";
    EXPECT_EQ(other, decomposed);
    EXPECT_NE(sampleEvent(), sampleEvent(BlockTarget{}));
}

TEST(WindowIntent, ReadsOptionalFieldsAndRefusesWrongTypes) {
    WindowIntent minimal = WindowIntent::fromJson(Json::parse(R"({"kind":"window","action":"close"})"));
    EXPECT_EQ(minimal.kind, "window");
    // Tests presence, not value: an index of 0 would also count as set here.
    EXPECT_FALSE(minimal.target || minimal.pattern || minimal.browserBundleID || minimal.windowIndex ||
                 minimal.tabIndex || minimal.path || minimal.text || minimal.groupId || minimal.requestId);
    EXPECT_EQ(minimal.toJson(), Json::parse(R"({"kind":"window","action":"close"})"));

    // A null target reads as absent, 2.0 passes as the whole number 2, and the unknown key is
    // ignored.
    WindowIntent full = WindowIntent::fromJson(Json::parse(R"({"kind":"localFile","action":"read","target":null,
        "pattern":"p","browserBundleID":"b","windowIndex":1,"tabIndex":2.0,"path":"a.txt","text":"t",
        "groupId":"g","requestId":"r","extra":1})"));
    EXPECT_FALSE(full.target);
    EXPECT_EQ(full.tabIndex, 2);
    EXPECT_EQ(full.requestId, "r");
    EXPECT_EQ(WindowIntent::fromJson(full.toJson()), full);

    // Each text breaks one rule. In the last, "groupID" is an unknown key and ignored, while
    // "groupId" is the real one and has the wrong type.
    const char* bad[] = {
        R"({"action":"close"})",
        R"({"kind":"window"})",
        R"({"kind":null,"action":"close"})",
        R"({"kind":"window","action":"close","windowIndex":1.5})",
        R"({"kind":"window","action":"close","tabIndex":"1"})",
        R"({"kind":"window","action":"close","target":7})",
        R"({"kind":"window","action":"close","groupID":"ignored","groupId":false})",
    };
    for (const char* text : bad) EXPECT_THROW(WindowIntent::fromJson(Json::parse(text)), json::DecodingError) << text;
}

TEST(WindowIntent, EqualityComparesAllFields) {
    WindowIntent a = WindowIntent::fromJson(Json::parse(R"({"kind":"window","action":"blockApp","target":"com.a"})"));
    WindowIntent b = a;
    EXPECT_EQ(a, b);
    // An index of 0 is different from no index.
    b.windowIndex = 0;
    EXPECT_NE(a, b);
    b = a;
    b.target.reset();
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace hushwall
