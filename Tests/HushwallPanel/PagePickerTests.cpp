// The application picker of a main view's page over the real inventory of
// the desktop entries: what is never blocked is marked, and entries
// installed or removed while the picker is open come and go in it.
#include <cstdlib>

#include "PageOnTheHub.hpp"

using namespace hushwall;
using namespace hushwall::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class PagePicker : public PageOnTheHub {
protected:
    void SetUp() override {
        // The entries of this test's own data home come first.
        if (const char* old = std::getenv("XDG_DATA_HOME")) oldDataHome = old;
        setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
        PageOnTheHub::SetUp();
    }
    void TearDown() override {
        PageOnTheHub::TearDown();
        if (oldDataHome) setenv("XDG_DATA_HOME", oldDataHome->c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
    }

    fs::path dataHome() const { return tmp.path() / "data"; }
    fs::path entryFile(const std::string& id) const { return dataHome() / "applications" / (id + ".desktop"); }
    void install(const std::string& id, const std::string& name, const std::string& exec = "true") {
        fs::create_directories(entryFile(id).parent_path());
        // Written aside and moved in, as installers do.
        const fs::path aside = dataHome() / (id + ".part");
        std::ofstream(aside) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n";
        fs::rename(aside, entryFile(id));
    }
    void search(const std::string& text) {
        ASSERT_EQ(page("(() => { const e = document.querySelector(\"#editor [name='app-search']\"); if (!e) return false; e.value = " +
                       PageJson(text).dump() + "; e.dispatchEvent(new Event('input', {bubbles: true})); return true; })()"),
                  PageJson(true));
    }
    bool choiceShown(const std::string& id, std::chrono::milliseconds limit = 20000ms) {
        return pageUntil("document.querySelector('.app-choice[data-app-id=\"" + id + "\"]')", limit);
    }

    std::optional<std::string> oldDataHome;
};

}  // namespace

TEST_F(PagePicker, MarksWhatIsNeverBlockedAndFollowsEntriesInstalledAndRemovedWhileOpen) {
    install("org.hushwall.HushwallPanel", "Hushwall");
    // The browser's own program: entries that run it are its web apps.
    const fs::path browser = tmp.path() / "bin/firefox";
    fs::create_directories(browser.parent_path());
    fs::copy_file("/bin/true", browser);
    install("firefox", "Firefox", browser.string() + " %u");
    install("org.example.Chess", "Chess");
    writeDocument(PageJson::parse(R"({"blockedGroups":[
        {"id":"G","name":"Games","groupType":"app"},
        {"id":"F","name":"Browser","groupType":"app","apps":[{"id":"firefox","name":"Firefox"}]}]})"));
    open();
    // A group of the browser alone blocks nothing.
    EXPECT_TRUE(pageUntil("document.querySelector(\"[data-state='F']\").textContent.startsWith('Blocks nothing')"));

    click(".group-item[data-key='G']");
    // Each looked for by its name (the machine's own entries are listed too).
    const std::pair<const char*, const char*> marked[] = {
        {"org.hushwall.HushwallPanel", "Never blocked: this is Hushwall itself."},
        {"firefox", "Never blocked: a web browser. Block its web domains instead."},
        {"org.example.Chess", ""},
    };
    for (const auto& [id, mark] : marked) {
        SCOPED_TRACE(id);
        search(id);
        ASSERT_TRUE(choiceShown(id));
        EXPECT_EQ(page(std::string("(document.querySelector('.app-choice[data-app-id=\"") + id + "\"] .app-never') || {}).textContent || ''"),
                  mark);
    }
    search("org.example");

    // Installed while the picker is open: it shows, unmarked.
    install("org.example.Go", "Go");
    ASSERT_TRUE(choiceShown("org.example.Go")) << "the new entry did not reach the picker";
    EXPECT_EQ(page("document.querySelector('.app-choice[data-app-id=\"org.example.Go\"] .app-name').textContent"), "Go");
    EXPECT_EQ(page("!!document.querySelector('.app-choice[data-app-id=\"org.example.Go\"] .app-never')"), false);
    // Removed: it goes.
    fs::remove(entryFile("org.example.Chess"));
    EXPECT_TRUE(pageUntil("!document.querySelector('.app-choice[data-app-id=\"org.example.Chess\"]')", 20000ms));
    EXPECT_TRUE(choiceShown("org.example.Go", 100ms));
    page("document.querySelector('#editor .app-picker').scrollIntoView({block: 'center'}); true");
    screenshot("main-view-picker-followed-entries.png");
}
