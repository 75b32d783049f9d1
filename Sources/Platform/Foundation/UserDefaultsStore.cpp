/*
 * Maps each key to a file name that serves as path, watch entry and index of the kept values. A
 * read answers from memory while the watch reports no change for that name; otherwise it reads the
 * file and keeps the outcome. Writes and removals leave the kept value alone and invalidate the
 * name before touching the disk. Copies share map, watch and mutex through kept_, which is null
 * when the directory path is empty.
 */
#include "Platform/Foundation/UserDefaultsStore.hpp"

#include <cerrno>
#include <system_error>

#include "Platform/Foundation/FileIO.hpp"

namespace hushwall {

namespace {

// '%' is not kept, so the key "%41" becomes "%2541" and cannot share a file with "A"; ".a" becomes
// "%2Ea".
bool keptAsIs(unsigned char c, bool leading) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    if (c == '-' || c == '_') return true;
    return c == '.' && !leading;
}

constexpr size_t kMaxFileName = 255;

}  // namespace

UserDefaultsStore::UserDefaultsStore(std::filesystem::path directory, size_t maxValueBytes)
    : directory_(std::move(directory)),
      maxValueBytes_(maxValueBytes),
      kept_(directory_.empty() ? nullptr : std::make_shared<Kept>(directory_)) {}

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
        // The limit counts escaped characters: 85 '/' bytes give 255 and pass, 86 are refused.
        if (name.size() > kMaxFileName) return std::nullopt;
    }
    return name;
}

std::optional<std::string> UserDefaultsStore::data(std::string_view key) const {
    auto name = fileNameForKey(key);
    if (!name || !kept_) return std::nullopt;
    // Held across the file read, so reads through copies take turns and `known` stays valid.
    std::lock_guard lock(kept_->mutex);
    auto known = kept_->values.find(*name);
    if (!kept_->changes.changed(*name) && known != kept_->values.end()) return known->second;
    auto result = fileio::readRegularFile(directory_ / *name, {.maxBytes = maxValueBytes_, .followSymlinks = false});
    std::optional<std::string> value;
    if (result.ok()) value = std::move(result.bytes);
    // A failed read is kept as absent, so a missing file is not tried again until changed()
    // reports it.
    kept_->values.insert_or_assign(*name, value);
    return value;
}

bool UserDefaultsStore::setData(std::string_view key, std::string_view bytes) {
    auto name = fileNameForKey(key);
    if (!name || directory_.empty() || bytes.size() > maxValueBytes_) return false;
    if (!fileio::ensureDirectory(directory_, 0700)) return false;
    kept_->changes.invalidate(*name);
    return fileio::writeFileAtomically(directory_ / *name, bytes, 0600).ok;
}

bool UserDefaultsStore::removeObject(std::string_view key) {
    auto name = fileNameForKey(key);
    if (!name || directory_.empty()) return false;
    kept_->changes.invalidate(*name);
    std::error_code ec;
    // Removing a file that does not exist sets no error, so an absent value also returns true.
    std::filesystem::remove(directory_ / *name, ec);
    return !ec;
}

}  // namespace hushwall
