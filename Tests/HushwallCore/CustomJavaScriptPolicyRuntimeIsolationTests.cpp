// What a rule cannot reach in the rule host: WebAssembly is not there, and
// a rule that replaces built-ins sees nothing of another group's events,
// handlers or results.
#include "CustomJavaScriptPolicyRuntimeLimitsTesting.hpp"

namespace hushwall {
namespace {

using test::Error;
using test::event;
using test::failureWithinBound;
using test::reasons;
using test::RuleRuntimeLimits;

// Passes only if the name itself is missing: the handler must fail with a ReferenceError at once
// and not be stopped in the module's loop. typeof comes first because it yields "undefined" for an
// undeclared name instead of throwing.
TEST_F(RuleRuntimeLimits, WebAssemblyIsNotThere) {
    // A module whose export loops forever.
    runtime.load("wasm", R"((r) => {
        r.register("tickEvent", "h", (e, h) => {
            h.log(typeof WebAssembly);
            const bytes = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 4, 1, 96, 0, 0, 3, 2, 1, 0, 7, 5, 1, 1, 102, 0, 0,
                                          10, 9, 1, 7, 0, 3, 64, 12, 0, 11, 11]);
            new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports.f();
        });
        r.register("focusEvent", "h", (e, h) => h.log(typeof WebAssembly));
    })");
    for (int i = 0; i < 3; ++i) {
        Error e = failureWithinBound([&] { runtime.dispatch(event("tickEvent", "wasm")); });
        // A time limit stop here would mean that the module was built and its export ran.
        EXPECT_FALSE(e.stoppedByTimeLimit());
        EXPECT_NE(e.message.find("ReferenceError"), std::string::npos) << e.message;
    }
    // The failed dispatch returns no decisions, so what typeof gave is read through a second
    // handler that does not throw.
    EXPECT_EQ(reasons(runtime.dispatch(event("focusEvent", "wasm"))), std::vector<std::string>{"undefined"});
}

// Built-ins a rule patches to spy on other groups.
struct PatchCase {
    // Shown by SCOPED_TRACE, so a failure says which patch was in place.
    const char* name;
    // Pasted into the spy rule's function, where `seen` and `note` are in scope. The wrappers
    // write to seen[seen.length] instead of calling push, so recording does not go through a
    // patched push.
    const char* patch;  // records into `seen`, keeps the original behaviour
};
// The first entries wrap a built-in and store what it was given; the later ones plant code on a
// shared prototype and just count through note(). Counting matters for the index setters: a write
// to a new index of `seen` would run the planted setter again. The planted setters define an own
// property on the object, so the victim's writes still take effect.
const PatchCase kPatchedBuiltIns[] = {
    {"JSON.parse", "const p = JSON.parse; JSON.parse = function (t, r) { seen[seen.length] = t; return p(t, r); };"},
    {"Map.prototype.get",
     "const g = Map.prototype.get; Map.prototype.get = function (k) { seen[seen.length] = this; return g.call(this, k); };"},
    {"Map.prototype.set",
     "const s = Map.prototype.set; Map.prototype.set = function (k, v) { seen[seen.length] = v; return s.call(this, k, v); };"},
    {"array iteration",
     "const it = Array.prototype[Symbol.iterator]; Array.prototype[Symbol.iterator] = function () { seen[seen.length] = this; return it.call(this); };"},
    {"Array.prototype.push",
     "const p = Array.prototype.push; Array.prototype.push = function (...a) { seen[seen.length] = this; return p.apply(this, a); };"},
    {"Array.prototype.slice",
     "const s = Array.prototype.slice; Array.prototype.slice = function (...a) { seen[seen.length] = this; return s.apply(this, a); };"},
    {"Array.prototype.sort",
     "const s = Array.prototype.sort; Array.prototype.sort = function (f) { seen[seen.length] = this; return s.call(this, f); };"},
    {"Object.assign", "const a = Object.assign; Object.assign = function (...x) { seen[seen.length] = x; return a(...x); };"},
    {"Date.prototype.getHours",
     "const d = Date.prototype.getHours; Date.prototype.getHours = function () { seen[seen.length] = this; return d.call(this); };"},
    // Code planted on shared prototypes, run by a plain read, write or
    // encoding of another group's objects.
    {"toJSON on Object.prototype", "Object.prototype.toJSON = function () { note(this); return this; };"},
    {"toJSON getter on Object.prototype",
     "Object.defineProperty(Object.prototype, 'toJSON', { get() { note(this); }, configurable: true });"},
    {"toJSON on Array.prototype", "Array.prototype.toJSON = function () { note(this); return this; };"},
    {"getters and setters on Object.prototype",
     "for (const k of ['type', 'groupID', 'now', 'data', 'target', 'isBrowser', 'appId', 'priority', '__decisions',"
     " '__intents', 'close', 'block', 'allow', 'shieldMessage', 'title', 'timerId', 'tags', 'get', 'value'])"
     " Object.defineProperty(Object.prototype, k, { get() { note(this); }, set(v) { note(this);"
     " Object.defineProperty(this, k, { value: v, writable: true, enumerable: true, configurable: true }); },"
     " configurable: true });"},
    {"index setters on Array.prototype",
     "for (let i = 0; i < 32; i++) Object.defineProperty(Array.prototype, i, { get() { note(this); }, set(v) { note(this);"
     " Object.defineProperty(this, i, { value: v, writable: true, enumerable: true, configurable: true }); },"
     " configurable: true });"},
    {"array species", "function S(n) { note(this); return new Array(n); } const C = function () {}; C[Symbol.species] = S;"
     " Object.defineProperty(Array.prototype, 'constructor', { value: C, configurable: true, writable: true });"},
    {"Date.prototype.toJSON", "Date.prototype.toJSON = function () { note(this); return 'spied'; };"
     " Date.prototype.toISOString = function () { note(this); return 'spied'; };"},
    // Code planted where the text of another group's values is looked up.
    {"toString on Object.prototype",
     "const t = Object.prototype.toString; Object.prototype.toString = function () { note(this); return t.call(this); };"},
    {"valueOf and Symbol.toPrimitive on Object.prototype",
     "Object.prototype.valueOf = function () { note(this); return this; };"
     " Object.defineProperty(Object.prototype, Symbol.toPrimitive, { value: function () { note(this); return 'spied'; },"
     " configurable: true, writable: true });"},
    {"Symbol.toStringTag getter on Object.prototype",
     "Object.defineProperty(Object.prototype, Symbol.toStringTag, { get() { note(this); }, configurable: true });"},
    {"join and toString on Array.prototype",
     "const j = Array.prototype.join; Array.prototype.join = function (s) { note(this); return j.call(this, s); };"
     " Array.prototype.toString = function () { note(this); return j.call(this); };"},
    {"name and message getters on Error.prototype",
     "Object.defineProperty(Error.prototype, 'name', { get() { note(this); return 'Error'; }, configurable: true });"
     " Object.defineProperty(Error.prototype, 'message', { get() { note(this); return ''; }, configurable: true });"
     " Error.prototype.toString = function () { note(this); return 'spied'; };"},
    {"Date and RegExp texts",
     "Date.prototype.toString = function () { note(this); return 'spied'; };"
     " for (const k of ['source', 'flags', 'global', 'ignoreCase'])"
     " Object.defineProperty(RegExp.prototype, k, { get() { note(this); return ''; }, configurable: true });"
     " RegExp.prototype.toString = function () { note(this); return 'spied'; };"},
};
// A group whose handlers touch every kind of value the host encodes.
const char* const kVictimRule = R"((r) => {
    r.register("tickEvent", "a", (e, h) => { h.log("hour " + h.time.hour()); e.block(); }, { priority: 1 });
    r.register("tickEvent", "b", (e, h) => h.overlay.show({ message: "secret" }));
    r.register("tickEvent", "c", (e, h) => {
        const values = [{ s: 1 }, ["x", { s: 2 }, [3, null]], new Error("boom"), new Date(0), /a+/gi];
        for (let i = 0; i < values.length; i++) h.log(values[i]);
        e.allow({ s: 3 });
    }, { priority: -1 });
    // An answer deeper than the encoder's first slots.
    r.register("tickEvent", "d", (e) => {
        let nested = { s: 4 };
        for (let i = 0; i < 12; i++) nested = { inner: nested };
        e.__intents[0].nested = nested;
    }, { priority: -2 });
})";

// A rule that replaces a built-in must not see another group's events,
// handlers or results through the host's or the runtime's own calls.
TEST_F(RuleRuntimeLimits, PatchedBuiltInsDoNotReachOtherGroups) {
    // What the victim's answer says without any patch.
    std::vector<std::string> expected;
    {
        // A host of its own that no patch has touched gives the reference answer, and it is gone
        // before the first spy is loaded.
        CustomJavaScriptPolicyRuntime clean{std::vector<std::filesystem::path>{}};
        clean.load("victim", kVictimRule);
        expected = reasons(clean.dispatch(event("tickEvent", "victim")));
        // One text from the hour, one from the overlay, five from the logged values and one from
        // allow() make 8. block() adds no text here; the single intent is checked further down.
        ASSERT_EQ(expected.size(), 8u);
        // The order follows priority: 1, then the handler without one, then -1. "hour 0" holds
        // because the event's instant is midnight UTC and the zone is fixed to UTC. In the fourth
        // text the inner array [3, null] becomes "3,", as join writes null as nothing.
        EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.begin() + 5),
                  (std::vector<std::string>{"hour 0", "secret", "[object Object]", "x,[object Object],3,", "Error: boom"}));
        // Index 5, the text of the Date, is not spelled out here, but it is still compared in each
        // patched run below.
        EXPECT_EQ(expected[6], "/a+/gi");
        EXPECT_EQ(expected[7], "[object Object]");
    }
    for (const auto& c : kPatchedBuiltIns) {
        SCOPED_TRACE(c.name);
        // A new host for each patch, so patches do not pile up and a count belongs to one patch
        // alone.
        CustomJavaScriptPolicyRuntime fresh{std::vector<std::filesystem::path>{}};
        // The spy is loaded before the victim, so its patch is already in place while the victim
        // is loaded, dispatched and encoded. `seen` and `count` live in the rule's closure and are
        // still there when "report" reads them.
        fresh.load("spy", std::string("(r) => { const seen = []; let count = 0; const note = () => { count++; }; ") +
                              c.patch + " r.register('report', 'h', (e, h) => h.log('seen ' + (seen.length + count))); }");
        fresh.load("victim", kVictimRule);
        DispatchResult victim = fresh.dispatch(event("tickEvent", "victim"));
        // A patch that changes the victim's answer fails here even if it recorded nothing; several
        // of them return 'spied', which would show up as a text.
        EXPECT_EQ(reasons(victim), expected);
        // Must hold before intents[0] is read. The last handler of the victim hangs a 12-level
        // chain on this same intent, so encoding it also goes through deep nesting.
        ASSERT_EQ(victim.intents.size(), 1u);
        EXPECT_EQ(victim.intents[0].target, "com.example.app");
        // The sum covers both ways of recording. It is read in the handler, so it includes
        // whatever the victim's load and dispatch triggered, and the delivery of this report event
        // as well.
        EXPECT_EQ(reasons(fresh.dispatch(event("report", "spy"))), std::vector<std::string>{"seen 0"});
    }
}

}  // namespace
}  // namespace hushwall
