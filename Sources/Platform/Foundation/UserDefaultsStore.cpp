#include "Platform/Foundation/UserDefaultsStore.hpp"

#include <cerrno>
#include <system_error>

#include "Platform/Foundation/FileIO.hpp"

namespace hushwall {

namespace {

bool keptAsIs(unsigned char c, bool leading) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    if (c == '-' || c == '_') return true;
    return c == '.' && !leading;
}

constexpr size_t kMaxFileName = 255;

}  // namespace

UserDefaultsStore::UserDefaultsStore(std::filesystem::path directory, size_t maxValueBytes)
    : directory_(std::move(directory)), maxValueBytes_(maxValueBytes) {}

std::optional<std::filesystem::path> UserDefaultsStore::standardDirectory(const ProcessEnvironment& env) {
    auto config = xdg::configHome(env);
    if (!config) return std::nullopt;
    return *config / "hushwallSuite" / "defaults";
}

std::optional<std::string> UserDefaultsStore::fileNameForKey(std::string_view key) {
    if (key.empty()) return std::nullopt;
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    name.reserve(key.size());
    for (size_t i = 0; i < key.size(); ++i) {
        auto c = static_cast<unsigned char>(key[i]);
        if (keptAsIs(c, i == 0)) {
            name.push_back(static_cast<char>(c));
        } else {
            name.push_back('%');
            name.push_back(hex[c >> 4]);
            name.push_back(hex[c & 0x0F]);
        }
        if (name.size() > kMaxFileName) return std::nullopt;
    }
    return name;
}

std::optional<std::string> UserDefaultsStore::data(std::string_view key) const {
    auto name = fileNameForKey(key);
    if (!name || directory_.empty()) return std::nullopt;
    auto result = fileio::readRegularFile(directory_ / *name, {.maxBytes = maxValueBytes_, .followSymlinks = false});
    if (!result.ok()) return std::nullopt;
    return std::move(result.bytes);
}

bool UserDefaultsStore::setData(std::string_view key, std::string_view bytes) {
    auto name = fileNameForKey(key);
    if (!name || directory_.empty() || bytes.size() > maxValueBytes_) return false;
    if (!fileio::ensureDirectory(directory_, 0700)) return false;
    return fileio::writeFileAtomically(directory_ / *name, bytes, 0600).ok;
}

bool UserDefaultsStore::removeObject(std::string_view key) {
    auto name = fileNameForKey(key);
    if (!name || directory_.empty()) return false;
    std::error_code ec;
    std::filesystem::remove(directory_ / *name, ec);
    return !ec;
}

}  // namespace hushwall
