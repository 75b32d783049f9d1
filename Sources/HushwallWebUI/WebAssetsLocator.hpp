#pragma once
// Finds the web assets: the directory "hushwallSuite_HushwallWebUI.bundle/
// WebAssets" under the first base directory where it exists. The bases are,
// in order, the install's share directory (<prefix>/share/hushwall, the
// prefix being the parent of the executable's directory) and the directory
// of the executable (where the build tree copies the assets).
#include <filesystem>
#include <optional>
#include <vector>

namespace hushwall {

struct WebAssetsLocator {
    static constexpr const char* bundleName = "hushwallSuite_HushwallWebUI.bundle";
    static constexpr const char* assetsName = "WebAssets";

    // The assets directory, or none when the assets are missing.
    static std::optional<std::filesystem::path> assetsDirectory();
    // "popup.html" inside the assets directory, when it exists.
    static std::optional<std::filesystem::path> popupURL();
    // The base directories searched, in order.
    static std::vector<std::filesystem::path> runtimeResourceBaseURLs();

    // The first base that holds the assets (anything at the path counts).
    static std::optional<std::filesystem::path> assetsDirectory(const std::vector<std::filesystem::path>& bases);
    // The bases for an executable at this path.
    static std::vector<std::filesystem::path> resourceBaseURLs(const std::filesystem::path& executable);
};

}  // namespace hushwall
