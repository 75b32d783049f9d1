// The native editor in a window of its own: for trying the editor out and
// for screenshots. Not installed; the application never starts it.
//
//   HushwallEditor [--state-file PATH] [--policy-file PATH] [--screenshot PNG]
//
// --screenshot saves the window once it is drawn, then quits (status 1 when
// the picture cannot be taken).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "HushwallAppFeature/Editor/EditorScreenshot.hpp"
#include "HushwallAppFeature/Editor/HushwallAppModel.hpp"
#include "HushwallAppFeature/Editor/HushwallRootView.hpp"
#include "HushwallAppFeature/Editor/TolvaneStateStore.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"

using namespace hushwall;

namespace {

struct Arguments {
    std::optional<std::filesystem::path> stateFile;
    std::optional<std::filesystem::path> policyFile;
    std::optional<std::filesystem::path> screenshot;
};

void usage(FILE* out) {
    std::fputs("usage: HushwallEditor [--state-file PATH] [--policy-file PATH] [--screenshot PNG]\n", out);
}

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::filesystem::path> {
            if (i + 1 >= argc) return std::nullopt;
            return std::filesystem::path(argv[++i]);
        };
        std::optional<std::filesystem::path>* slot = nullptr;
        if (arg == "--state-file") {
            slot = &a.stateFile;
        } else if (arg == "--policy-file") {
            slot = &a.policyFile;
        } else if (arg == "--screenshot") {
            slot = &a.screenshot;
        } else {
            return std::nullopt;
        }
        *slot = value();
        if (!*slot) return std::nullopt;
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        usage(stderr);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("HushwallEditor: cannot open a display\n", stderr);
        return 1;
    }

    const std::filesystem::path stateFile = arguments->stateFile.value_or(TolvaneStateStore::defaultFileURL());
    const std::optional<std::filesystem::path> policyFile = arguments->policyFile;
    HushwallRootView root([stateFile, policyFile] {
        HushwallAppModel::Options options;
        if (policyFile) options.policyStore = GuardPolicyStore(*policyFile);
        return std::make_shared<HushwallAppModel>(TolvaneStateStore(stateFile), std::move(options));
    });

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 820);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), root.widget());
    root.onTitleChanged([window](const std::string& title) { gtk_window_set_title(GTK_WINDOW(window), title.c_str()); });
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);

    int status = 0;
    if (arguments->screenshot) {
        const std::filesystem::path png = *arguments->screenshot;
        GLibMainLoop::shared().addTimeout(0.5, [window, png, &status] {
            std::string error;
            if (!EditorScreenshot::save(window, png, &error)) {
                std::fprintf(stderr, "HushwallEditor: no screenshot: %s\n", error.c_str());
                status = 1;
            }
            gtk_widget_destroy(window);
        });
    }
    gtk_main();
    return status;
}
