// Where the real view may go: navigation stays within the asset scheme
// (links elsewhere open outside), and missing assets show the error page.
#include "TolvaneWebViewTesting.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using test::pumpFor;
using test::slurp;
using test::WebViewTest;

TEST_F(WebViewTest, NavigationStaysWithinTheAssetScheme) {
    writeDocument(R"({"blockedGroups":[]})");
    open();
    // A link elsewhere opens in the default browser; the page stays.
    page("(() => { const a = document.createElement('a'); a.href = 'https://example.com/help'; document.body.append(a); a.click(); })()");
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(page("location.href"), "mgasset://app/popup.html");
    EXPECT_EQ(external, std::vector<std::string>{"https://example.com/help"});
    // A script cannot take the view elsewhere, or open windows.
    page("location.href = 'https://example.com/'");
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(page("location.href"), "mgasset://app/popup.html");
    EXPECT_EQ(page("window.open('mgasset://app/popup.html') === null"), true);
    // The scheme refuses paths outside its directory.
    page("fetch('/..%2F..%2Fetc%2Fpasswd').then(() => { window.__fetch = 'served'; }, () => { window.__fetch = 'refused'; })");
    ASSERT_TRUE(pageUntil("window.__fetch"));
    EXPECT_EQ(page("window.__fetch"), "refused");

    // A document from elsewhere in the view cannot reach the bridge.
    webkit_web_view_load_html(view->webView(),
                              "<script>window.webkit.messageHandlers.mgBridge.postMessage({kind:'persist-store',"
                              "store:{blockedGroups:[{name:'evil'}]}});</script>",
                              "https://evil.example/");
    pumpFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(persisted, 0);
    EXPECT_EQ(slurp(document()), R"({"blockedGroups":[]})");
}

TEST_F(WebViewTest, MissingAssetsShowTheErrorPage) {
    TolvaneWebView::Options options;
    options.assetsDirectory = fs::path();
    open(options, "document.querySelector('h2')");
    EXPECT_EQ(view->schemeHandler(), nullptr);
    EXPECT_EQ(page("document.querySelector('h2').textContent"), "Web assets missing");
    EXPECT_EQ(page("document.querySelector('p').textContent"), "Could not locate WebAssets/popup.html in the bundle.");
}
