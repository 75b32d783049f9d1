// Start at login follows the page's "Let browsers connect" switch at once:
// the page in the real engine over a main view whose login item is a real
// autostart entry in a temporary config home.
#include <gio/gdesktopappinfo.h>

#include "HushwallAppFeature/App/XdgAutostartLoginItem.hpp"
#include "PageOnTheHub.hpp"

using namespace hushwall;
using namespace hushwall::test;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class PageLoginItem : public PageOnTheHub {
protected:
    void SetUp() override {
        PageOnTheHub::SetUp();
        if (IsSkipped()) return;
        // The test program stands in for the application: the entry starts it.
        item = std::make_unique<XdgAutostartLoginItem>(entry(), std::vector<std::string>{fs::canonical("/proc/self/exe")});
        loginItem = item.get();
    }
    fs::path entry() const { return tmp.path() / "config" / "autostart" / "org.hushwall.HushwallPanel.desktop"; }
    std::string shown() {
        Json v = page("document.getElementById('login-item').textContent");
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    bool entryAcceptedByGio() const {
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
        if (info) g_object_unref(info);
        return info != nullptr;
    }
    void writeServerFlag(bool on) {
        writeDocument({{"blockedGroups", Json::array()}, {"globalSettings", {{"connection", {{"serverEnabled", on}}}}}});
    }

    std::unique_ptr<XdgAutostartLoginItem> item;
};

}  // namespace

TEST_F(PageLoginItem, TheEntryComesAndGoesWithTheSwitchAndTheTabSaysSo) {
    writeServerFlag(false);
    open();
    click(".tab[data-tab='connection']");
    ASSERT_TRUE(pageUntil("document.getElementById('login-item').textContent === 'No'")) << shown();
    EXPECT_FALSE(fs::exists(entry()));

    // On: the entry is written before anything else happens, and the page
    // shows where it is.
    click("#server-enabled");
    ASSERT_TRUE(pumpUntilTrue([&] { return fs::exists(entry()); }));
    EXPECT_EQ(item->status(), LoginItemStatus::enabled);
    EXPECT_TRUE(entryAcceptedByGio());
    ASSERT_TRUE(pageUntil("document.getElementById('login-item').textContent.startsWith('Yes')")) << shown();
    EXPECT_EQ(shown(), "Yes: " + entry().string());
    EXPECT_TRUE(hub->running()) << hub->lastError();
    const auto shot = screenshot("connection-starts-at-login.png");
    EXPECT_GT(fs::file_size(shot), 10000u);

    // Off: gone at once, without a restart.
    click("#server-enabled");
    ASSERT_TRUE(pumpUntilTrue([&] { return !fs::exists(entry()); }));
    ASSERT_TRUE(pageUntil("document.getElementById('login-item').textContent === 'No'")) << shown();
    EXPECT_FALSE(hub->running());
    const Json stored = storedDocument();
    EXPECT_EQ(stored["globalSettings"]["connection"]["serverEnabled"], false);

    // Again on and off: each turn is taken.
    for (bool on : {true, false, true}) {
        click("#server-enabled");
        ASSERT_TRUE(pumpUntilTrue([&] { return fs::exists(entry()) == on; })) << on;
    }
}

TEST_F(PageLoginItem, AnEntryThatCannotBeWrittenIsShownWithTheReason) {
    writeServerFlag(false);
    // A file where the autostart folder should be.
    fs::create_directories(entry().parent_path().parent_path());
    std::ofstream(entry().parent_path()) << "not a folder";
    open();
    click(".tab[data-tab='connection']");
    click("#server-enabled");
    ASSERT_TRUE(pageUntil("document.getElementById('login-item').textContent.includes('could not be changed')"))
        << shown();
    EXPECT_EQ(shown().rfind("No (it could not be changed: could not create " + entry().parent_path().string(), 0), 0u)
        << shown();
    // The server itself still runs: the two are told apart.
    EXPECT_TRUE(hub->running()) << hub->lastError();

    // Once the folder can be made, the next turn on writes the entry and the
    // reason goes.
    fs::remove(entry().parent_path());
    click("#server-enabled");
    click("#server-enabled");
    ASSERT_TRUE(pumpUntilTrue([&] { return fs::exists(entry()); }));
    ASSERT_TRUE(pageUntil("document.getElementById('login-item').textContent === " + Json("Yes: " + entry().string()).dump()))
        << shown();
}
