// The watch over the desktop-entry directories: quiet directories cost a
// look nothing, and every change the index reads is seen at the next look.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Platform/Desktop/DirectoryWatch.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

TEST(DirectoryWatch, QuietUntilSomethingTheIndexReadsChanges) {
    test::TempDir dir;
    const fs::path apps = dir.path() / "share" / "applications";
    // Absent when the watch is built, as is its parent, so the last two cases show that a
    // directory made later is noticed and then watched for files.
    const fs::path missing = dir.path() / "home" / "applications";
    fs::create_directories(apps / "sub");
    { std::ofstream(apps / "a.desktop") << "[Desktop Entry]\n"; }
    DirectoryWatch watch({apps, missing}, 4);
    EXPECT_TRUE(watch.changed()) << "the first look";
    EXPECT_FALSE(watch.changed()) << "nothing happened";

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The cases share one tree and one watch, so their order counts: the rename needs b.desktop
    // from the first case, and the removal needs the e.desktop it leaves. Each stream is a
    // temporary that closes at the end of its statement, so the bytes are written before the look.
    const Case cases[] = {
        {"a file added", [&] { std::ofstream(apps / "b.desktop") << "[Desktop Entry]\n"; }},
        {"a file rewritten", [&] { std::ofstream(apps / "a.desktop") << "[Desktop Entry]\nName=A\n"; }},
        {"a file in a subdirectory", [&] { std::ofstream(apps / "sub" / "c.desktop") << "x"; }},
        {"a new subdirectory", [&] { fs::create_directory(apps / "sub" / "deeper"); }},
        {"a file in the new subdirectory", [&] { std::ofstream(apps / "sub" / "deeper" / "d.desktop") << "x"; }},
        {"a file renamed", [&] { fs::rename(apps / "b.desktop", apps / "e.desktop"); }},
        {"a file removed", [&] { fs::remove(apps / "e.desktop"); }},
        {"a missing directory made", [&] { fs::create_directories(missing); }},
        {"a file in the directory made", [&] { std::ofstream(missing / "f.desktop") << "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_TRUE(watch.changed());
        // The look above must have used up the change; a second true would report one change
        // twice.
        EXPECT_FALSE(watch.changed()) << "nothing happened since";
    }
}

TEST(DirectoryWatch, SaysChangedAgainAfterTheRecheckTime) {
    test::TempDir dir;
    // With a recheck time of zero the wait is over at once, so the second look says true though
    // nothing was touched.
    DirectoryWatch watch({dir.path()}, 4, std::chrono::seconds(0));
    EXPECT_TRUE(watch.changed());
    EXPECT_TRUE(watch.changed()) << "a symlinked file may change where no watch sees it";
}
