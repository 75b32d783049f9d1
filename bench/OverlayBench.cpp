// The overlays' cost per tick: update(rows:) and replaceAll with unchanged
// input and with one changed value, on GTK windows (a private Xvfb when no
// display is set) and, as the floor, on the null window factory.
//   .../Null: the controllers' own rules and equality checks alone.
//   .../Gtk:  the same calls with real windows, the main loop drained after each.
//   MainLoopDrain: that drain alone, with nothing to do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "HushwallMacControl/Overlays/GtkOverlayWindowFactory.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayPanelController.hpp"
#include "HushwallMacControl/Overlays/TimerOverlayPanelController.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace {

using namespace hushwall;

// Xvfb on a display the server picks, for as long as the program runs.
struct PrivateDisplay {
    // Process id of the Xvfb started here, which the destructor must end; it stays -1 when DISPLAY
    // was already set.
    pid_t server = -1;
    // Stays false on each early return of the constructor, and the GTK benchmarks are then
    // skipped.
    bool ready = false;

    PrivateDisplay() {
        if (getenv("DISPLAY") == nullptr) {
            int fds[2];
            if (pipe(fds) != 0) return;
            // If fork fails, the parent path still works: with both write ends closed the read
            // below returns 0 and ready stays false.
            server = fork();
            if (server == 0) {
                close(fds[0]);
                std::string fd = std::to_string(fds[1]);
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
                // Xvfb picks a free display and writes its number to the inherited write end of
                // the pipe.
                execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                       static_cast<char*>(nullptr));
                // Reached only when Xvfb could not be started. _exit leaves the parent's exit
                // handlers and buffered output alone, and the closing pipe tells the parent.
                _exit(127);
            }
            // The parent must drop its own write end, or the read would wait forever if the child
            // died without writing.
            close(fds[1]);
            char buf[32] = {};
            // Blocks until the server reports its display. One byte is kept back, so at most 31
            // are read.
            ssize_t n = read(fds[0], buf, sizeof buf - 1);
            close(fds[0]);
            if (n <= 0) return;
            std::string number(buf, static_cast<size_t>(n));
            while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
            // The number arrives with a newline: "99\n" is trimmed to "99" and becomes ":99".
            setenv("DISPLAY", (":" + number).c_str(), 1);
        }
        // Both variables must be set before gtk_init_check, which is when GTK picks its backend.
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        ready = gtk_init_check(nullptr, nullptr);
    }
    ~PrivateDisplay() {
        // The check matters beyond tidiness: kill with -1 would signal every process this user may
        // signal. waitpid then reaps the server.
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    }
    // Created on first use, so a run of only the Null cases starts no server.
    static PrivateDisplay& shared() {
        static PrivateDisplay display;
        return display;
    }
};

void drain() {
    // FALSE means do not block: the loop ends once no source is ready, and timers not yet due stay
    // pending.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

std::vector<TimerOverlayRow> rows(double remaining) {
    return {{"a.focus", "Focus", remaining}, {"b.break", "Break", 3600}, {"c.read", "Reading", 125}};
}

// The value is pasted into the JSON text unescaped, so it must hold no quotes or backslashes. The
// parse result is dereferenced unchecked, so the text must remain valid JSON.
std::map<std::string, std::vector<PanelSnapshot>> panels(const std::string& value) {
    auto panel = [&](const std::string& id, const std::string& position) {
        return PanelSnapshot::fromJson(*json::parse(R"({"id":")" + id + R"(","title":"Check-in","position":")" +
                                                    position + R"(","controls":[
            {"id":"note","type":"textInput","label":"Note","value":")" + value + R"("},
            {"id":"on","type":"toggle","label":"On","value":true},
            {"id":"n","type":"range","label":"Level","min":0,"max":10,"value":4},
            {"id":"s","type":"select","value":"a","options":[{"value":"a","label":"A"},{"value":"b","label":"B"}]},
            {"id":"p","type":"pin","length":4},
            {"id":"t","type":"timer","label":"Left"},
            {"id":"go","type":"button","label":"Go","action":"go"},
            {"id":"sec","type":"section","text":"More","controls":[{"id":"x","type":"checkbox","label":"X"}]}]})"));
    };
    return {{"focus", {panel("p1", "top-right"), panel("p2", "top-right")}}, {"work", {panel("p3", "bottom-left")}}};
}

struct Rig {
    ManualClock clock;
    // Takes the address of clock, so clock must be declared first. Controllers are declared after
    // their Rig and are therefore destroyed before it.
    ManualMainLoop manual{&clock};
    OverlayServices services;
    bool gtk;

    explicit Rig(bool gtk) : gtk(gtk) {
        services = gtk ? gtkOverlayServices()
                       : OverlayServices::headless(manual, clock, OverlayRect{0, 0, 1280, 1024});
    }
    void settle() {
        // Real windows need the GLib main context drained; the headless services run on the manual
        // loop, which is advanced by zero so that the clock stands still.
        if (gtk) {
            drain();
        } else {
            manual.advance(0);
        }
    }
};

bool skipWithoutDisplay(benchmark::State& state, bool gtk) {
    // The test of gtk comes first, so Null cases never touch the display. On true the caller must
    // return at once, before it builds a Rig.
    if (gtk && !PrivateDisplay::shared().ready) {
        state.SkipWithError("no X display (Xvfb missing)");
        return true;
    }
    return false;
}

void TimerUpdate(benchmark::State& state, bool gtk, bool change) {
    if (skipWithoutDisplay(state, gtk)) return;
    Rig rig(gtk);
    TimerOverlayPanelController timer(rig.services);
    // The first update and its settling happen before the loop, so the timed calls meet a
    // controller that already shows these rows.
    timer.update(rows(300));
    rig.settle();
    double remaining = 300;
    for (auto _ : state) {
        // Counting down makes each tick differ from the one before it: 299, 298 and so on. Only
        // the first row changes.
        if (change) remaining -= 1;
        timer.update(rows(remaining));
        rig.settle();
    }
}

void PanelsReplaceAll(benchmark::State& state, bool gtk, bool change) {
    if (skipWithoutDisplay(state, gtk)) return;
    Rig rig(gtk);
    PanelOverlayPanelController controller(rig.services);
    auto a = panels("first");
    auto b = a;
    (*b["focus"][0].controls)[0].value = AnyCodableValue::string("second");
    controller.replaceAll(a);
    rig.settle();
    bool flip = false;
    for (auto _ : state) {
        // With change set, flip goes true, false, true, so the first tick passes b after the a
        // shown above and each later tick swaps again. Without it, flip stays false and a is
        // passed each time.
        flip = change && !flip;
        // A fresh copy each tick, as the rule dispatch hands over.
        auto tick = flip ? b : a;
        controller.replaceAll(tick);
        rig.settle();
    }
}

// The drain alone: what every .../Gtk line pays besides the calls.
void MainLoopDrain(benchmark::State& state) {
    if (skipWithoutDisplay(state, true)) return;
    for (auto _ : state) drain();
}

BENCHMARK(MainLoopDrain);
// The two flags are gtk and change, in that order. The macro only turns the name into text, so
// name and flags must be kept in step by hand.
BENCHMARK_CAPTURE(TimerUpdate, Unchanged/Null, false, false);
BENCHMARK_CAPTURE(TimerUpdate, Unchanged/Gtk, true, false);
BENCHMARK_CAPTURE(TimerUpdate, OneChanged/Null, false, true);
BENCHMARK_CAPTURE(TimerUpdate, OneChanged/Gtk, true, true);
BENCHMARK_CAPTURE(PanelsReplaceAll, Unchanged/Null, false, false);
BENCHMARK_CAPTURE(PanelsReplaceAll, Unchanged/Gtk, true, false);
BENCHMARK_CAPTURE(PanelsReplaceAll, OneChanged/Null, false, true);
BENCHMARK_CAPTURE(PanelsReplaceAll, OneChanged/Gtk, true, true);

}  // namespace
