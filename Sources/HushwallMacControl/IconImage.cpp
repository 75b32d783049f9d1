/*
 * Turns icon files into pixbufs and pixbufs into square PNGs. load() picks the format from the
 * extension, reads the file under a size cap and passes the bytes to decode(), which drives a
 * GdkPixbufLoader. pngBytes() draws onto a canvas of its own and pngDataURL() wraps that result as
 * text. Copies of an IconImage share one pixbuf by reference count, so the shared pixels must not
 * be modified in place.
 */
#include "HushwallMacControl/IconImage.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

#include "Platform/Desktop/GLibPtr.hpp"
#include "Platform/Foundation/FileIO.hpp"

namespace hushwall {

namespace {

// The loader type for an icon file's extension; empty for other files.
std::string_view formatForPath(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // non-ASCII bytes can give. "Icon.PNG" ends up as ".png".
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".png") return "png";
    if (ext == ".svg" || ext == ".svgz") return "svg";
    if (ext == ".xpm") return "xpm";
    return {};
}

struct LoaderState {
    bool tooLarge = false;
};

// Runs inside the loader's write or close call, once the dimensions are known. A signal handler
// can't return a failure here, so it leaves the verdict in LoaderState for decode() to check.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* state = static_cast<LoaderState*>(data);
    if (width > IconImage::kMaxIconEdge || height > IconImage::kMaxIconEdge) {
        // A zero size makes the loader stop before it allocates the image.
        state->tooLarge = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

}  // namespace

IconImage::IconImage(const IconImage& other) : pixbuf_(other.pixbuf_) {
    if (pixbuf_ != nullptr) g_object_ref(pixbuf_);
}

IconImage& IconImage::operator=(const IconImage& other) {
    if (this != &other) {
        // The copy takes its reference first. After the swap it holds the old pixbuf and releases
        // it on leaving this block.
        IconImage copy(other);
        std::swap(pixbuf_, copy.pixbuf_);
    }
    return *this;
}

IconImage& IconImage::operator=(IconImage&& other) noexcept {
    // Without this test a self-move would drop the reference and then clear the pointer, losing
    // the image.
    if (this != &other) {
        if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
        pixbuf_ = other.pixbuf_;
        other.pixbuf_ = nullptr;
    }
    return *this;
}

IconImage::~IconImage() {
    if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
}

int IconImage::width() const { return pixbuf_ ? gdk_pixbuf_get_width(pixbuf_) : 0; }
int IconImage::height() const { return pixbuf_ ? gdk_pixbuf_get_height(pixbuf_) : 0; }

std::optional<IconImage> IconImage::load(const std::filesystem::path& path, int scalableEdge) {
    std::string_view format = formatForPath(path);
    if (format.empty()) return std::nullopt;
    auto read = fileio::readRegularFile(path, {.maxBytes = kMaxFileBytes, .followSymlinks = true});
    if (!read.ok()) return std::nullopt;
    return decode(read.bytes, format, scalableEdge);
}

std::optional<IconImage> IconImage::decode(std::string_view bytes, std::string_view format, int scalableEdge) {
    if (bytes.empty()) return std::nullopt;
    GErrorPtr error;
    // Naming the type ties the loader to that one decoder, so the content can't select another.
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(std::string(format).c_str(), error.out()));
    if (!loader) return std::nullopt;
    LoaderState state;
    if (format == "svg") {
        // Drawn at the asked size, whatever size the file declares.
        gdk_pixbuf_loader_set_size(loader.get(), std::clamp(scalableEdge, 1, kMaxIconEdge),
                                   std::clamp(scalableEdge, 1, kMaxIconEdge));
    } else {
        g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &state);
    }
    // Only one of the two calls may fill error: close gets a null pointer when the write failed,
    // because a GError that is already set must not be set again.
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                      error.out());
    // Closing is required even after a failed write.
    ok = gdk_pixbuf_loader_close(loader.get(), ok ? error.out() : nullptr) && ok;
    std::optional<IconImage> result;
    if (ok && !state.tooLarge) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
            // The loader owns the pixbuf it returns. The extra reference is the one IconImage
            // takes over, and it keeps the image alive after the loader is gone.
            result = IconImage(GDK_PIXBUF(g_object_ref(pixbuf)));
        }
    }
    return result;
}

std::optional<std::string> IconImage::pngBytes(double edge) const {
    if (pixbuf_ == nullptr || !std::isfinite(edge)) return std::nullopt;
    double rounded = std::round(edge);
    // Checked after rounding and before the cast to int: 0.5 becomes 1 and passes, 0.4 becomes 0
    // and is refused, 4096.4 becomes 4096 and passes.
    if (rounded < 1 || rounded > kMaxIconEdge) return std::nullopt;
    int size = static_cast<int>(rounded);
    // A fresh transparent square with the icon copied over it, scaled to fill.
    GObjectPtr<GdkPixbuf> canvas(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
    if (!canvas) return std::nullopt;
    // gdk_pixbuf_new doesn't clear its memory, so without this fill leftover bytes could show up
    // as pixels.
    gdk_pixbuf_fill(canvas.get(), 0x00000000);
    int sourceWidth = gdk_pixbuf_get_width(pixbuf_);
    int sourceHeight = gdk_pixbuf_get_height(pixbuf_);
    if (sourceWidth > 0 && sourceHeight > 0) {
        // Each axis has its own factor: a 64x32 icon at size 128 is scaled by 2 across and 4 down,
        // so it is stretched to fill the square.
        gdk_pixbuf_scale(pixbuf_, canvas.get(), 0, 0, size, size, 0, 0, static_cast<double>(size) / sourceWidth,
                         static_cast<double>(size) / sourceHeight, GDK_INTERP_HYPER);
    }
    GCharPtr buffer;
    gsize length = 0;
    GErrorPtr error;
    bool saved = gdk_pixbuf_save_to_buffer(canvas.get(), buffer.out(), &length, "png", error.out(), nullptr);
    if (!saved || !buffer) return std::nullopt;
    // The length is passed explicitly because PNG data contains zero bytes, which would cut a C
    // string short.
    return std::string(buffer.get(), length);
}

std::optional<std::string> IconImage::pngDataURL(double edge) const {
    auto png = pngBytes(edge);
    if (!png) return std::nullopt;
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(png->data()), png->size());
    std::string url = "data:image/png;base64,";
    url += base64;
    g_free(base64);
    return url;
}

}  // namespace hushwall
