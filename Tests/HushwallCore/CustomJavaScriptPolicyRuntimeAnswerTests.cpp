// What the rule host makes of a rule's answers: exception texts with every
// character, answers too long refused before they are decoded (also from a
// replacement runtime), values as String() gives them, and answers encoded
// as before.
#include "CustomJavaScriptPolicyRuntimeLimitsTesting.hpp"

namespace hushwall {
namespace {

using test::Error;
using test::event;
using test::failureWithinBound;
using test::reasons;
using test::RuleRuntimeLimits;

// Each expression is thrown once from a handler and once from the rule's body during load, because
// the two failures reach the caller through different calls. Messages are compared as std::string,
// so a text cut at its first NUL fails.
TEST_F(RuleRuntimeLimits, ExceptionMessagesKeepEveryCharacter) {
    struct Case {
        // Pasted into the script source. The doubled backslash leaves the escape to the JavaScript
        // parser, so the rule's source itself holds no raw NUL or lone surrogate.
        const char* thrown;  // script expression
        // Given an explicit length where it holds a NUL: "Error: " is 7 bytes, "before" 6, the NUL
        // 1 and "after" 5, hence 19. A lone surrogate has no UTF-8 form, so U+FFFD (EF BF BD) is
        // expected in its place.
        std::string message;
    } cases[] = {
        {"new Error('before\\u0000after')", std::string("Error: before\0after", 19)},
        {"'\\u0000'", std::string("\0", 1)},
        {"'caf\\u00e9 \\ud83d\\ude00'", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"'lone \\ud800'", "lone \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thrown);
        runtime.load("g", std::string("(r) => { r.register('tickEvent', 'h', () => { throw ") + c.thrown + "; }); }");
        EXPECT_EQ(test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "g")); }).message, c.message);
        EXPECT_EQ(test::ruleHostErrorOf([&] { runtime.load("l", std::string("(r) => { throw ") + c.thrown + "; }"); }).message,
                  c.message);
    }
}

TEST_F(RuleRuntimeLimits, OversizedAnswersFailBeforeTheyAreDecoded) {
    const Error tooLong = Error::dispatchFailed("RangeError: The answer is longer than the limit of 1048576 bytes.");
    // "long" logs 1 << 20 characters, exactly the limit, so the JSON around them is what takes the
    // answer over it. The texts of "many" add up to 2,888,890 characters, those of the focusEvent
    // handler to just 11,890.
    runtime.load("flood", R"((r) => {
        r.register("tickEvent", "long", (e, h) => { h.log("x".repeat(1 << 20)); h.log("more"); });
        r.register("manyEvent", "many", (e, h) => { for (let i = 0; i < 200000; i++) h.log("decision " + i); });
        r.register("focusEvent", "h", (e, h) => { for (let i = 0; i < 1000; i++) h.log("decision " + i); });
    })");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(failureWithinBound([&] { runtime.dispatch(event("tickEvent", "flood")); }), tooLong);
        // Making 200,000 decisions may itself reach the time limit on a busy machine.
        Error many = failureWithinBound([&] { runtime.dispatch(event("manyEvent", "flood")); });
        EXPECT_TRUE(many == tooLong || many.stoppedByTimeLimit()) << many.what();
    }
    // The refusals above leave the group loaded: another handler of the same rule still gives a
    // long but permitted answer.
    EXPECT_EQ(runtime.dispatch(event("focusEvent", "flood")).decisions.size(), 1000u);
    // What a rule logs while it loads counts towards the load's answer too. The text is the same
    // as for a dispatch, but the kind is a compile failure.
    EXPECT_EQ(failureWithinBound([&] { runtime.load("loud", "(r, h) => { h.log('x'.repeat(1 << 20)); }"); }),
              Error::compileFailed(tooLong.message));
    expectHealthyTick(1);
}

TEST(RuleRuntimeAnswerLimit, TheHostRefusesAnOversizedAnswerOfAReplacementRuntime) {
    test::TempDir temp;
    std::filesystem::path dir = temp.path() / "hushwallSuite_HushwallCore.bundle" / "Resources";
    std::filesystem::create_directories(dir);
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before the host below is given the directory.
    std::ofstream(dir / "custom-rule-runtime.js") << R"(const HushwallRuntime = {
        load() { return '{"handlers": 0, "pad": "' + "x".repeat(1 << 20) + '"}'; },
        unload() {},
        dispatch() { return '{"decisions": [], "pad": "' + "\u00e9".repeat(600000) + '"}'; },
    };)";
    CustomJavaScriptPolicyRuntime runtime({temp.path()});
    for (int i = 0; i < 3; ++i) {
        // The answer is well-formed JSON with a plausible handler count, so its length is what is
        // left to refuse. The replacement makes no RangeError of its own, which is why the host's
        // own invalidResult is expected here.
        EXPECT_EQ(failureWithinBound([&] { runtime.load("g", "(r) => {}"); }), Error::invalidResult());
        // 600,000 characters, but 1.2 MB of UTF-8.
        EXPECT_EQ(failureWithinBound([&] { runtime.dispatch(event("tickEvent", "g")); }), Error::invalidResult());
    }
}

// The texts the runtime makes of a rule's values are String()'s, own
// conversion methods included.
TEST_F(RuleRuntimeLimits, ValuesBecomeTheTextStringGives) {
    // Logs two texts for each value: first what String() gives, or "throws " and the error's name,
    // then what the host makes of the value itself. Some cases differ from plain concatenation:
    // String(Symbol("s")) is "Symbol(s)", while '' + Symbol("s") throws.
    runtime.load("texts", R"((r) => {
        r.register("tickEvent", "h", (e, h) => {
            const cycle = [1];
            cycle.push(cycle);
            class Sub extends Error {}
            class Own { toString() { return "class"; } }
            const values = [
                { a: 1 }, Object.create(null), [1, [2, [3]], null, undefined, "x"], cycle, new Error("boom"),
                new TypeError("t"), Object.assign(new Error("m"), { name: "Custom" }), new Sub("sub"),
                Object.assign(new Error(""), { name: "" }), new Date(0), new Date(NaN), /a+/gi, new RegExp(""),
                new String("s"), new Number(4.5), new Boolean(false), function f(a) { return a; }, class K {},
                new Map(), new Uint8Array(2), Promise.resolve(), { toString() { return "own"; } }, { toString: 5 },
                { toString() { return {}; }, valueOf() { return 7; } }, { [Symbol.toPrimitive]: (hint) => "as " + hint },
                { [Symbol.toStringTag]: "Tagged" }, new Own(), new (class extends Array {})(3), Object.create(new Own()),
                1.5, "text", Symbol("s"), 10n, true,
            ];
            for (const v of values) {
                let want;
                try { want = String(v); } catch (error) { want = "throws " + error.name; }
                h.log(want);
                try { h.log(v); } catch (error) { h.log("throws " + error.name); }
            }
        });
    })");
    std::vector<std::string> texts = reasons(runtime.dispatch(event("tickEvent", "texts")));
    // 34 values with two texts each. The exact count also keeps texts[i + 1] within range in the
    // loop below.
    ASSERT_EQ(texts.size(), 2u * 34);
    for (size_t i = 0; i < texts.size(); i += 2) EXPECT_EQ(texts[i + 1], texts[i]) << "value " << i / 2;
    // Two absolute texts, so that the pairs cannot agree merely by being wrong alike. Index 2
    // belongs to Object.create(null), which inherits no conversion method, so String() throws a
    // TypeError.
    EXPECT_EQ(texts[0], "[object Object]");
    EXPECT_EQ(texts[2], "throws TypeError");
}

// What an answer holds is encoded as before: own enumerable data, a rule's
// own toJSON, dates as ISO text, boxed values unwrapped, holes as null.
TEST_F(RuleRuntimeLimits, AnswersAreEncodedAsBefore) {
    // Pushes straight onto e.__intents, so the raw target objects reach the encoder without any
    // helper turning them into text first.
    runtime.load("shapes", R"((r) => {
        class Stamp { constructor(t) { this.t = t; } toJSON() { return "stamp " + this.t; } }
        const add = (e, target) => e.__intents.push({ kind: "window", action: "openApp", target: target });
        r.register("tickEvent", "h", (e, h) => {
            add(e, new Date(0));
            add(e, new Stamp(7));
            add(e, { toJSON: () => "own toJSON" });
            add(e, new String("boxed"));
            const intent = { kind: "window", action: "openApp", target: "hidden" };
            Object.defineProperty(intent, "target", { value: "not enumerable", enumerable: false });
            e.__intents.push(intent);
            e.__intents.push({ kind: "window", action: "openApp", get target() { return "own getter"; } });
            h.log("\u2028 \"quoted\" \u0000");
        });
    })");
    DispatchResult r = runtime.dispatch(event("tickEvent", "shapes"));
    std::vector<std::optional<std::string>> targets;
    for (const auto& i : r.intents) targets.push_back(i.target);
    // In the order pushed. The fifth intent's target was made non-enumerable, so it is left out
    // and arrives as nullopt; the sixth is an enumerable getter, so its result is taken.
    EXPECT_EQ(targets, (std::vector<std::optional<std::string>>{"1970-01-01T00:00:00.000Z", "stamp 7", "own toJSON",
                                                                "boxed", std::nullopt, "own getter"}));
    // 14 bytes: U+2028 takes 3, the two spaces 2, the word with its quotes 8 and the NUL 1. The
    // length is needed because the NUL is the last byte.
    EXPECT_EQ(reasons(r), std::vector<std::string>{std::string("\xE2\x80\xA8 \"quoted\" \0", 14)});
    runtime.load("bad", R"((r) => {
        r.register("tickEvent", "cycle", (e) => { const a = { kind: "window", action: "x" }; a.self = a; e.__intents.push(a); });
        r.register("focusEvent", "big", (e) => { e.__intents.push({ kind: "window", action: "x", n: 1n }); });
        r.register("urlEvent", "deep", (e) => {
          const nest = (n, bottom) => (n === 0 ? bottom : { inner: nest(n - 1, bottom) });
          e.__intents.push({ kind: "window", action: "openApp", target: "deep", nested: nest(20, 1) });
          const looped = { kind: "window", action: "x" };
          if (e.data.loop === "yes") looped.nested = nest(20, looped);
          e.__intents.push(looped);
        });
    })");
    EXPECT_NE(test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "bad")); }).message.find("TypeError"), std::string::npos);
    EXPECT_NE(test::ruleHostErrorOf([&] { runtime.dispatch(event("focusEvent", "bad")); }).message.find("TypeError"), std::string::npos);
    // Deeper than the encoder's first slots: a cycle is still found, and a
    // chain without one is encoded.
    CustomRuleEvent deep = event("urlEvent", "bad");
    // Without data.loop both intents are free of cycles, one of them nested 20 levels deep, so
    // both arrive.
    EXPECT_EQ(runtime.dispatch(deep).intents.size(), 2u);
    deep.data["loop"] = "yes";
    // Now the chain's innermost object is the intent itself, so the cycle closes only after 20
    // levels.
    EXPECT_NE(test::ruleHostErrorOf([&] { runtime.dispatch(deep); }).message.find("cyclic"), std::string::npos);
}

}  // namespace
}  // namespace hushwall
