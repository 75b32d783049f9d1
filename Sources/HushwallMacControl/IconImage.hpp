#pragma once
// An application icon: a decoded image (a GdkPixbuf, owned).
//
// Icon files come from user-writable directories, so they are read with
// fileio::readRegularFile (non-blocking open, regular files only, size cap),
// only as PNG, SVG or XPM (the formats icon themes use), and refused when
// their pixel size is beyond kMaxIconEdge.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace hushwall {

class IconImage {
public:
    // Largest icon file read, in bytes.
    static constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;
    // Largest width or height decoded or drawn, in pixels.
    static constexpr int kMaxIconEdge = 4096;

    IconImage() = default;
    // Takes over one reference.
    explicit IconImage(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
    IconImage(const IconImage& other);
    IconImage& operator=(const IconImage& other);
    IconImage(IconImage&& other) noexcept : pixbuf_(other.pixbuf_) { other.pixbuf_ = nullptr; }
    IconImage& operator=(IconImage&& other) noexcept;
    ~IconImage();

    explicit operator bool() const { return pixbuf_ != nullptr; }
    GdkPixbuf* pixbuf() const { return pixbuf_; }
    int width() const;
    int height() const;

    // Reads and decodes an icon file. `scalableEdge` is the edge at which an
    // SVG is rendered. Absent when the file is not a regular file, too large,
    // of another format or does not decode.
    static std::optional<IconImage> load(const std::filesystem::path& path, int scalableEdge);
    // Decodes bytes of the given format ("png", "svg", "xpm").
    static std::optional<IconImage> decode(std::string_view bytes, std::string_view format, int scalableEdge);

    // The icon drawn into a square of `edge` pixels (scaled to fill it,
    // whatever its own aspect) and encoded as PNG. `edge` is rounded to whole
    // pixels; absent when that is outside 1...kMaxIconEdge or encoding fails.
    std::optional<std::string> pngBytes(double edge) const;
    // "data:image/png;base64," followed by the Base64 of pngBytes(edge).
    std::optional<std::string> pngDataURL(double edge) const;

private:
    GdkPixbuf* pixbuf_ = nullptr;
};

}  // namespace hushwall
