/*
 * Runs the scripts that the web view hands to its page, and the readers that gather translations
 * and manuals, without any display. The generated JavaScript is evaluated in a bare JavaScriptCore
 * context, and the readers work on files written to a temporary directory. A Script keeps one
 * context for its whole life, so globals set by one run are seen by the next; the handover test
 * relies on that to play out a sequence of steps. The last test turns to the shipped assets and
 * holds the page's markup against the English texts.
 */
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <filesystem>
#include <fstream>

#include "HushwallWebUI/TolvaneWebView.hpp"
#include "HushwallWebUI/WebAssetsLocator.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

// An ofstream creates no directories, so the parents are made first. Binary mode writes the bytes
// as given, including the invalid UTF-8 used below.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A plain script context with a `window`, standing for the page.
class Script {
public:
    // With window naming the global object, window.x and a bare x are the same variable, as in a
    // browser.
    Script() : context_(jsc_context_new()) { run("var window = this;"); }
    ~Script() { g_object_unref(context_); }
    // Gives the result as JSON text, so a string comes back with its quotes: typeof yields
    // "\"function\"". A result without a JSON form reads "undefined", and an exception replaces
    // the result with "threw " and its message.
    std::string run(const std::string& source) {
        // The context outlives the call, so an exception left by an earlier run would otherwise be
        // reported for this one.
        jsc_context_clear_exception(context_);
        JSCValue* v = jsc_context_evaluate(context_, source.c_str(), static_cast<gssize>(source.size()));
        char* text = jsc_value_to_json(v, 0);
        std::string out = text ? text : "undefined";
        g_free(text);
        g_object_unref(v);
        if (JSCException* e = jsc_context_get_exception(context_)) out = std::string("threw ") + jsc_exception_get_message(e);
        return out;
    }

private:
    JSCContext* context_;
};

}  // namespace

TEST(WebViewScripts, StringLiteralReadsBackAsTheSameText) {
    const std::string texts[] = {
        "",
        "plain",
        "quote \" and backslash \\ and slash /",
        "line\nfeed\ttab\rreturn\x01\x1f",
        "</script><b>bold</b>",
        "separators \xE2\x80\xA8 and \xE2\x80\xA9",
        "rtl \xE2\x80\x8F\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D mark",
        "{\"blockedGroups\":[{\"name\":\"x\"}]}",
    };
    Script page;
    for (const std::string& text : texts) {
        // The expected value is dumped twice because two layers encode it: JSON.stringify inside
        // the script, then run() on the resulting string. The text plain becomes "plain" with
        // quotes, then "\"plain\"".
        std::string literal = TolvaneWebView::javaScriptStringLiteral(text);
        EXPECT_EQ(literal.find('\n'), std::string::npos);
        // These three bytes are U+2028, which older JavaScript treats as a line end inside a
        // string literal.
        EXPECT_EQ(literal.find("\xE2\x80\xA8"), std::string::npos);
        // Evaluated in a script engine, the literal is the text itself.
        EXPECT_EQ(page.run("JSON.stringify(" + literal + ")"), nlohmann::json(nlohmann::json(text).dump()).dump())
            << literal;
    }
    // 0xC3 opens a two-byte sequence and 0x28 cannot continue it, so the text is not UTF-8 and
    // becomes the empty literal.
    EXPECT_EQ(TolvaneWebView::javaScriptStringLiteral("bad \xC3\x28 utf8"), "\"\"");
}

TEST(WebViewScripts, HandoverKeepsTheDocumentUntilThePageInstallsItsFunction) {
    Script page;
    page.run(TolvaneWebView::storeHandoverScript());
    // The store script runs at document start, before the page's scripts.
    page.run(TolvaneWebView::storeScript(R"({"blockedGroups":[{"name":"Work"}]})"));
    // This text is not JSON, yet it must arrive unchanged: the store text is handed over as a
    // string and not parsed on the way.
    page.run(TolvaneWebView::storeScript("second"));
    EXPECT_EQ(page.run("typeof window.__mgApplyNativeStore"), "\"function\"");
    // The page's own script installs its function: it gets both, in order.
    page.run("var got = []; window.__mgApplyNativeStore = function (t) { got.push(t); };");
    EXPECT_EQ(page.run("JSON.stringify(got)"), nlohmann::json(R"(["{\"blockedGroups\":[{\"name\":\"Work\"}]}","second"])").dump());
    // Later calls go straight to it; nothing is handed over twice.
    page.run(TolvaneWebView::storeScript("third"));
    // Installing a function again would replay the queue if the first handover had not emptied it.
    // The count stays at two queued texts plus "third".
    page.run("window.__mgApplyNativeStore = window.__mgApplyNativeStore;");
    EXPECT_EQ(page.run("got.length"), "3");
    // A page function that throws does not stop the others from arriving.
    Script other;
    other.run(TolvaneWebView::storeHandoverScript());
    other.run(TolvaneWebView::storeScript("a"));
    other.run("var n = 0; window.__mgApplyNativeStore = function (t) { n++; throw new Error(t); };");
    EXPECT_EQ(other.run("n"), "1");
}

TEST(WebViewScripts, DirectoryReadersAndBootstrap) {
    test::TempDir tmp;
    const fs::path assets = tmp.path() / "WebAssets";
    // The keys are out of alphabetical order on purpose; the bootstrap script below must keep them
    // as written.
    put(assets / "translation" / "en.json", R"({"app.title":"Hushwall","z":"last","a":"first"})");
    put(assets / "translation" / "de.json", R"(["not an object"])");
    put(assets / "translation" / "fr.json", R"({"broken":)");
    put(assets / "translation" / "notes.JSON", R"({"ignored":true})");
    // Only the last extension is cut off, so this file counts as a language called ".hidden".
    put(assets / "translation" / ".hidden.json", R"({"h":1})");
    // A directory with a matching name must be passed over.
    fs::create_directories(assets / "translation" / "dir.json");
    put(assets / "manual" / "1-groups.md", "# Groups\n\"quoted\"\n");
    put(assets / "manual" / "bad.md", "\xC3\x28");
    put(assets / "manual" / "readme.txt", "skipped");

    auto messages = TolvaneWebView::jsonObjects(assets / "translation");
    ASSERT_TRUE(messages.has_value());
    std::vector<std::string> keys;
    for (const auto& [k, v] : *messages) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{".hidden", "en"}));
    auto manuals = TolvaneWebView::textFiles(assets / "manual");
    ASSERT_TRUE(manuals.has_value());
    EXPECT_EQ(*manuals, (std::map<std::string, std::string>{{"1-groups", "# Groups\n\"quoted\"\n"}}));

    EXPECT_EQ(TolvaneWebView::nativeAssetBootstrapScript(assets),
              "window.MARROWGATE_INLINE_MESSAGES = {\".hidden\":{\"h\":1},\"en\":{\"app.title\":\"Hushwall\",\"z\":\"last\","
              "\"a\":\"first\"}};\n"
              "window.MARROWGATE_INLINE_MANUALS = {\"1-groups\":\"# Groups\\n\\\"quoted\\\"\\n\"};");

    // One kind alone; neither; no directory.
    fs::remove_all(assets / "translation");
    EXPECT_EQ(TolvaneWebView::jsonObjects(assets / "translation"), std::nullopt);
    EXPECT_EQ(TolvaneWebView::nativeAssetBootstrapScript(assets),
              "window.MARROWGATE_INLINE_MANUALS = {\"1-groups\":\"# Groups\\n\\\"quoted\\\"\\n\"};");
    fs::remove(assets / "manual" / "1-groups.md");
    // bad.md and readme.txt are still there, but neither is usable, and that gives nullopt just as
    // a missing directory does.
    EXPECT_EQ(TolvaneWebView::textFiles(assets / "manual"), std::nullopt);
    EXPECT_EQ(TolvaneWebView::nativeAssetBootstrapScript(assets), std::nullopt);
    EXPECT_EQ(TolvaneWebView::nativeAssetBootstrapScript(std::nullopt), std::nullopt);
}

TEST(WebViewScripts, TheShippedPageHasEveryTextItNames) {
    std::optional<fs::path> assets = WebAssetsLocator::assetsDirectory();
    ASSERT_TRUE(assets.has_value());
    auto messages = TolvaneWebView::jsonObjects(*assets / "translation");
    ASSERT_TRUE(messages && messages->contains("en"));
    const json::OrderedJson& en = messages->at("en");
    std::ifstream in(*assets / "popup.html");
    std::string html((std::istreambuf_iterator<char>(in)), {});
    int named = 0;
    for (size_t at = html.find("data-i18n=\""); at != std::string::npos; at = html.find("data-i18n=\"", at + 1)) {
        // 11 is the length of data-i18n=" including the opening quote, so the key runs from here
        // to the next quote.
        size_t start = at + 11;
        std::string key = html.substr(start, html.find('"', start) - start);
        // The lookup comes after contains() because indexing a const JSON object with a missing
        // key is undefined.
        EXPECT_TRUE(en.contains(key) && en[key].is_string()) << key;
        ++named;
    }
    // Without a lower bound the loop would also pass when it found no keys at all.
    EXPECT_GT(named, 20);
    auto manuals = TolvaneWebView::textFiles(*assets / "manual");
    ASSERT_TRUE(manuals.has_value());
    EXPECT_GE(manuals->size(), 4u);
    std::optional<std::string> bootstrap = TolvaneWebView::nativeAssetBootstrapScript(assets);
    ASSERT_TRUE(bootstrap.has_value());
    EXPECT_TRUE(bootstrap->starts_with("window.MARROWGATE_INLINE_MESSAGES = {\"en\":{"));
}
