// The asset scheme's responses in the real engine, as a fetch from the
// settings page sees them.
#include "SettingsPageTest.hpp"

TEST_F(PageTest, AssetResponsesCarryTheirLengthAsAFetchFromThePageSeesThem) {
    writeDocument(R"({"blockedGroups":[]})");
    open();
    // The expected sizes are read from the bundle beside the test executable, so editing an asset
    // doesn't break the test.
    const fs::path assets = fs::path(test::currentExecutable()).parent_path() / "hushwallSuite_HushwallWebUI.bundle" / "WebAssets";
    struct Case {
        const char* path;
        size_t length;
        const char* type;
    };
    const Case cases[] = {
        {"popup.css", fs::file_size(assets / "popup.css"), "text/css; charset=utf-8"},
        {"translation/en.json", fs::file_size(assets / "translation" / "en.json"), "application/json; charset=utf-8"},
        {"/app-inventory.json", std::string(kInventory).size(), "application/json; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Dumping the path as JSON makes it a quoted script string. With no-store the fetch
        // bypasses the HTTP cache, so the headers come from a fresh response.
        Json seen = page("fetch(" + Json(c.path).dump() + ", {cache: 'no-store'}).then(async (r) => ({status: r.status, "
                         "length: r.headers.get('Content-Length'), type: r.headers.get('Content-Type'), "
                         "cache: r.headers.get('Cache-Control'), origin: r.headers.get('Access-Control-Allow-Origin'), "
                         "bytes: (await r.arrayBuffer()).byteLength}))");
        EXPECT_EQ(seen["status"], 200);
        EXPECT_EQ(seen["length"], std::to_string(c.length));
        // The body is counted separately from the Content-Length header, so a right header on a
        // truncated body still fails, as does a full body with a wrong header.
        EXPECT_EQ(seen["bytes"], c.length);
        EXPECT_EQ(seen["type"], c.type);
        EXPECT_EQ(seen["cache"], "no-cache");
        EXPECT_EQ(seen["origin"], "*");
    }
}
