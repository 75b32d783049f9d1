/*
 * Answers a page's custom-scheme requests from a directory on disk, or with JSON from a callback.
 * WebKit calls startRequest, which turns the URI's path into a Result through serve, then hands
 * WebKit either an in-memory stream with headers or a GError. serve does the checks in stages: the
 * decoded path is judged as text first, then the kernel opens it relative to a directory
 * descriptor, then the open descriptor itself is inspected and read. The handler's state is set in
 * the constructor and only read by serve; registerOn ties its lifetime to the web context.
 */
#include "HushwallWebUI/WebAssetSchemeHandler.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "Platform/Desktop/GLibPtr.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"

namespace hushwall {

namespace fs = std::filesystem;

namespace {

// The standardised components of a path: "." dropped, ".." removes the one
// before it (at the root it stays at the root).
std::vector<std::string> standardComponents(const std::string& path) {
    // Purely textual, with no file system access. For example "/a/./b/../c" gives "a", "c", and
    // empty parts from doubled or trailing slashes vanish.
    std::vector<std::string> out;
    size_t i = 0;
    // The bound includes path.size() so that an index just past a trailing slash is still valid;
    // the last part sets i to size + 1, which ends the loop.
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(i, slash - i);
        if (part == "..") {
            if (!out.empty()) out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.push_back(std::move(part));
        }
        i = slash + 1;
    }
    return out;
}

// Joins the parts from index `from` on without a leading slash, so the result is relative; serve
// passes the base's length to cut the assets directory off.
std::string joined(const std::vector<std::string>& parts, size_t from) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

// Opens `relative` beneath the directory: no component, symlinks included,
// may resolve outside it. Without openat2, symlinks are refused outright.
int openBeneath(int dirfd, const std::string& relative) {
    struct open_how how {};
    // O_NONBLOCK keeps the open from hanging on a FIFO, which readRegular then refuses as not
    // regular.
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
    // Only ENOSYS, a kernel without the call, leads to the fallback. Any other failure, such as a
    // path that resolves outside the directory, is final and returns -1.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);

    // Component by component, never following a symlink.
    std::vector<std::string> parts = standardComponents(relative);
    // Works on a duplicate, because the loop closes each descriptor it leaves while dirfd still
    // belongs to the caller.
    int current = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; i < parts.size() && current >= 0; ++i) {
        bool last = i + 1 == parts.size();
        // Components before the last must be directories and are opened with O_PATH, as they serve
        // only as the base of the next openat. O_NOFOLLOW guards just the final component of a
        // call, hence one call per component.
        int flags = O_NOFOLLOW | O_CLOEXEC | (last ? (O_RDONLY | O_NONBLOCK | O_NOCTTY) : (O_PATH | O_DIRECTORY));
        int next = ::openat(current, parts[i].c_str(), flags);
        ::close(current);
        // On failure this becomes -1, which ends the loop and is returned with nothing left open.
        current = next;
    }
    return current;
}

// The whole content of a regular file of at most `limit` bytes.
std::optional<std::string> readRegular(int fd, size_t limit) {
    struct stat st {};
    // Checks the descriptor, not the path, so the file examined is the very one that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit) return std::nullopt;
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // The size is tested again while reading because the file may grow after fstat; st_size
        // only rejects early and sizes the buffer.
        if (out.size() > limit) return std::nullopt;
    }
    return out;
}

// Changes A to Z only and ignores the locale, so other bytes pass through as they are.
std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Setting response is what makes ok() true; error() leaves it empty.
WebAssetSchemeHandler::Result respond(std::string contentType, std::string body) {
    WebAssetSchemeHandler::Result r;
    r.response = WebAssetSchemeHandler::Response{std::move(contentType), std::move(body)};
    return r;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> WebAssetSchemeHandler::Response::headers() const {
    return {
        {"Content-Type", contentType},
        {"Content-Length", std::to_string(body.size())},
        {"Access-Control-Allow-Origin", "*"},
        {"Cache-Control", "no-cache"},
    };
}

// The directory is stored absolute and standardised, so a later change of the working directory
// has no effect on it. serve splits this path again for its prefix test.
WebAssetSchemeHandler::WebAssetSchemeHandler(const fs::path& assetsDirectory, InventoryProvider inventoryJSONProvider)
    : assetsDirectory_(fs::path("/" + joined(standardComponents(fs::absolute(assetsDirectory).string()), 0))),
      inventoryJSONProvider_(std::move(inventoryJSONProvider)) {}

std::optional<std::string> WebAssetSchemeHandler::percentDecoded(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        // Two digits must follow the percent sign: "%41" passes with i = 0 and size 3, while "%4"
        // is refused.
        if (i + 2 >= path.size()) return std::nullopt;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(path.data() + i + 1, path.data() + i + 3, value, 16);
        // Both characters must be consumed, so "%4g" fails even though from_chars parses the 4.
        if (ec != std::errc() || end != path.data() + i + 3 || value == 0) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

WebAssetSchemeHandler::Result WebAssetSchemeHandler::error(std::string message) {
    Result r;
    r.errorMessage = std::move(message);
    return r;
}

WebAssetSchemeHandler::Result WebAssetSchemeHandler::serve(std::optional<std::string_view> requestPath) const {
    if (!requestPath) return error("No URL");
    std::optional<std::string> decoded = percentDecoded(*requestPath);
    // With a malformed escape the raw path is kept, but only to word the error message.
    std::string path = decoded ? *decoded : std::string(*requestPath);

    // Matched before any file lookup, so an asset of the same name in the directory is not
    // reached. Without a provider or a value, the page gets an empty JSON array.
    if (decoded && path == "/app-inventory.json") {
        std::optional<std::string> inventory = inventoryJSONProvider_ ? inventoryJSONProvider_() : std::nullopt;
        return respond("application/json; charset=utf-8", inventory.value_or("[]"));
    }

    std::string relative = path.starts_with('/') ? path.substr(1) : path;
    // Both "" and "/" end up here and get the start page.
    if (relative.empty()) relative = "popup.html";
    Result notFound = error("Not found: " + relative);
    if (!decoded) return notFound;

    // Inside the directory by whole components, after standardising.
    std::vector<std::string> base = standardComponents(assetsDirectory_.string());
    std::vector<std::string> file = standardComponents(assetsDirectory_.string() + "/" + relative);
    // With assets in "/opt/w", the path "/../w2/x" standardises to opt, w2, x and fails at the
    // second component, where a plain string prefix would match. The size test comes first: it
    // refuses the directory itself and keeps std::equal within file.
    if (file.size() <= base.size() || !std::equal(base.begin(), base.end(), file.begin())) return notFound;

    FileDescriptor dir(::open(assetsDirectory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return notFound;
    FileDescriptor fd(openBeneath(dir.get(), joined(file, base.size())));
    if (fd.get() < 0) return notFound;
    std::optional<std::string> body = readRegular(fd.get(), maxFileBytes);
    if (!body) return notFound;
    return respond(mimeType(fs::path(file.back()).extension().string()), std::move(*body));
}

// Accepts the extension with or without its dot, so ".JS" and "js" give the same type. An unlisted
// or empty extension falls back to the generic binary type.
std::string WebAssetSchemeHandler::mimeType(std::string_view extension) {
    if (extension.starts_with('.')) extension.remove_prefix(1);
    static const std::pair<const char*, const char*> table[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"md", "text/plain; charset=utf-8"},
        {"markdown", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
    };
    std::string lower = lowerASCII(extension);
    for (const auto& [ext, type] : table) {
        if (lower == ext) return type;
    }
    return "application/octet-stream";
}

namespace {

void startRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* handler = static_cast<std::shared_ptr<WebAssetSchemeHandler>*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string_view> requestPath;
    // A missing or empty URI counts as no URL and fails, whereas a URI without a path becomes ""
    // and gets the start page.
    if (uri && *uri) requestPath = path ? std::string_view(path) : std::string_view();
    WebAssetSchemeHandler::Result result = (*handler)->serve(requestPath);
    if (!result.ok()) {
        GErrorPtr error(g_error_new_literal(g_quark_from_static_string(WebAssetSchemeHandler::errorDomain),
                                            WebAssetSchemeHandler::errorCode, result.errorMessage.c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The headers name the body's length, so they are taken before the body moves.
    const std::vector<std::pair<std::string, std::string>> fields = result.response->headers();
    // The string moves to the heap so that the GBytes can use its buffer without a copy; the free
    // function deletes it when the last reference goes, which may be after this function returns.
    auto* body = new std::string(std::move(result.response->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, result.response->contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : fields) {
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response, the stream and the bytes each hold their own reference to what they need, so
    // only the local ones are dropped here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void WebAssetSchemeHandler::registerOn(WebKitWebContext* context, std::shared_ptr<WebAssetSchemeHandler> handler) {
    // C callbacks carry a plain pointer, so a heap-allocated shared_ptr holds the handler. WebKit
    // runs the destroy function below when it drops the registration, which releases that share.
    auto* held = new std::shared_ptr<WebAssetSchemeHandler>(std::move(handler));
    webkit_web_context_register_uri_scheme(
        context, scheme, startRequest, held,
        [](gpointer p) { delete static_cast<std::shared_ptr<WebAssetSchemeHandler>*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

}  // namespace hushwall
