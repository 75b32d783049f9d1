/*
 * Derives candidate base directories from the running executable's path and returns the first that
 * contains the assets. A failure at any step yields an empty list or none, not an exception for a
 * missing path.
 */
#include "HushwallWebUI/WebAssetsLocator.hpp"

#include <system_error>

namespace hushwall {

namespace fs = std::filesystem;

namespace {

// Does not follow a final symlink, so a dangling link counts as present.
bool existsAt(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::vector<fs::path> WebAssetsLocator::resourceBaseURLs(const fs::path& executable) {
    std::vector<fs::path> out;
    // A bare name such as "tool" has no parent path and gives no bases.
    if (executable.empty() || !executable.has_parent_path()) return out;
    fs::path dir = executable.parent_path();
    // For "/usr/bin/tool" the bases are "/usr/share/hushwall", then "/usr/bin".
    out.push_back((dir.parent_path() / "share" / "hushwall").lexically_normal());
    out.push_back(dir);
    return out;
}

std::vector<fs::path> WebAssetsLocator::runtimeResourceBaseURLs() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return resourceBaseURLs(exe);
}

std::optional<fs::path> WebAssetsLocator::assetsDirectory(const std::vector<fs::path>& bases) {
    for (const fs::path& base : bases) {
        fs::path candidate = base / bundleName / assetsName;
        if (existsAt(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> WebAssetsLocator::assetsDirectory() { return assetsDirectory(runtimeResourceBaseURLs()); }

std::optional<fs::path> WebAssetsLocator::popupURL() {
    std::optional<fs::path> dir = assetsDirectory();
    if (!dir) return std::nullopt;
    fs::path popup = *dir / "popup.html";
    if (!existsAt(popup)) return std::nullopt;
    return popup;
}

}  // namespace hushwall
