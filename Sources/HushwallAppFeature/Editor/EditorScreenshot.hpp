#pragma once
// A PNG of what a mapped window shows (its client area, without the frame).
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

namespace hushwall {

struct EditorScreenshot {
    // True when the file was written; otherwise `error` says why.
    static bool save(GtkWidget* window, const std::filesystem::path& path, std::string* error = nullptr);
};

}  // namespace hushwall
