// What the GNOME source tells the user for each state of the shell and of
// our extension, and which desktops count as GNOME. The live states are
// also met under a real shell (HushwallAppFeature_GnomeShell*).
#include <gtest/gtest.h>

#include <vector>

#include "Platform/Desktop/Wayland/GnomeWindowSource.hpp"

namespace hushwall {
namespace {

// Checks the text gnomeBridgeProblem gives for a bridge condition, and which desktop lists
// desktopNamesGnome accepts. Conditions are plain values built by hand, so no shell or bus is
// needed: known() builds on running(), and single flags are then set on the result. One loop runs
// the table and looks for fragments, so the wording around them may change without breaking a row.
struct ProblemCase {
    const char* what;
    GnomeBridgeCondition condition;
    std::vector<const char*> says;  // empty: no problem
};

GnomeBridgeCondition running() {
    GnomeBridgeCondition c;
    c.shellRunning = true;
    return c;
}

// An extension the shell knows is taken to be on disk as well. The table ties the states to texts:
// 1 is enabled, 2 and 6 are installed but not enabled, 3 failed to load, 4 is made for another
// shell version.
GnomeBridgeCondition known(int state, const char* error = "") {
    GnomeBridgeCondition c = running();
    c.extensionKnown = true;
    c.installedOnDisk = true;
    c.extensionState = state;
    c.extensionError = error;
    return c;
}

TEST(GnomeBridgeProblem, SaysWhatIsWrongAndWhatToDo) {
    GnomeBridgeCondition gone;
    gone.shellWentAway = true;
    // State 1 alone does not settle the text: known(1) as it stands is "enabled but does not
    // answer", answering clears the problem, and refusedUs gives the refusal.
    GnomeBridgeCondition answering = known(1);
    answering.answering = true;
    GnomeBridgeCondition refused = known(1);
    refused.refusedUs = true;
    // On disk but unknown to the shell, which sets it apart from plain running(), where the
    // extension is not installed at all.
    GnomeBridgeCondition late = running();
    late.installedOnDisk = true;
    const char* enable = "`gnome-extensions enable window-bridge@hushwall.org`";
    const std::vector<ProblemCase> cases = {
        {"working", answering, {}},
        {"no shell", GnomeBridgeCondition{}, {"GNOME Shell is not running", "Log out and back in"}},
        {"shell gone", gone, {"GNOME Shell went away", "log out and back in"}},
        {"installed, off", known(2), {"is installed but not enabled", enable, "enabled-extensions key"}},
        {"installed, never enabled", known(6), {"is installed but not enabled", enable}},
        {"installed after the shell started", late, {"was installed after GNOME Shell started", "log out and back in"}},
        {"not installed", running(), {"is not installed", "install Hushwall again"}},
        {"failed to load", known(3, "SyntaxError: bad"), {"failed to load (SyntaxError: bad)"}},
        {"other shell version", known(4), {"not made for this version of GNOME Shell"}},
        {"enabled, silent", known(1), {"is enabled but does not answer", "log out and back in"}},
        {"refuses us", refused, {"refuses this program", "allowed-callers"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = gnomeBridgeProblem(c.condition);
        if (c.says.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        for (const char* fragment : c.says) EXPECT_NE(text.find(fragment), std::string::npos) << text;
    }
}

TEST(GnomeBridgeProblem, GnomeIsAnyEntryOfTheCurrentDesktopList) {
    struct Case {
        std::optional<std::string> desktop;
        bool gnome;
    };
    // Entries are split at colons and compared whole: "ubuntu:GNOME" counts, while "XFCE:GNOMEish"
    // does not, though a plain substring search would take it.
    for (const Case& c : std::vector<Case>{{"GNOME", true},
                                           {"ubuntu:GNOME", true},
                                           {"GNOME-Classic:GNOME", true},
                                           {"KDE", false},
                                           {"sway", false},
                                           {"XFCE:GNOMEish", false},
                                           {"", false},
                                           {std::nullopt, false}}) {
        EXPECT_EQ(desktopNamesGnome(c.desktop), c.gnome) << c.desktop.value_or("(unset)");
    }
}

}  // namespace
}  // namespace hushwall
