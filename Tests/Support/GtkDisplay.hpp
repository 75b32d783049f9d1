#pragma once
// GTK on a private X display (Xvfb with openbox) for tests; the main context
// pumped while a test waits comes from MainContextPump.hpp.
//
//   class Windows : public test::GtkDisplayTest { ... };   // one display a suite
//   ASSERT_TRUE(test::pumpUntil([&] { return shown(); }));
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "Support/MainContextPump.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/XvfbSession.hpp"

namespace hushwall::test {

// A private display with openbox, made this process's display, and GTK
// started on it. GTK starts once in a process: call this once.
inline std::unique_ptr<XvfbSession> startGtkDisplay() {
    auto session = std::make_unique<XvfbSession>();
    if (!session->ok()) return session;
    session->exportDisplay();
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    gtk_init_check(nullptr, nullptr);
    return session;
}

// Whether the display runs and GTK opened it.
inline ::testing::AssertionResult gtkDisplayReady(const XvfbSession* session) {
    if (!session) return ::testing::AssertionFailure() << "no session";
    if (!session->ok()) return ::testing::AssertionFailure() << session->error();
    if (!gdk_display_get_default()) return ::testing::AssertionFailure() << "GTK did not open the display";
    return ::testing::AssertionSuccess();
}

// A suite on one private display with GTK, started for the suite; each test
// stops at its set-up when the display is not there. A fixture's own SetUp
// begins with ASSERT_NO_FATAL_FAILURE(GtkDisplayTest::SetUp()).
class GtkDisplayTest : public ::testing::Test {
public:
    static XvfbSession& session() { return *session_; }

protected:
    static void SetUpTestSuite() { session_ = startGtkDisplay(); }
    static void TearDownTestSuite() { session_.reset(); }
    void SetUp() override { ASSERT_TRUE(gtkDisplayReady(session_.get())); }

private:
    inline static std::unique_ptr<XvfbSession> session_;
};

}  // namespace hushwall::test
