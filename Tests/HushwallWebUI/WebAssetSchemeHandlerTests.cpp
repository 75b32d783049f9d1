/*
 * Sends URL paths to the asset handler and checks that they come back as a file body with its
 * content type, or as an error message. The fixture builds a directory tree on disk, with files
 * beside it that must not be reached, and its handlers answer through serve(). One path,
 * /app-inventory.json, is answered by a callback instead of the disk, so a test can change the
 * answer between requests. The last test covers how the page directory is found, by trying
 * candidate directories in order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "HushwallWebUI/WebAssetSchemeHandler.hpp"
#include "HushwallWebUI/WebAssetsLocator.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

// The parents come first because an output stream does not create directories. The stream is a
// temporary, so the file is written out and closed by the end of the statement.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// WebAssets with a page, a script, images, a directory, a sibling directory
// whose name starts the same, links in and out, a FIFO and an oversized file.
class SchemeTest : public ::testing::Test {
protected:
    SchemeTest() : assets(tmp.path() / "WebAssets") {
        put(assets / "popup.html", "<p>page</p>");
        put(assets / "js" / "app.js", "app()");
        put(assets / "Logo.PNG", "png");
        put(assets / "LICENSE", "text");
        put(assets / "translation" / "en.json", "{}");
        // This name and the next differ only in case. The upper-case one is an ordinary file; the
        // lower-case one is the inventory path, whose answer never comes from the disk.
        put(assets / "APP-INVENTORY.JSON", "a file");
        put(assets / "app-inventory.json", "never served");
        put(assets / "with space.txt", "spaced");
        // The full path of this directory begins with the same characters as that of WebAssets, so
        // a check by plain string prefix would let it through.
        put(tmp.path() / "WebAssets2" / "secret.txt", "sibling secret");
        put(tmp.path() / "outside.txt", "outside secret");
        fs::create_symlink(tmp.path() / "outside.txt", assets / "link-out.txt");
        // Leads to the parent of WebAssets, so dir-out/outside.txt names a file that exists, and
        // its refusal cannot be put down to a missing file.
        fs::create_symlink(tmp.path(), assets / "dir-out");
        // A relative target is resolved from the link's own directory, here to
        // WebAssets/js/app.js, which lies inside and may be served.
        fs::create_symlink("js/app.js", assets / "link-in.js");
        // Nothing writes to this FIFO, so a plain blocking open for reading would never return.
        mkfifo((assets / "pipe.txt").c_str(), 0600);
        std::ofstream(assets / "huge.bin").close();
        // Extends the empty file to one byte over the limit.
        fs::resize_file(assets / "huge.bin", WebAssetSchemeHandler::maxFileBytes + 1);
    }

    WebAssetSchemeHandler handler(WebAssetSchemeHandler::InventoryProvider provider = nullptr) const {
        return WebAssetSchemeHandler(assets, std::move(provider));
    }

    // Must stay above assets: members are initialised in the order of declaration, and assets is
    // built from tmp.path().
    test::TempDir tmp;
    fs::path assets;
};

}  // namespace

TEST_F(SchemeTest, ServesFilesAndRefusesEverythingOutsideTheDirectory) {
    struct Case {
        std::optional<std::string> path;  // as WebKit gives it
        std::string body;                 // when served
        // The content type for a served row, the whole error message for a refused one.
        std::string contentTypeOrError;
    };
    // The messages show how far a path got. One leading slash is dropped and the rest is decoded
    // once: /%6As/app.js becomes js/app.js, and /%2E%2E/outside.txt is reported as ../outside.txt.
    // /%2Fetc%2Fpasswd decodes to the absolute /etc/passwd, which would replace the directory if
    // simply joined to it with the path operator. A path that cannot be decoded is reported with
    // its escapes untouched.
    const Case cases[] = {
        {"/popup.html", "<p>page</p>", "text/html; charset=utf-8"},
        {"/", "<p>page</p>", "text/html; charset=utf-8"},
        {"", "<p>page</p>", "text/html; charset=utf-8"},
        {"/js/app.js", "app()", "text/javascript; charset=utf-8"},
        {"/js/./app.js", "app()", "text/javascript; charset=utf-8"},
        {"/Logo.PNG", "png", "image/png"},
        {"/LICENSE", "text", "application/octet-stream"},
        {"/with%20space.txt", "spaced", "text/plain; charset=utf-8"},
        {"/%6As/app.js", "app()", "text/javascript; charset=utf-8"},
        {"/link-in.js", "app()", "text/javascript; charset=utf-8"},
        {"/APP-INVENTORY.JSON", "a file", "application/json; charset=utf-8"},
        // Escapes are decoded before the check.
        {"/..%2F..%2Foutside.txt", "", "Not found: ../../outside.txt"},
        {"/%2E%2E/outside.txt", "", "Not found: ../outside.txt"},
        {"/js/%2e%2e/%2e%2e/outside.txt", "", "Not found: js/../../outside.txt"},
        {"/..%2FWebAssets2/secret.txt", "", "Not found: ../WebAssets2/secret.txt"},
        {"/%2E%2E%2FWebAssets2%2Fsecret.txt", "", "Not found: ../WebAssets2/secret.txt"},
        {"/%2Fetc%2Fpasswd", "", "Not found: /etc/passwd"},
        // Malformed escapes and encoded NULs are refused as they stand.
        {"/popup.html%00.png", "", "Not found: popup.html%00.png"},
        {"/popup%2", "", "Not found: popup%2"},
        {"/popup%zz.html", "", "Not found: popup%zz.html"},
        // No way out through a symlink.
        {"/link-out.txt", "", "Not found: link-out.txt"},
        {"/dir-out/outside.txt", "", "Not found: dir-out/outside.txt"},
        // Only regular files, and not too large.
        {"/translation", "", "Not found: translation"},
        {"/translation/", "", "Not found: translation/"},
        {"/pipe.txt", "", "Not found: pipe.txt"},
        {"/huge.bin", "", "Not found: huge.bin"},
        {"/js/missing.js", "", "Not found: js/missing.js"},
        {std::nullopt, "", "No URL"},
    };
    WebAssetSchemeHandler h = handler();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.value_or("(no URL)"));
        WebAssetSchemeHandler::Result r = h.serve(c.path ? std::optional<std::string_view>(*c.path) : std::nullopt);
        // An empty body marks a row as a refusal, so this table cannot hold a file that is served
        // empty.
        if (c.body.empty()) {
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.errorMessage, c.contentTypeOrError);
        } else {
            // Stops the test here on failure, because the next lines read through response, which
            // is not set on an error.
            ASSERT_TRUE(r.ok()) << r.errorMessage;
            EXPECT_EQ(r.response->body, c.body);
            EXPECT_EQ(r.response->contentType, c.contentTypeOrError);
        }
    }
}

TEST_F(SchemeTest, InventoryPathServesTheProviderEveryTime) {
    int calls = 0;
    std::optional<std::string> answer = R"([{"id":"org.example.App","name":"App","icon":""}])";
    // Captures by reference, so the assignments to answer below reach the handler already built,
    // and calls counts how often it asks.
    WebAssetSchemeHandler h = handler([&] {
        ++calls;
        return answer;
    });
    WebAssetSchemeHandler::Result r = h.serve("/app-inventory.json");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response->body, *answer);
    EXPECT_EQ(r.response->contentType, "application/json; charset=utf-8");
    // A provider with no answer gives an empty JSON list, whereas an answer without text, as set
    // next, is passed on unchanged.
    answer = std::nullopt;
    EXPECT_EQ(h.serve("/app-inventory.json").response->body, "[]");
    answer = "";
    EXPECT_EQ(h.serve("/app-inventory.json").response->body, "");
    // Three requests made three calls, so no answer was kept from an earlier one.
    EXPECT_EQ(calls, 3);
    // Escaped, it is still the inventory; without a provider, "[]".
    EXPECT_EQ(handler().serve("/app%2Dinventory.json").response->body, "[]");
}

TEST_F(SchemeTest, ResponseHeadersAndContentTypes) {
    WebAssetSchemeHandler::Result r = handler().serve("/js/app.js");
    ASSERT_TRUE(r.ok());
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Compares vectors, so the order and number of headers count too. The length 5 is the number
    // of bytes in "app()".
    EXPECT_EQ(r.response->headers(), (Headers{{"Content-Type", "text/javascript; charset=utf-8"},
                                              {"Content-Length", "5"},
                                              {"Access-Control-Allow-Origin", "*"},
                                              {"Cache-Control", "no-cache"}}));

    const std::pair<const char*, const char*> types[] = {
        {"html", "text/html; charset=utf-8"}, {"HTM", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},   {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"}, {"markdown", "text/plain; charset=utf-8"},
        {"Md", "text/plain; charset=utf-8"},  {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},             {"jpeg", "image/jpeg"},
        {"JPG", "image/jpeg"},                {"gif", "image/gif"},
        {"webp", "image/webp"},               {"woff", "font/woff"},
        {"woff2", "font/woff2"},              {"ttf", "font/ttf"},
        {"", "application/octet-stream"},     {"exe", "application/octet-stream"},
    };
    // Extensions are given without the dot and matched in any case, as HTM, Md and JPG show.
    for (const auto& [ext, type] : types) EXPECT_EQ(WebAssetSchemeHandler::mimeType(ext), type) << ext;
}

TEST_F(SchemeTest, RefusalsHoldOnEveryRepeatedRequest) {
    // The page asks again and again (reloads, refreshes): every refusal must
    // stay a refusal and never block on the FIFO or read the large file.
    WebAssetSchemeHandler h = handler([] { return std::optional<std::string>("[]"); });
    const char* refused[] = {"/pipe.txt", "/huge.bin", "/link-out.txt", "/..%2F..%2Foutside.txt", "/translation"};
    // Five refusals in 300 rounds make 1500. If each left a descriptor open, the common limit of
    // 1024 per process would be passed and popup.html could no longer be opened.
    for (int round = 0; round < 300; ++round) {
        for (const char* path : refused) ASSERT_FALSE(h.serve(path).ok()) << path << " in round " << round;
        ASSERT_TRUE(h.serve("/popup.html").ok());
        ASSERT_TRUE(h.serve("/app-inventory.json").ok());
    }
}

TEST_F(SchemeTest, DirectoryIsStandardisedAtConstruction) {
    WebAssetSchemeHandler h(tmp.path() / "WebAssets" / "js" / "..", nullptr);
    // Paths compare element by element, so a trailing slash left over from removing "js/.." would
    // already make them differ.
    EXPECT_EQ(h.assetsDirectory(), assets);
    EXPECT_TRUE(h.serve("/popup.html").ok());
    // A path that leaves and comes back in names a file inside.
    EXPECT_EQ(h.serve("/..%2FWebAssets/popup.html").response.value_or(WebAssetSchemeHandler::Response{}).body,
              "<p>page</p>");
}

TEST(WebAssetsLocator, SearchesTheShareDirectoryThenTheExecutableDirectory) {
    // The executable's directory is /opt/hw/bin; the share directory is found from its parent,
    // /opt/hw, and comes first.
    EXPECT_EQ(WebAssetsLocator::resourceBaseURLs("/opt/hw/bin/HushwallPanel"),
              (std::vector<fs::path>{"/opt/hw/share/hushwall", "/opt/hw/bin"}));
    EXPECT_TRUE(WebAssetsLocator::resourceBaseURLs("").empty());

    test::TempDir tmp;
    const fs::path first = tmp.path() / "first";
    const fs::path second = tmp.path() / "second";
    const fs::path bundle = fs::path(WebAssetsLocator::bundleName) / WebAssetsLocator::assetsName;
    EXPECT_EQ(WebAssetsLocator::assetsDirectory({first, second}), std::nullopt);
    // The second candidate is created before the first, so the later change of result shows that
    // the order of the list decides.
    fs::create_directories(second / bundle);
    EXPECT_EQ(WebAssetsLocator::assetsDirectory({first, second}), second / bundle);
    fs::create_directories(first / bundle);
    EXPECT_EQ(WebAssetsLocator::assetsDirectory({first, second}), first / bundle);

    // The build copies the page beside this test program.
    std::optional<fs::path> popup = WebAssetsLocator::popupURL();
    ASSERT_TRUE(popup.has_value());
    EXPECT_EQ(popup->filename(), "popup.html");
    // The translations must have been copied along with the page, not popup.html alone.
    EXPECT_TRUE(fs::exists(popup->parent_path() / "translation" / "en.json"));
}
