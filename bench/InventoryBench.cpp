// The inventory the group editor page asks for, with 200 desktop entries
// (each with a themed icon) in a temporary data home: serving the inventory
// JSON (icons drawn at 36 pixels) against listing the same entries, the
// floor every request needs. Also this machine's own entries.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "HushwallMacControl/MacApplicationInventory.hpp"
#include "Support/FakeWorkspace.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

// Builds a throwaway data tree with an icon theme and 200 desktop entries, and an environment
// whose XDG paths point into it. The environment's lambda captures this and reads root at each
// lookup, so a Fixture must stay at the address where it was built.
struct Fixture {
    // The process id keeps two runs at the same time from deleting each other's tree.
    fs::path root = fs::temp_directory_path() / ("hushwall-inventory-bench-" + std::to_string(::getpid()));
    ProcessEnvironment env = ProcessEnvironment::fixed(
        [this](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return (root / "home").string();
            if (name == "XDG_DATA_DIRS") return (root / "share").string();
            if (name == "HOME") return root.string();
            return std::nullopt;
        },
        std::nullopt, 0);
    FakeWorkspace workspace;

    Fixture() {
        // Clears what an earlier process with the same id may have left; a missing directory is
        // not an error.
        fs::remove_all(root);
        const fs::path apps = root / "share/applications";
        const fs::path icons = root / "share/icons/hicolor/48x48/apps";
        fs::create_directories(apps);
        fs::create_directories(icons);
        // The Directories line must name the path below hicolor where the PNG files go, or a theme
        // lookup would not find them. The unnamed stream closes its file at the end of the
        // statement.
        std::ofstream(root / "share/icons/hicolor/index.theme")
            << "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
               "[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n";
        for (int i = 0; i < 200; ++i) {
            const std::string name = "bench-icon-" + std::to_string(i);
            GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
            // A new pixbuf has undefined pixels, so it must be filled. The value is read as RGBA
            // and differs for each i: 0x102030FF for 0, 0x10213200 for 1.
            gdk_pixbuf_fill(pixbuf, 0x102030FFu + static_cast<unsigned>(i) * 0x010101u);
            gdk_pixbuf_save(pixbuf, (icons / (name + ".png")).c_str(), "png", nullptr, nullptr);
            g_object_unref(pixbuf);
            // Icon= holds a bare name without path or extension, so finding the picture takes a
            // theme lookup.
            std::ofstream(apps / ("org.hushwall.bench.App" + std::to_string(i) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=Bench App " << i << "\nExec=/bin/true\nIcon=" << name
                << "\n";
        }
    }
    ~Fixture() { fs::remove_all(root); }
};

// The tree is built on the first call, shared by the benchmarks that ask for it and removed at
// normal program exit. The static also gives the Fixture the fixed address its environment needs.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The floor: the entries listed as installed applications.
void BM_ListEntries200(benchmark::State& state) {
    // Fetched ahead of the loop, so that writing the 200 icons and entries never counts as listing
    // time.
    Fixture& f = fixture();
    size_t count = 0;
    for (auto _ : state) {
        auto applications = MacApplicationInventory::installedApplications(f.env, f.workspace);
        count = applications.size();
        benchmark::DoNotOptimize(applications);
    }
    state.counters["applications"] = static_cast<double>(count);
}
BENCHMARK(BM_ListEntries200)->Unit(benchmark::kMillisecond);

void BM_ServeInventory200(benchmark::State& state) {
    Fixture& f = fixture();
    size_t bytes = MacAppInventoryJSON::make(36, f.env, f.workspace).size();  // icons drawn once
    for (auto _ : state) {
        std::string text = MacAppInventoryJSON::make(36, f.env, f.workspace);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["jsonBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ServeInventory200)->Unit(benchmark::kMillisecond);

// What every request cost before icons were kept: each icon drawn anew.
void BM_DrawIcons200(benchmark::State& state) {
    Fixture& f = fixture();
    // Must stay the directory the Fixture constructor writes its PNG files to.
    const fs::path icons = f.root / "share/icons/hicolor/48x48/apps";
    for (auto _ : state) {
        size_t bytes = 0;
        for (int i = 0; i < 200; ++i) {
            auto image = IconImage::load(icons / ("bench-icon-" + std::to_string(i) + ".png"), 36);
            // An icon that cannot be loaded or encoded adds nothing to the sum.
            if (image) bytes += MacAppInventoryJSON::pngDataURL(*image, 36).value_or("").size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_DrawIcons200)->Unit(benchmark::kMillisecond);

void BM_InventoryJSON36ThisMachine(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = MacAppInventoryJSON::make(36);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // This listing runs after the loop and so stays out of the measured time.
    state.counters["applications"] = static_cast<double>(MacApplicationInventory::installedApplications().size());
    state.counters["jsonBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InventoryJSON36ThisMachine)->Unit(benchmark::kMillisecond);

}  // namespace
