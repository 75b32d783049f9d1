#pragma once
// Serves the web assets directory to the web view under the scheme
// "mgasset", and the installed-application inventory at
// "/app-inventory.json".
//
// A request path is decoded (percent escapes), joined to the assets
// directory and standardised; it must then lie inside the directory by whole
// path components. The file is opened beneath the directory so that no
// symlink can lead out of it (openat2 RESOLVE_BENEATH, or, without openat2,
// no symlinks at all), and only a regular file of at most maxFileBytes is
// served. Everything else fails with "Not found: " and the relative path.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace hushwall {

class WebAssetSchemeHandler {
public:
    static constexpr const char* scheme = "mgasset";
    static constexpr const char* host = "app";
    static constexpr const char* inventoryPath = "app-inventory.json";
    static constexpr const char* indexURL = "mgasset://app/popup.html";
    // The error reports of failed requests.
    static constexpr const char* errorDomain = "WebAssetSchemeHandler";
    static constexpr int errorCode = 404;
    // The largest asset served.
    static constexpr std::size_t maxFileBytes = 32 * 1024 * 1024;

    // The inventory JSON text, or none.
    using InventoryProvider = std::function<std::optional<std::string>()>;

    struct Response {
        std::string contentType;
        std::string body;
        // "Content-Type", "Content-Length", "Access-Control-Allow-Origin",
        // "Cache-Control", in that order.
        std::vector<std::pair<std::string, std::string>> headers() const;
    };

    // A served request: a response, or the error message of a failure.
    struct Result {
        std::optional<Response> response;
        std::string errorMessage;
        bool ok() const { return response.has_value(); }
    };

    WebAssetSchemeHandler(const std::filesystem::path& assetsDirectory, InventoryProvider inventoryJSONProvider);

    const std::filesystem::path& assetsDirectory() const { return assetsDirectory_; }

    // Serves one request. `requestPath` is the URL's path as WebKit gives it
    // (percent escapes still in, no query); none when the request has no URL.
    Result serve(std::optional<std::string_view> requestPath) const;

    // The content type of a path extension (compared lower-cased).
    static std::string mimeType(std::string_view extension);
    // The failure for a message text.
    static Result error(std::string message);

    // Percent-decodes a path; none for a malformed escape or an encoded NUL.
    static std::optional<std::string> percentDecoded(std::string_view path);

    // Registers the scheme on the context (and as secure and CORS-enabled
    // with its security manager); the context keeps the handler alive.
    static void registerOn(WebKitWebContext* context, std::shared_ptr<WebAssetSchemeHandler> handler);

private:
    std::filesystem::path assetsDirectory_;
    InventoryProvider inventoryJSONProvider_;
};

}  // namespace hushwall
