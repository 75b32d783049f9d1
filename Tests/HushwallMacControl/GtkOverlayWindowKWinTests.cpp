// The countdown overlay on a KDE Plasma Wayland session: this program's GTK
// runs on KWin's Xwayland (as the application does on Wayland) and a native
// Wayland window covers the screen full-screen with the focus. KWin's own
// screenshot shows the countdown card above it, and the focus stays on the
// full-screen window.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "HushwallMacControl/Overlays/GtkOverlayWindowFactory.hpp"
#include "HushwallMacControl/Overlays/TimerOverlayPanelController.hpp"
#include "Platform/Desktop/Wayland/KWinWindowSource.hpp"
#include "Support/KWinSession.hpp"
#include "Support/MainContextPump.hpp"
#include "Support/SpawnedProcess.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pump;
using test::pumpUntil;

struct RGB {
    int r, g, b;
};

// The test window's fill, and the timer card's (86 % opaque when
// composited, so the window below shows through a little).
constexpr RGB kFullscreen{38, 115, 77};
constexpr RGB kTimerCard{15, 23, 42};

bool near(RGB a, RGB b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

struct Screenshot {
    GdkPixbuf* pixbuf = nullptr;
    ~Screenshot() {
        if (pixbuf) g_object_unref(pixbuf);
    }
    // Outside the image, or when no image was loaded, the result is so far from every real colour
    // that near() rejects it at the tolerances used here, and the test goes on to another round.
    RGB at(int x, int y) const {
        if (!pixbuf || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pixbuf) || y >= gdk_pixbuf_get_height(pixbuf)) {
            return {-1000, -1000, -1000};
        }
        // Rows can be padded, so the row offset comes from the rowstride, not from width times
        // channels; stepping by the channel count suits images with or without alpha.
        const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                          x * gdk_pixbuf_get_n_channels(pixbuf);
        return {p[0], p[1], p[2]};
    }
};

TEST(OverlayOnKWin, TheCountdownShowsAboveAFocusedFullScreenNativeWindow) {
    if (!test::KWinSession::available()) {
        // On CI a missing compositor fails the test, where a skip could pass unnoticed.
        if (std::getenv("CI")) FAIL() << "kwin_wayland or Xwayland is not installed";
        GTEST_SKIP() << "kwin_wayland or Xwayland is not installed";
    }
    test::KWinSession kwin;
    ASSERT_TRUE(kwin.ok()) << kwin.error();
    // The environment has to be in place before gtk_init_check, which picks the GDK backend and
    // opens the display from it.
    kwin.exportEnvironment();
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_THEME", "Adwaita", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK did not start on Xwayland";

    KWinWindowSource::Options options;
    options.scriptPath = HUSHWALL_KWIN_SCRIPT;
    auto windows = KWinWindowSource::attach(options);
    ASSERT_TRUE(windows);

    test::SpawnedProcess::Options spawn;
    spawn.environment = kwin.clientEnvironment(false);
    test::SpawnedProcess video({HUSHWALL_TEST_WINDOW, "org.example.Video", "Video", "--fullscreen"}, spawn);
    // True only when the window with the spawned process's pid is marked active and is also the
    // state's active window; false while it is not listed yet.
    auto videoActive = [&] {
        const WindowState state = windows->state();
        for (const auto& w : state.windows) {
            if (w.pid == video.pid()) return w.isActive && state.activeWindowID == w.windowID;
        }
        return false;
    };
    // The focus has to be there first, or the check at the end could not tell whether the overlay
    // took it.
    ASSERT_TRUE(pumpUntil(videoActive)) << "the full-screen window never had the focus; " << windows->problem();

    TimerOverlayPanelController timer(gtkOverlayServices());
    timer.update({{"games", "Games", 299}});
    ASSERT_TRUE(timer.panel());
    const fs::path artifacts = fs::path(test::currentExecutable()).parent_path() / "artifacts";
    const fs::path png = artifacts / "kwin-countdown-over-fullscreen-native-window.png";
    bool shown = false;
    std::string why;
    RGB card{}, elsewhere{};
    // Up to 40 rounds, each pumping 150 ms, give the card at least 6 s to appear. The frame is
    // read anew each round, and a failed screenshot leaves its reason in why for the final
    // message.
    for (int round = 0; round < 40 && !shown; ++round) {
        pump(150ms);
        const OverlayRect f = timer.panel()->frame();
        why = kwin.screenshot(png);
        if (!why.empty()) continue;
        Screenshot shot;
        shot.pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
        card = shot.at(static_cast<int>(std::lround(f.x)) + 6, static_cast<int>(std::lround(f.y)) + 5);
        elsewhere = shot.at(640, 600);
        // Both points must match in the same screenshot. At 86 % opacity the card over the fill
        // gives about (18, 36, 47), at most 13 off kTimerCard, so 30 accepts it; the bare fill is
        // 92 off in green and is rejected.
        shown = near(elsewhere, kFullscreen, 12) && near(card, kTimerCard, 30);
    }
    EXPECT_TRUE(shown) << why << "; card pixel " << card.r << "," << card.g << "," << card.b << ", elsewhere "
                       << elsewhere.r << "," << elsewhere.g << "," << elsewhere.b << "; screenshot " << png;
    std::cout << "screenshot: " << png.string() << "\n";
    // Gives a late focus change time to arrive before the window state is read again.
    pump(300ms);
    EXPECT_TRUE(videoActive()) << "the overlay took the focus from the full-screen window";
    timer.teardown();
}

}  // namespace
}  // namespace hushwall
