/*
 * Writes small image files into a temporary directory, loads them back through IconImage or
 * IconThemeLookup, and checks the size, the colour or the refusal. Data URLs are checked by a
 * round trip: decodeDataURL turns the text back into an image and pixelAt reads single pixels from
 * it. The theme test builds a miniature icon tree and points a fixed environment at it, so the
 * result doesn't depend on the icons installed on the host. The SVG test runs only where
 * gdk-pixbuf has a loader for that format.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "HushwallMacControl/IconImage.hpp"
#include "HushwallMacControl/IconThemeLookup.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

// Writes a PNG of one colour (0xRRGGBBAA).
void writePng(const fs::path& path, int width, int height, guint32 rgba) {
    fs::create_directories(path.parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, rgba);
    // A fatal assertion needs a void function and leaves only this helper, so the calling test
    // carries on after a failure here.
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(path) << text;
}

// Decodes a PNG data URL back into an image.
IconImage decodeDataURL(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
    // search the whole URL.
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
    gsize length = 0;
    guchar* bytes = g_base64_decode(url.substr(prefix.size()).c_str(), &length);
    // The length is passed along because PNG data contains zero bytes. Callers read the pixels
    // after the buffer is freed, so the image must not refer to it.
    auto image = IconImage::decode(std::string_view(reinterpret_cast<char*>(bytes), length), "png", 0);
    g_free(bytes);
    EXPECT_TRUE(image.has_value());
    return image ? std::move(*image) : IconImage();
}

guint32 pixelAt(const IconImage& image, int x, int y) {
    // Rows may be padded, so the step from row to row is the rowstride and not width times
    // channels.
    const guchar* p = gdk_pixbuf_read_pixels(image.pixbuf()) + y * gdk_pixbuf_get_rowstride(image.pixbuf()) +
                      x * gdk_pixbuf_get_n_channels(image.pixbuf());
    // Without an alpha channel a pixel has three bytes and p[3] would belong to the next one, so
    // such an image counts as opaque.
    guint32 alpha = gdk_pixbuf_get_has_alpha(image.pixbuf()) ? p[3] : 0xFF;
    // Each byte is widened before the shift, since 0xFF << 24 doesn't fit a signed int. The bytes
    // FF 00 00 FF give 0xFF0000FF, the order writePng takes.
    return (guint32(p[0]) << 24) | (guint32(p[1]) << 16) | (guint32(p[2]) << 8) | alpha;
}

}  // namespace

TEST(InventoryIcon, DataURLIsSquarePngFilledWithTheIcon) {
    test::TempDir dir;
    // A wide icon is stretched to fill the square, not letterboxed.
    writePng(dir.path() / "wide.png", 20, 10, 0xFF0000FF);
    auto icon = IconImage::load(dir.path() / "wide.png", 36);
    ASSERT_TRUE(icon);
    auto url = icon->pngDataURL(36);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->find('\n'), std::string::npos);
    IconImage decoded = decodeDataURL(*url);
    EXPECT_EQ(decoded.width(), 36);
    EXPECT_EQ(decoded.height(), 36);
    // Letterboxed, 20x10 would become 36x18 and leave the top and bottom 9 rows empty, so the four
    // corners tell the two layouts apart.
    for (auto [x, y] : {std::pair{0, 0}, {35, 0}, {0, 35}, {35, 35}, {18, 18}}) {
        EXPECT_EQ(pixelAt(decoded, x, y), 0xFF0000FFu) << x << "," << y;
    }
}

TEST(InventoryIcon, EdgeIsRoundedAndBounded) {
    test::TempDir dir;
    writePng(dir.path() / "i.png", 8, 8, 0x00FF00FF);
    auto icon = IconImage::load(dir.path() / "i.png", 8);
    ASSERT_TRUE(icon);
    EXPECT_EQ(decodeDataURL(*icon->pngDataURL(36.4)).width(), 36);
    EXPECT_EQ(decodeDataURL(*icon->pngDataURL(1)).width(), 1);
    // 0.4 rounds to 0, which is no valid edge. NaN compares false with everything, so a check that
    // only rejects values below or above a limit would let it through.
    for (double edge : {0.0, 0.4, -36.0, 5000.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(icon->pngDataURL(edge)) << edge;
    }
    EXPECT_FALSE(IconImage().pngDataURL(36));
}

TEST(InventoryIcon, UntrustedFilesAreRefused) {
    test::TempDir dir;
    const fs::path fifo = dir.path() / "fifo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it blocking would hang
    fs::create_directories(dir.path() / "dir.png");
    writeText(dir.path() / "corrupt.png", "\x89PNG\r\n\x1a\nnot really");
    writePng(dir.path() / "real.png", 4, 4, 0xFFFFFFFF);
    // The same bytes load as real.png, so the refusal of this copy depends on its extension.
    fs::copy_file(dir.path() / "real.png", dir.path() / "real.bmp");
    // This file and the next fix the limit as inclusive: kMaxIconEdge loads, one pixel more
    // doesn't.
    writePng(dir.path() / "huge-width.png", IconImage::kMaxIconEdge + 1, 1, 0xFFFFFFFF);
    writePng(dir.path() / "widest.png", IconImage::kMaxIconEdge, 1, 0xFFFFFFFF);
    {
        // Over the byte cap; sparse, so cheap to make.
        std::ofstream big(dir.path() / "big.png");
        big << "\x89PNG\r\n\x1a\n";
    }
    fs::resize_file(dir.path() / "big.png", IconImage::kMaxFileBytes + 1);
    // The link itself is not a FIFO, so a file type check has to look at the target.
    fs::create_symlink(fifo, dir.path() / "link-to-fifo.png");

    for (const char* name :
         {"fifo.png", "link-to-fifo.png", "dir.png", "corrupt.png", "real.bmp", "huge-width.png", "big.png", "none.png"}) {
        EXPECT_FALSE(IconImage::load(dir.path() / name, 36)) << name;
    }
    // These two must load, or a loader that refused everything would pass the loop above.
    EXPECT_TRUE(IconImage::load(dir.path() / "real.png", 36));
    EXPECT_TRUE(IconImage::load(dir.path() / "widest.png", 36));
}

TEST(InventoryIcon, ThemeLookupFollowsTheDataDirectories) {
    test::TempDir dir;
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    // The theme format finds icons through the subdirectories listed in Directories, so 48x48/apps
    // has to appear there and have its own section.
    writeText(second / "icons/hicolor/index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
              "[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n");
    writePng(second / "icons/hicolor/48x48/apps/fixture-app.png", 48, 48, 0x0000FFFF);
    writePng(second / "pixmaps/loose-app.png", 16, 16, 0x00FF00FF);
    writePng(dir.path() / "abs/named.png", 10, 10, 0xFF0000FF);
    fs::create_directories(first);

    // The first directory exists but is empty, so a lookup must go on to the second. The relative
    // entry between them has to be dropped.
    const std::string dataDirs = first.string() + ":relative/ignored:" + second.string();
    const std::string home = (dir.path() / "home").string();
    // The lambda holds dataDirs and home by reference, so both must outlive env. Other variables
    // read as unset.
    auto env = ProcessEnvironment::fixed(
        [&](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_DIRS") return dataDirs;
            if (name == "HOME") return home;
            return std::nullopt;
        },
        std::nullopt, 0);
    EXPECT_EQ(IconThemeLookup::dataDirectories(env), (std::vector<fs::path>{first, second}));

    IconThemeLookup lookup(env);
    struct Case {
        std::string value;
        int width;  // 0: no icon
    };
    const Case cases[] = {
        {"fixture-app", 48},
        {"fixture-app.png", 48},   // extension written out
        {"loose-app", 16},         // unthemed icon in pixmaps
        {(dir.path() / "abs/named.png").string(), 10},
        {"missing-app", 0},
        {"abs/named.png", 0},      // relative path
        {"", 0},
    };
    for (const auto& c : cases) {
        // The expected widths are those of the files, 48, 16 and 10, although 36 is asked for: a
        // raster icon is not resized to the asked edge here.
        auto image = lookup.icon(c.value, 36);
        EXPECT_EQ(image ? image->width() : 0, c.width) << c.value;
    }

    // Here every variable is set but empty, which must give the same default directories as an
    // unset one.
    auto noDirs = ProcessEnvironment::fixed([](const std::string&) { return std::optional<std::string>(""); },
                                            std::nullopt, 0);
    EXPECT_EQ(IconThemeLookup::dataDirectories(noDirs),
              (std::vector<fs::path>{"/usr/local/share/", "/usr/share/"}));
}

// Whether gdk-pixbuf has a loader named "svg", asked of its format list: a
// loader closed before any data leaks the SVG loader's context.
bool svgLoaderInstalled() {
    GSList* formats = gdk_pixbuf_get_formats();
    bool found = false;
    for (GSList* f = formats; f; f = f->next) {
        gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
        found = found || g_strcmp0(name, "svg") == 0;
        g_free(name);
    }
    // Only the list belongs to the caller, not the formats in it, so the links alone are freed.
    // The names are copies and are freed one by one above.
    g_slist_free(formats);
    return found;
}

TEST(InventoryIcon, ScalableIconIsDrawnAtTheAskedSize) {
    if (!svgLoaderInstalled()) GTEST_SKIP() << "no SVG loader installed";
    test::TempDir dir;
    // Declares a size far beyond the pixel cap; drawn at 36 it is small.
    writeText(dir.path() / "big.svg",
              R"(<svg xmlns="http://www.w3.org/2000/svg" width="10000" height="10000" viewBox="0 0 10 10">)"
              R"(<rect width="10" height="10" fill="#ff0000"/></svg>)");
    auto icon = IconImage::load(dir.path() / "big.svg", 36);
    ASSERT_TRUE(icon);
    // A vector icon takes the asked edge, unlike the PNG files in the theme test, which keep their
    // own size.
    EXPECT_EQ(icon->width(), 36);
    EXPECT_EQ(icon->height(), 36);
}
