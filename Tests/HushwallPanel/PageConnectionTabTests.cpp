// The Connection tab's pairing, clicked through as a user does: Allow and
// Remove ask in the page's own dialog, a refusal is listed with an Undo,
// and a refused link goes with the extension it was asked with. The page
// in the real engine, the real hub, extension peers on WebSockets.
#include "PageOnTheHub.hpp"

using namespace hushwall;
using namespace hushwall::test;
using Json = nlohmann::json;

namespace {

const Json kDocument = Json::parse(R"({
  "blockedGroups": [
    {"id": "G-NEWS", "name": "News", "groupType": "site", "mode": "instant", "sites": ["news.example"]},
    {"id": "G-VIDEO", "name": "Video", "groupType": "site", "mode": "instant", "sites": ["video.example"]}
  ],
  "globalSettings": {"connection": {"serverEnabled": true}}
})");

constexpr const char* kFirefoxOrigin = "moz-extension://4f1c2a7e-0d5b-4c1e-9a3f-6b2d8e7c1a90";

class PageConnectionTab : public PageOnTheHub {
protected:
    void openOnTheConnectionTab() {
        writeDocument(kDocument);
        hub->start();
        ASSERT_TRUE(hub->running()) << hub->lastError();
        open();
        click(".tab[data-tab='connection']");
    }

    // The text of the first element the selector finds ("" when none).
    std::string textOf(const std::string& selector) {
        Json v = page("(document.querySelector(" + Json(selector).dump() + ") || {}).textContent || ''");
        return v.is_string() ? v.get<std::string>() : "";
    }
    std::string texts(const std::string& selector) {
        Json v = page("[...document.querySelectorAll(" + Json(selector).dump() + ")].map((n) => n.textContent).join('|')");
        return v.is_string() ? v.get<std::string>() : "";
    }
    static std::string exists(const std::string& selector) {
        return "document.querySelector(" + Json(selector).dump() + ")";
    }

    // An extension with this origin tries to connect, and is refused.
    void strangerAsks(const std::string& origin) {
        LinePeer stranger(hub->port(), "firefox", origin);
        ASSERT_TRUE(pumpUntilTrue([&] {
            for (const auto& m : stranger.received()) {
                if (m.value("refused", 0) == 403) return true;
            }
            return false;
        })) << stranger.noise;
    }

    // The page's dialog is up with this title, text and confirm label, and
    // no dialog of the toolkit was asked.
    void expectPageDialog(const std::string& title, const std::string& text, const std::string& confirm, size_t asked) {
        ASSERT_TRUE(pageUntil(exists("#page-dialog [name=cancel]")));
        EXPECT_EQ(textOf("#page-dialog h2"), title);
        EXPECT_EQ(page("document.querySelector('#page-dialog form').getAttribute('aria-label')"), Json(title));
        EXPECT_NE(textOf("#page-dialog .modal-text").find(text), std::string::npos) << textOf("#page-dialog .modal-text");
        EXPECT_EQ(textOf("#page-dialog [name=confirm]"), confirm);
        EXPECT_EQ(dialogs->asked.size(), asked) << dialogs->asked.back();
    }
};

TEST_F(PageConnectionTab, ARefusalIsListedWithAnUndoAndAllowAndRemoveAskAlike) {
    openOnTheConnectionTab();
    ASSERT_FALSE(HasFatalFailure());
    const std::string request = "#origin-requests [data-origin='" + std::string(kFirefoxOrigin) + "']";
    const std::string refused = "#refused-origins [data-origin='" + std::string(kFirefoxOrigin) + "']";
    strangerAsks(kFirefoxOrigin);
    ASSERT_TRUE(pageUntil(exists(request)));
    EXPECT_EQ(textOf("#refused-origins"), "No extension is refused.");

    // Refused: listed with its program and an Undo, and not asked about
    // again while it stays refused.
    click(request + " .refuse");
    ASSERT_TRUE(pageUntil("!" + exists(request) + " && " + exists(refused)));
    EXPECT_EQ(textOf(refused + " .origin"), kFirefoxOrigin);
    EXPECT_EQ(textOf(refused + " .program"), textOf("#refused-origins .program"));
    EXPECT_NE(textOf(refused + " .program"), "");
    EXPECT_EQ(textOf(refused + " .undo"), "Undo");
    screenshot("connection-refused-with-undo.png");
    strangerAsks(kFirefoxOrigin);
    pumpFor(std::chrono::milliseconds(1500));
    EXPECT_FALSE(page("!!" + exists(request)).get<bool>()) << "a refused extension was listed again";

    // Undone: its request is back, and it is refused no more.
    click(refused + " .undo");
    ASSERT_TRUE(pageUntil(exists(request) + " && !" + exists(refused)));
    EXPECT_EQ(textOf("#refused-origins"), "No extension is refused.");

    // Allow asks as Remove does, in the page's dialog; cancelled, nothing
    // changes; confirmed, the extension is allowed.
    const size_t asked = dialogs->asked.size();
    click(request + " .allow");
    expectPageDialog("Allow extension", "Allow " + std::string(kFirefoxOrigin) + " to connect?", "Allow", asked);
    screenshot("connection-allow-extension.png");
    click("#page-dialog [name=cancel]");
    ASSERT_TRUE(pageUntil("!document.querySelector('#page-dialog')"));
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(hub->allowedOrigins(), std::vector<std::string>{kLinePeerOrigin});
    click(request + " .allow");
    ASSERT_TRUE(pageUntil(exists("#page-dialog [name=confirm]")));
    click("#page-dialog [name=confirm]");
    const std::string allowed = "#allowed-origins [data-origin='" + std::string(kFirefoxOrigin) + "']";
    ASSERT_TRUE(pageUntil("!" + exists(request) + " && " + exists(allowed)));
    EXPECT_EQ(hub->allowedOrigins(), (std::vector<std::string>{kLinePeerOrigin, kFirefoxOrigin}));

    click(allowed + " .remove");
    expectPageDialog("Remove extension", "Remove " + std::string(kFirefoxOrigin) + "?", "Remove", asked);
    click("#page-dialog [name=confirm]");
    ASSERT_TRUE(pageUntil("!" + exists(allowed)));
    EXPECT_EQ(hub->allowedOrigins(), std::vector<std::string>{kLinePeerOrigin});
}

// Two refused links, one with each extension: removing one extension takes
// its refusal, notice and all, and leaves the other's.
TEST_F(PageConnectionTab, ALinkRefusalGoesWithTheExtensionItWasAskedWith) {
    openOnTheConnectionTab();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(hub->allowOrigin(kFirefoxOrigin));
    LinePeer chrome(hub->port(), "chrome");
    LinePeer firefox(hub->port(), "firefox", kFirefoxOrigin);
    for (LinePeer* p : {&chrome, &firefox}) {
        ASSERT_TRUE(p->waitFor("welcome", [](const Json&) { return true; })) << p->noise;
        // Neither has a group the page could link with.
        p->send({{"kind", "groups-announce"},
                 {"groups", Json::array({{{"id", "x"}, {"name", "Shopping"}, {"type", "site"}}})}});
    }
    ASSERT_TRUE(pageUntil("[...document.querySelectorAll('#link-program option')].map((o) => o.value).sort().join() === "
                          "'chrome,firefox'"));
    const auto linkWith = [&](const char* group, const char* program) {
        page("document.getElementById('link-group').value = '" + std::string(group) +
             "'; document.getElementById('link-program').value = '" + program + "'");
        click("#link-button");
    };
    const std::string chromeRefusal = "Link refused: no matching unfrozen \"Video\" group on chrome";
    const std::string firefoxRefusal = "Link refused: no matching unfrozen \"News\" group on firefox";
    linkWith("G-VIDEO", "chrome");
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#rejections li').length === 1"));
    linkWith("G-NEWS", "firefox");
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#rejections li').length === 2"));
    EXPECT_EQ(texts("#rejections li"), chromeRefusal + "|" + firefoxRefusal);
    EXPECT_EQ(textOf("#notices [data-kind=link] .notice-text"), firefoxRefusal);
    screenshot("connection-link-refused.png");

    // Firefox's extension removed (asked in the page's dialog): its
    // connection ends, and its refusal goes from the list and the notices.
    click("#allowed-origins [data-origin='" + std::string(kFirefoxOrigin) + "'] .remove");
    ASSERT_TRUE(pageUntil(exists("#page-dialog [name=confirm]")));
    click("#page-dialog [name=confirm]");
    ASSERT_TRUE(pageUntil("[...document.querySelectorAll('#link-program option')].map((o) => o.value).join() === 'chrome'"));
    EXPECT_TRUE(pageUntil("document.querySelectorAll('#rejections li').length === 1 && "
                          "!document.querySelector('#notices [data-kind=link]')",
                          std::chrono::milliseconds(3000)))
        << texts("#rejections li") << " / " << texts("#notices .notice-text");
    EXPECT_EQ(texts("#rejections li"), chromeRefusal);
    screenshot("connection-link-refusal-gone.png");
}

}  // namespace
