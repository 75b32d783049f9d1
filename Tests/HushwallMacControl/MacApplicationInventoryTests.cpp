/*
 * Checks how desktop entries and running processes become the application list, its JSON form with
 * icons, and the stream of later changes. Most tests build an InventoryFixture, write entries and
 * icons under its temporary folder, and pass its fixed environment and fake workspace to the
 * inventory, so the machine's own applications stay out. Entries must be on disk before the call
 * that reads them. The change test instead keeps one watcher alive while it edits the same folders
 * step by step.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "HushwallMacControl/MacApplicationInventory.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using json::Json;

namespace {

// The stream is a temporary and closes at the end of its statement, so the text is on disk when
// the call returns. An existing file is replaced, which the "renamed" step further down uses.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// ASSERT_TRUE needs a function that returns void. When it fails it leaves only this helper, and
// the calling test goes on with the failure recorded.
void writePng(const fs::path& path, int width, int height) {
    fs::create_directories(path.parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    // The colour is read as RGBA: 33 red, 66 green, FF blue, FF alpha, so an opaque blue.
    gdk_pixbuf_fill(pixbuf, 0x3366FFFF);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

// The extra lines go below the group header, so they belong to [Desktop Entry]. Callers end each
// line themselves, and an empty string gives an entry without a name.
std::string entry(const std::string& extra) {
    return "[Desktop Entry]\nType=Application\nExec=true\n" + extra;
}

// Desktop entries in a data home and two data directories, with a small
// hicolor theme in the first data directory.
struct InventoryFixture {
    // Members are initialized in the order they are declared, and the paths below are built from
    // dir, so dir has to come first.
    test::TempDir dir;
    fs::path dataHome = dir.path() / "home/.local/share";
    fs::path first = dir.path() / "first";
    fs::path second = dir.path() / "second";
    fs::path absoluteIcon = dir.path() / "icons/banana.png";
    // Directories in XDG_DATA_DIRS are separated by colons and the earlier one takes precedence,
    // so entries in first win over those in second.
    std::string dataDirs = first.string() + ":" + second.string();
    // The lambda reads the members through this, so the fixture must stay where it was built: a
    // copy would still answer from the original. Names it does not know read as unset, which keeps
    // the tester's own values from coming in through env.
    ProcessEnvironment env = ProcessEnvironment::fixed(
        [this](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return dataHome.string();
            if (name == "XDG_DATA_DIRS") return dataDirs;
            if (name == "HOME") return (dir.path() / "home").string();
            return std::nullopt;
        },
        std::nullopt, 0);
    FakeWorkspace workspace;

    // Kept out of the constructor because several tests need empty folders or entries of their
    // own.
    void writeEntries() {
        writeText(dataHome / "applications/org.example.Shared.desktop", entry("Name=Home copy\n"));
        writeText(first / "applications/org.example.Shared.desktop", entry("Name=System copy\n"));
        // The hiding copy sits in the data home and the visible one in a lower directory. The id
        // must vanish altogether instead of falling through to "Masked below".
        writeText(dataHome / "applications/masked.desktop", entry("Name=Masked\nHidden=true\n"));
        writeText(second / "applications/masked.desktop", entry("Name=Masked below\n"));
        // This icon is a bare name to be found in the hicolor theme, while Banana below gives an
        // absolute path. Between them they cover both ways an Icon line can point to a picture.
        writeText(first / "applications/apple.desktop", entry("Name=apple\nIcon=fixture-icon\n"));
        writeText(second / "applications/Banana.desktop", entry("Name=Banana\nIcon=" + absoluteIcon.string() + "\n"));
        writeText(second / "applications/cherry.desktop", entry("Name=cherry\n"));
        writeText(second / "applications/date.desktop", entry("Name=Date\nIcon=no-such-icon\n"));
        writeText(second / "applications/nameless.desktop", entry(""));
        writeText(second / "applications/unnamed-real.desktop", entry("Name=Unnamed\n"));
        // A subfolder becomes part of the id, with a dash for the slash: kde/sub.desktop is
        // "kde-sub".
        writeText(second / "applications/kde/sub.desktop", entry("Name=Kde sub\n"));
        // Only Type=Application belongs in the list, so this valid entry of another type must not
        // show up.
        writeText(second / "applications/link.desktop", "[Desktop Entry]\nType=Link\nName=A link\nURL=x\n");

        // An icon theme is looked up through its index, so the PNG below is found only because
        // 48x48/apps is listed here.
        writeText(first / "icons/hicolor/index.theme",
                  "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
                  "[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n");
        writePng(first / "icons/hicolor/48x48/apps/fixture-icon.png", 48, 48);
        // The picture is deliberately not square: scaled for the JSON it has to come out as a
        // square, and the plain icon call has to keep its width of 20.
        writePng(absoluteIcon, 20, 30);
    }
};

// Returns the width and stores the height. With a wrong prefix or data that does not decode it
// returns 0 and leaves the height alone, so callers start that at 0.
int pngEdge(const std::string& dataURL, int* height) {
    const std::string prefix = "data:image/png;base64,";
    if (dataURL.rfind(prefix, 0) != 0) return 0;
    gsize length = 0;
    guchar* bytes = g_base64_decode(dataURL.substr(prefix.size()).c_str(), &length);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    int width = 0;
    // Closing tells the loader that no more data follows, and it fails on a picture that is cut
    // short. Only after both calls succeed is the size read.
    if (gdk_pixbuf_loader_write(loader, bytes, length, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns this pixbuf, so its size is read before the loader is released, and it
        // gets no unref of its own.
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        width = gdk_pixbuf_get_width(pixbuf);
        *height = gdk_pixbuf_get_height(pixbuf);
    }
    g_object_unref(loader);
    g_free(bytes);
    return width;
}

}  // namespace

TEST(Inventory, InstalledApplicationsFromDesktopEntries) {
    InventoryFixture f;
    f.writeEntries();
    // Cherry runs as a process that is not a regular application and still has to count as
    // running. The next process has no id and must not mark any entry.
    f.workspace.addApplication(40, "cherry", false);
    f.workspace.addApplication(41, std::nullopt);

    auto apps = MacApplicationInventory::installedApplications(f.env, f.workspace);
    std::vector<std::string> names;
    for (const auto& app : apps) names.push_back(app.name);
    // Case-insensitive order; the data home's copy wins; Hidden masks the id;
    // a nameless entry shows its id.
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "cherry", "Date", "Home copy", "Kde sub",
                                               "nameless", "Unnamed"}));
    // An unknown id gives an empty record, so a missing entry shows up as a wrong path instead of
    // a crash.
    auto find = [&](const std::string& id) {
        for (const auto& app : apps) {
            if (app.bundleIdentifier == id) return app;
        }
        return InstalledApplication{};
    };
    // The path has to come from the same copy as the name, here the one in the data home.
    EXPECT_EQ(find("org.example.Shared").path, (f.dataHome / "applications/org.example.Shared.desktop").string());
    EXPECT_EQ(find("kde-sub").path, (f.second / "applications/kde/sub.desktop").string());
    for (const auto& app : apps) {
        // Running of any kind counts; no other application runs.
        EXPECT_EQ(app.isRunning, app.bundleIdentifier == "cherry") << app.bundleIdentifier;
    }
}

TEST(Inventory, LocalizedNameFallsBackToTheNameWhenEmpty) {
    InventoryFixture f;
    writeText(f.first / "applications/localized.desktop", entry("Name=Plain\nName[de]=Lokal\n"));
    // A translation that is present but empty does not count as a name, so this entry falls back
    // to "Fallback". The next one has no usable name at all and falls back to its id.
    writeText(f.first / "applications/empty-localized.desktop", entry("Name=Fallback\nName[de]=\n"));
    writeText(f.first / "applications/only-empty.desktop", entry("Name=\n"));
    const char* saved = std::getenv("LANGUAGE");
    // The value is copied because setenv may invalidate the pointer that getenv returned. An unset
    // variable is remembered as nullopt, so it can be unset again instead of being left empty.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("LANGUAGE", "de", 1);
    auto apps = MacApplicationInventory::installedApplications(f.env, f.workspace);
    // Restored right after the one call that needs German, before the checks, so a failure cannot
    // leave the language changed for later tests.
    if (previous) {
        ::setenv("LANGUAGE", previous->c_str(), 1);
    } else {
        ::unsetenv("LANGUAGE");
    }
    std::map<std::string, std::string> names;
    for (const auto& app : apps) names[app.bundleIdentifier] = app.name;
    EXPECT_EQ(names, (std::map<std::string, std::string>{
                         {"localized", "Lokal"}, {"empty-localized", "Fallback"}, {"only-empty", "only-empty"}}));
}

TEST(Inventory, JsonWithIcons) {
    InventoryFixture f;
    f.writeEntries();
    auto text = MacAppInventoryJSON::make(36, f.env, f.workspace);
    // The whole inventory has to fit on a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed && parsed->is_array());
    std::vector<std::string> ids;
    std::map<std::string, std::string> icons;
    for (const auto& object : *parsed) {
        ASSERT_TRUE(object.is_object());
        // The three members are id, name and icon. An entry without a picture keeps its icon
        // member, as an empty string.
        EXPECT_EQ(object.size(), 3u);
        ids.push_back(object.at("id").get<std::string>());
        EXPECT_TRUE(object.at("name").is_string());
        icons[ids.back()] = object.at("icon").get<std::string>();
    }
    // The order follows the names, not the ids: "org.example.Shared" is shown as "Home copy" and
    // so stands between "Date" and "Kde sub".
    EXPECT_EQ(ids, (std::vector<std::string>{"apple", "Banana", "cherry", "date", "org.example.Shared", "kde-sub",
                                             "nameless", "unnamed-real"}));
    // The sources measure 48x48 and 20x30, and both must come out as 36x36: one is scaled down,
    // the other also has to be fitted into a square.
    for (const char* id : {"apple", "Banana"}) {
        int height = 0;
        EXPECT_EQ(pngEdge(icons[id], &height), 36) << id;
        EXPECT_EQ(height, 36) << id;
    }
    // Cherry and nameless have no Icon line, and date names an icon that the theme does not hold.
    // Both cases end in an empty string.
    for (const char* id : {"cherry", "date", "nameless"}) EXPECT_EQ(icons[id], "") << id;

    // No icon can be drawn at no size; the list stays.
    auto noIcons = json::parse(MacAppInventoryJSON::make(0, f.env, f.workspace));
    ASSERT_TRUE(noIcons && noIcons->size() == ids.size());
    for (const auto& object : *noIcons) EXPECT_EQ(object.at("icon"), "");
}

TEST(Inventory, NoApplicationsGiveAnEmptyArray) {
    InventoryFixture f;
    // writeEntries was not called, so not even the applications folders exist. That has to read as
    // an empty list, not as an error.
    EXPECT_EQ(MacAppInventoryJSON::make(36, f.env, f.workspace), "[]");
    EXPECT_TRUE(MacApplicationInventory::installedApplications(f.env, f.workspace).empty());
}

TEST(Inventory, IconOfAnInstalledApplication) {
    InventoryFixture f;
    f.writeEntries();
    InstalledApplication banana{"Banana", "Banana", (f.second / "applications/Banana.desktop").string(), false};
    // This is the text of the Icon line as written in the entry, before a picture is looked for.
    EXPECT_EQ(MacApplicationInventory::iconValue(banana.path), f.absoluteIcon.string());
    auto image = MacApplicationInventory::icon(banana);
    ASSERT_TRUE(image);
    // No size is asked for here, so the picture keeps its own width, unlike the scaled icons in
    // the JSON.
    EXPECT_EQ(image->width(), 20);
    // A record without a path, such as a running application with no bundle path, has no entry to
    // read an icon from.
    EXPECT_FALSE(MacApplicationInventory::icon(InstalledApplication{"x", "x", "", false}));
    EXPECT_FALSE(MacApplicationInventory::iconValue((f.second / "applications/cherry.desktop").string()));
    // A desktop file that is a FIFO is not opened blocking.
    const fs::path fifo = f.dir.path() / "fifo.desktop";
    // Nobody writes to this FIFO, so an ordinary open for reading would wait forever: a mistake
    // here shows as a test that hangs, not one that fails.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(MacApplicationInventory::iconValue(fifo.string()));
}

TEST(Inventory, RunningApplications) {
    FakeWorkspace workspace;
    auto app = [](pid_t pid, std::optional<std::string> id, bool regular, std::optional<std::string> name,
                  std::optional<std::string> bundlePath) {
        RunningApplication a;
        a.processIdentifier = pid;
        a.bundleIdentifier = std::move(id);
        a.isRegular = regular;
        a.localizedName = std::move(name);
        a.bundlePath = std::move(bundlePath);
        return a;
    };
    // Of the six, pid 11 is dropped as not regular, 12 for want of an id, and 13 because pid 10
    // already holds that id. Pid 14 has no name and 15 an empty one, so both show their id. The
    // double slash in the path of 14 is tidied, and the missing path of 15 becomes an empty
    // string.
    workspace.setRunningApplications({
        app(10, "org.example.Zed", true, "zed", "/apps/org.example.Zed.desktop"),
        app(11, "org.example.Agent", false, "Agent", "/apps/org.example.Agent.desktop"),
        app(12, std::nullopt, true, "No id", std::nullopt),
        app(13, "org.example.Zed", true, "Second Zed", "/elsewhere/org.example.Zed.desktop"),
        app(14, "org.example.Unnamed", true, std::nullopt, "/apps//org.example.Unnamed.desktop"),
        app(15, "org.example.Bare", true, "", std::nullopt),
    });
    auto running = MacApplicationInventory::runningApplications(workspace);
    // Sorted by the name shown, not by pid: the two names that start with "org" come before "zed".
    const std::vector<InstalledApplication> expected = {
        {"org.example.Bare", "org.example.Bare", "", true},
        {"org.example.Unnamed", "org.example.Unnamed", "/apps/org.example.Unnamed.desktop", true},
        {"org.example.Zed", "zed", "/apps/org.example.Zed.desktop", true},
    };
    EXPECT_EQ(running, expected);
}

TEST(Inventory, BlockTargetAndJsonForm) {
    InstalledApplication app{"org.example.Zed", "Zed", "/apps/org.example.Zed.desktop", true};
    BlockTarget target = app.asBlockTarget();
    EXPECT_EQ(target.id, "org.example.Zed");
    EXPECT_EQ(target.normalizedValue, "org.example.Zed");
    EXPECT_EQ(target.displayName, "Zed");
    EXPECT_EQ(target.kind, BlockTarget::Kind::application);
    EXPECT_EQ(target.tags, (std::set<std::string>{"mac", "application"}));
    EXPECT_EQ(app.id(), "org.example.Zed");

    EXPECT_EQ(decodeInstalledApplication(encode(app)), app);
    for (const char* key : {"bundleIdentifier", "name", "path", "isRunning"}) {
        // Encoded afresh in each round, so exactly one key is missing each time. All four are
        // required when decoding.
        Json object = encode(app);
        object.erase(key);
        EXPECT_THROW(decodeInstalledApplication(object), json::DecodingError) << key;
    }
}

TEST(Inventory, OnlyEntriesAUserCanPickAreListed) {
    InventoryFixture f;
    writeText(f.first / "applications/shown.desktop", entry("Name=Shown\n"));
    // Three entries stay out for different reasons: NoDisplay, an OnlyShowIn that names another
    // desktop, and Hidden.
    writeText(f.first / "applications/window-manager.desktop", entry("Name=WM\nNoDisplay=true\n"));
    writeText(f.first / "applications/elsewhere.desktop", entry("Name=Elsewhere\nOnlyShowIn=NoSuchDesktop;\n"));
    writeText(f.first / "applications/gone.desktop", entry("Name=Gone\nHidden=true\n"));
    std::vector<std::string> ids;
    for (const auto& app : MacApplicationInventory::installedApplications(f.env, f.workspace)) {
        ids.push_back(app.bundleIdentifier);
    }
    EXPECT_EQ(ids, std::vector<std::string>{"shown"});
    auto parsed = json::parse(MacAppInventoryJSON::make(36, f.env, f.workspace));
    ASSERT_TRUE(parsed && parsed->size() == 1u);
    EXPECT_EQ(parsed->at(0).at("id"), "shown");
    // The workspace still knows the entries that identify processes.
    auto index = DesktopEntryIndex::load(f.env);
    EXPECT_TRUE(index->entryWithID("window-manager"));
    EXPECT_TRUE(index->entryWithID("elsewhere"));
    // Hidden means the entry counts as deleted, so the index drops it too. NoDisplay and
    // OnlyShowIn only keep an entry out of the list shown to the user.
    EXPECT_FALSE(index->entryWithID("gone"));
}

TEST(Inventory, AnIconIsDrawnAgainWhenItsFileChanges) {
    InventoryFixture f;
    writeText(f.first / "applications/banana.desktop", entry("Name=Banana\nIcon=" + f.absoluteIcon.string() + "\n"));
    writePng(f.absoluteIcon, 20, 30);
    // The question mark stands for a list that is not exactly one entry long, which keeps that
    // failure apart from an entry whose icon is empty.
    auto iconOf = [&] {
        auto parsed = json::parse(MacAppInventoryJSON::make(36, f.env, f.workspace));
        return parsed && parsed->size() == 1u ? parsed->at(0).at("icon").get<std::string>() : std::string("?");
    };
    const std::string first = iconOf();
    ASSERT_NE(first.find("data:image/png;base64,"), std::string::npos);
    // With the file untouched, a second look has to give exactly the same text.
    EXPECT_EQ(iconOf(), first);

    // Another picture at the same path (other colour, same size).
    fs::remove(f.absoluteIcon);
    fs::create_directories(f.absoluteIcon.parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 20, 30);
    // Opaque red this time, where writePng fills with blue. Path and dimensions stay equal, so
    // only the changed file can tell the two pictures apart.
    gdk_pixbuf_fill(pixbuf, 0xFF0000FF);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, f.absoluteIcon.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    const std::string second = iconOf();
    EXPECT_NE(second, first);
    // The new picture has to be stable in turn, not just different once.
    EXPECT_EQ(iconOf(), second);

    // Drawn at another size, it is another picture.
    auto bigger = json::parse(MacAppInventoryJSON::make(48, f.env, f.workspace));
    ASSERT_TRUE(bigger && bigger->size() == 1u);
    int height = 0;
    // The 36 pixel icon of the same file was made just before, so a remembered picture must not be
    // handed out for another size.
    EXPECT_EQ(pngEdge(bigger->at(0).at("icon").get<std::string>(), &height), 48);
}

// Browsers, the web apps that run in them and this program are never
// blocked: the inventory says which and why; every other entry keeps its
// three members.
TEST(Inventory, WhatIsNeverBlockedIsMarkedWithTheReason) {
    InventoryFixture f;
    // The browser and both web apps start this same copy of a real program, so the program alone
    // cannot decide the reason. What differs is the entry's id and its arguments.
    const fs::path browserProgram = f.dir.path() / "bin/fakebrowser";
    fs::create_directories(browserProgram.parent_path());
    fs::copy_file("/bin/true", browserProgram);
    fs::permissions(browserProgram, fs::perms::owner_all);
    // The link is resolved to the real path of this test program, so the entry written with it
    // below starts the very program that is running.
    const std::string self = fs::canonical("/proc/self/exe").string();
    auto desktop = [](const std::string& name, const std::string& exec) {
        return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n";
    };
    const fs::path apps = f.first / "applications";
    // Its Exec is "true", not this test, so only the id passed to make can mark it as "self". The
    // next entry is the reverse: an unremarkable id, but the running program.
    writeText(apps / "org.hushwall.HushwallPanel.desktop", desktop("Hushwall", "true"));
    writeText(apps / "this-test.desktop", desktop("This test", self));
    writeText(apps / "chromium.desktop", desktop("Chromium", browserProgram.string() + " %U"));
    writeText(apps / "chrome-abc-Default.desktop", desktop("Mail web app", browserProgram.string() + " --app-id=abc"));
    writeText(apps / "org.gnome.Epiphany.WebApp_news.desktop",
              desktop("News web app", browserProgram.string() + " --application-mode"));
    writeText(apps / "org.example.Chess.desktop", desktop("Chess", "true"));

    // The last argument holds the program's own ids. Size 0 leaves the icons empty, as they do not
    // matter here.
    auto parsed = json::parse(MacAppInventoryJSON::make(0, f.env, f.workspace, {"org.hushwall.HushwallPanel"}));
    ASSERT_TRUE(parsed && parsed->is_array());
    std::map<std::string, std::string> reasons;
    for (const auto& object : *parsed) {
        const std::string id = object.at("id").get<std::string>();
        // The member is left out when an application may be blocked, not set to null or an empty
        // string, so its presence alone tells the two groups apart.
        if (object.contains("neverBlocked")) {
            reasons[id] = object.at("neverBlocked").get<std::string>();
            EXPECT_EQ(object.size(), 4u) << id;
        } else {
            EXPECT_EQ(object.size(), 3u) << id;
        }
    }
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"org.hushwall.HushwallPanel", "self"},
                                                           {"this-test", "self"},
                                                           {"chromium", "browser"},
                                                           {"chrome-abc-Default", "webApp"},
                                                           {"org.gnome.Epiphany.WebApp_news", "webApp"}}));
    // Without its own id, the program's entry is known by its program only.
    auto unnamed = json::parse(MacAppInventoryJSON::make(0, f.env, f.workspace));
    ASSERT_TRUE(unnamed);
    for (const auto& object : *unnamed) {
        if (object.at("id") == "org.hushwall.HushwallPanel") {
            EXPECT_FALSE(object.contains("neverBlocked"));
        }
        if (object.at("id") == "this-test") {
            // A missing member reads as an empty string here, so it fails the comparison instead
            // of throwing.
            EXPECT_EQ(object.value("neverBlocked", ""), "self");
        }
    }
}

// Entries installed, changed or removed after the first look come out as a
// fresh inventory, once each; a look that finds nothing new gives none.
TEST(Inventory, ChangesGiveTheInventoryOnceForEachInstallOrRemoval) {
    InventoryFixture f;
    writeText(f.first / "applications/org.example.Chess.desktop", entry("Name=Chess\n"));
    // The changes object is given the address of the fixture's workspace. It is declared after the
    // fixture and so destroyed before it.
    InventoryChanges changes(0, {}, f.env, &f.workspace);
    // Chess was there before the watcher, so it is not reported as a change.
    EXPECT_EQ(changes.changedJSON(), std::nullopt);

    // Missing or unreadable text gives an empty list. No step expects one, so a change that never
    // arrives fails the comparison.
    auto idsOf = [](const std::optional<std::string>& text) {
        std::vector<std::string> ids;
        auto parsed = text ? json::parse(*text) : std::nullopt;
        if (parsed && parsed->is_array()) {
            for (const auto& object : *parsed) ids.push_back(object.at("id").get<std::string>());
        }
        return ids;
    };
    // Each step is seen at the next look that finds it; none is seen twice.
    auto nextChange = [&] {
        std::optional<std::string> text;
        // Changes reach the watcher with some delay, so this looks up to 500 times, 10 ms apart,
        // for about 5 seconds in all, and stops at the first text.
        for (int i = 0; i < 500 && !(text = changes.changedJSON()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(changes.changedJSON(), std::nullopt);
        return idsOf(text);
    };
    struct Step {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> ids;
    };
    // The steps build on each other, and each list holds everything installed at that point, so
    // their order must not change. In the third step Go keeps its id but is now named "Baduk",
    // which moves it ahead of "Chess".
    const std::vector<Step> steps = {
        // The data home's folder does not exist yet: its making is watched from above.
        {"installed in a new folder", [&] { writeText(f.dataHome / "applications/org.example.Go.desktop", entry("Name=Go\n")); },
         {"org.example.Chess", "org.example.Go"}},
        {"installed in a subfolder", [&] { writeText(f.second / "applications/games/mines.desktop", entry("Name=Mines\n")); },
         {"org.example.Chess", "org.example.Go", "games-mines"}},
        {"renamed", [&] { writeText(f.dataHome / "applications/org.example.Go.desktop", entry("Name=Baduk\n")); },
         {"org.example.Go", "org.example.Chess", "games-mines"}},
        {"removed", [&] { fs::remove(f.first / "applications/org.example.Chess.desktop"); },
         {"org.example.Go", "games-mines"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.make();
        EXPECT_EQ(nextChange(), step.ids);
    }
}
