/*
 * Turns desktop entries and running processes into sorted application records, and the installed
 * ones into JSON with icons. The JSON path loads the index once, builds the records from it, then
 * looks each record up in that same index for its icon file and the reason it is never blocked.
 * Icon files become data URLs through a process-wide cache behind a mutex, which checks the file's
 * status on each request. InventoryChanges sits on top: it notes a fingerprint at construction and
 * runs the JSON path again only when its watch fires and the fingerprint differs.
 */
#include "HushwallMacControl/MacApplicationInventory.hpp"

#include <glib.h>
#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <sys/stat.h>

#include "HushwallMacControl/GuardPolicy.hpp"
#include "HushwallMacControl/IconThemeLookup.hpp"
#include "Platform/Desktop/BrowserEntries.hpp"
#include "Platform/Desktop/DirectoryWatch.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

constexpr size_t kMaxDesktopFileBytes = 1024 * 1024;

// The desktop file's name without ".desktop".
std::string fileStem(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    // The suffix is 8 characters long, so a file called just ".desktop" keeps its name instead of
    // becoming empty; "foo.desktop" gives "foo".
    if (name.size() > 8 && name.ends_with(".desktop")) name.resize(name.size() - 8);
    return name;
}

// The icon edge in whole pixels for a requested size; 0 when none can be drawn.
int iconEdge(double pixelSize) {
    // NaN would pass the range test below, since its comparisons are false, and converting it to
    // int is undefined. For finite sizes, 0.4 rounds to 0 and is refused, while 0.5 rounds to 1
    // and is accepted.
    if (!std::isfinite(pixelSize)) return 0;
    double rounded = std::round(pixelSize);
    if (rounded < 1 || rounded > IconImage::kMaxIconEdge) return 0;
    return static_cast<int>(rounded);
}

}  // namespace

// ---- InstalledApplication ----

BlockTarget InstalledApplication::asBlockTarget() const {
    BlockTarget target;
    target.id = bundleIdentifier;
    target.kind = BlockTarget::Kind::application;
    target.displayName = name;
    target.normalizedValue = bundleIdentifier;
    target.tags = {"mac", "application"};
    return target;
}

json::Json encode(const InstalledApplication& application) {
    return json::Json{
        {"bundleIdentifier", application.bundleIdentifier},
        {"name", application.name},
        {"path", application.path},
        {"isRunning", application.isRunning},
    };
}

InstalledApplication decodeInstalledApplication(const json::Json& value) {
    const json::Json& object = json::expectObject(value, "InstalledApplication");
    InstalledApplication application;
    application.bundleIdentifier = json::requireString(object, "bundleIdentifier");
    application.name = json::requireString(object, "name");
    application.path = json::requireString(object, "path");
    application.isRunning = json::requireBool(object, "isRunning");
    return application;
}

// ---- MacApplicationInventory ----

namespace {

// The parsed desktop file at a path (non-blocking, regular files only, size
// cap); null when it cannot be read.
GKeyFile* loadDesktopFile(const std::string& path) {
    if (path.empty()) return nullptr;
    auto read = fileio::readRegularFile(path, {.maxBytes = kMaxDesktopFileBytes, .followSymlinks = true});
    if (!read.ok()) return nullptr;
    GKeyFile* keyFile = g_key_file_new();
    // On a parse failure the key file is freed here, because the caller gets null and has nothing
    // to release. On success the caller owns the result and must call g_key_file_free.
    if (!g_key_file_load_from_data(keyFile, read.bytes.data(), read.bytes.size(), G_KEY_FILE_NONE, nullptr)) {
        g_key_file_free(keyFile);
        return nullptr;
    }
    return keyFile;
}

// A string of the desktop group, localized or not; empty when missing.
std::string desktopString(GKeyFile* keyFile, const char* key, bool localized) {
    // With no locale given, GLib uses the current one and falls back to the untranslated key.
    // Either call returns null for a missing key or group, which becomes an empty string; g_free
    // accepts that null.
    gchar* value = localized ? g_key_file_get_locale_string(keyFile, G_KEY_FILE_DESKTOP_GROUP, key, nullptr, nullptr)
                             : g_key_file_get_string(keyFile, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    std::string result = value ? value : "";
    g_free(value);
    return result;
}

}  // namespace

std::string MacApplicationInventory::displayName(const DesktopEntry& entry) {
    // GIO names an entry without Name "Unnamed" (translated): only then, or
    // for an empty name, is the file itself asked.
    const char* placeholder = g_dgettext("glib20", "Unnamed");
    // An application really named "Unnamed" also goes on to the file, and gets the same name back
    // from there.
    if (!entry.name.empty() && entry.name != placeholder) return entry.name;
    if (GKeyFile* keyFile = loadDesktopFile(entry.desktopFilePath)) {
        std::string name = desktopString(keyFile, G_KEY_FILE_DESKTOP_KEY_NAME, true);
        // A translation that is present but empty, such as "Name[de]=", gives an empty localized
        // string, so the plain Name is tried next.
        if (name.empty()) name = desktopString(keyFile, G_KEY_FILE_DESKTOP_KEY_NAME, false);
        g_key_file_free(keyFile);
        if (!name.empty()) return name;
    }
    return entry.id;
}

void MacApplicationInventory::sortByName(std::vector<InstalledApplication>& applications) {
    UErrorCode status = U_ZERO_ERROR;
    // The POSIX locale's collation orders capitals before small letters;
    // the root collation serves there.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    // createInstance reports failure through status. Both it and the pointer are tested before
    // use, and a failure leads to the plain lowercase comparison at the end.
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status) && collator) {
        // Secondary strength: letter case is ignored, accents are not.
        collator->setStrength(icu::Collator::SECONDARY);
        // Stability matters because names differing only in case compare equal: "Editor" and
        // "editor" stay in the order they arrived, while "Resume" and "Résumé" are told apart by
        // their accents.
        std::stable_sort(applications.begin(), applications.end(), [&](const auto& a, const auto& b) {
            // Each comparison starts with a fresh status, since ICU calls return at once when
            // handed one that already holds an error.
            UErrorCode s = U_ZERO_ERROR;
            return collator->compareUTF8(a.name, b.name, s) == UCOL_LESS;
        });
        return;
    }
    // Without a collator the order is by bytes of the lowercased names, so "zed" comes before
    // "édit".
    std::stable_sort(applications.begin(), applications.end(), [](const auto& a, const auto& b) {
        return text::lowercased(a.name) < text::lowercased(b.name);
    });
}

std::set<std::string> MacApplicationInventory::runningBundleIdentifiers(Workspace& workspace) {
    std::set<std::string> identifiers;
    for (const auto& app : workspace.runningApplications()) {
        // The other identifiers are added even when the application has no identifier of its own,
        // so its entries still count as running.
        if (app.bundleIdentifier) identifiers.insert(*app.bundleIdentifier);
        // The entries its programs are too (a copy of one, a wrapped program).
        identifiers.insert(app.alsoIdentifiers.begin(), app.alsoIdentifiers.end());
    }
    return identifiers;
}

std::vector<InstalledApplication> MacApplicationInventory::installedApplications(
    const DesktopEntryIndex& index, const std::set<std::string>& running) {
    std::vector<InstalledApplication> applications;
    applications.reserve(index.entries().size());
    for (const auto& entry : index.entries()) {
        // An id that is not UTF-8 text (a file name can be anything) could
        // never be named in the settings document, nor written as JSON.
        if (entry.id.empty() || !text::isValidUtf8(entry.id)) continue;
        // Only what a user can pick: not NoDisplay, not kept from this
        // desktop (the workspace still knows these entries).
        if (!entry.shouldShow) continue;
        InstalledApplication application;
        application.bundleIdentifier = entry.id;
        // The name is only shown, so malformed bytes can be repaired. The id has to match exactly,
        // which is why a malformed one drops the entry above instead.
        application.name = text::sanitizedUtf8(displayName(entry));
        application.path = entry.desktopFilePath.empty() ? std::string() : standardizedPath(entry.desktopFilePath);
        application.isRunning = running.contains(entry.id);
        applications.push_back(std::move(application));
    }
    sortByName(applications);
    return applications;
}

std::vector<InstalledApplication> MacApplicationInventory::installedApplications(const ProcessEnvironment& env,
                                                                                Workspace& workspace) {
    std::set<std::string> running = runningBundleIdentifiers(workspace);
    auto index = DesktopEntryIndex::load(env);
    if (!index) return {};
    return installedApplications(*index, running);
}

std::vector<InstalledApplication> MacApplicationInventory::installedApplications() {
    return installedApplications(ProcessEnvironment::current(), *Workspace::shared());
}

std::vector<InstalledApplication> MacApplicationInventory::runningApplications(Workspace& workspace) {
    std::vector<InstalledApplication> applications;
    std::set<std::string> seen;
    for (const auto& app : workspace.runningApplications()) {
        if (!app.isRegular || !app.bundleIdentifier || app.bundleIdentifier->empty()) continue;
        // insert() reports false for an identifier already seen, so further instances are skipped
        // and the first one supplies the name and path.
        if (!seen.insert(*app.bundleIdentifier).second) continue;
        InstalledApplication application;
        application.bundleIdentifier = *app.bundleIdentifier;
        // The name falls back from the localized name to the file stem to the identifier. Without
        // a localized name, a path ending in "/foo.desktop" gives "foo"; without a path as well,
        // the identifier is shown, so the name is never empty.
        if (app.localizedName && !app.localizedName->empty()) {
            application.name = *app.localizedName;
        } else if (app.bundlePath && !fileStem(*app.bundlePath).empty()) {
            application.name = fileStem(*app.bundlePath);
        } else {
            application.name = *app.bundleIdentifier;
        }
        application.path = app.bundlePath && !app.bundlePath->empty() ? standardizedPath(*app.bundlePath) : "";
        application.isRunning = true;
        applications.push_back(std::move(application));
    }
    sortByName(applications);
    return applications;
}

std::vector<InstalledApplication> MacApplicationInventory::runningApplications() {
    return runningApplications(*Workspace::shared());
}

std::optional<std::string> MacApplicationInventory::iconValue(const std::string& desktopFilePath) {
    GKeyFile* keyFile = loadDesktopFile(desktopFilePath);
    if (keyFile == nullptr) return std::nullopt;
    // Icon is read as a localized key because a desktop entry may name a different icon per
    // language.
    std::string icon = desktopString(keyFile, G_KEY_FILE_DESKTOP_KEY_ICON, true);
    g_key_file_free(keyFile);
    if (icon.empty()) return std::nullopt;
    return icon;
}

std::optional<IconImage> MacApplicationInventory::icon(const InstalledApplication& application, int edge,
                                                       const IconThemeLookup& lookup) {
    if (application.path.empty()) return std::nullopt;
    auto value = iconValue(application.path);
    if (!value) return std::nullopt;
    return lookup.icon(*value, edge);
}

std::optional<IconImage> MacApplicationInventory::icon(const InstalledApplication& application, int edge) {
    // Tested here as well as in the overload, so that an application without a path does not cause
    // the icon theme to be loaded.
    if (application.path.empty()) return std::nullopt;
    return icon(application, edge, IconThemeLookup::reusable());
}

// ---- MacAppInventoryJSON ----

namespace {

// Data URLs of icon files drawn at one edge, by file, size and modification
// time: an unchanged icon is not decoded and encoded again.
struct IconCacheKey {
    std::string path;
    int edge = 0;
    // Path and edge together identify an entry, so one file drawn at 32 and at 64 pixels takes two
    // places in the cache.
    bool operator<(const IconCacheKey& o) const { return std::tie(path, edge) < std::tie(o.path, o.edge); }
};
// The state of the file when its URL was made. All four values must match for reuse; the change
// time catches a file rewritten with its old modification time put back, which the other values
// could miss.
struct IconCacheValue {
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    uint64_t size = 0;
    uint64_t inode = 0;
    std::string dataURL;
};
constexpr size_t kMaxCachedIcons = 4096;
std::mutex iconCacheMutex;
// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit. Hold iconCacheMutex for every access.
std::map<IconCacheKey, IconCacheValue>& iconCache = *new std::map<IconCacheKey, IconCacheValue>();

}  // namespace

std::string MacAppInventoryJSON::cachedIconDataURL(const std::filesystem::path& file, int edge, double pixelSize) {
    struct stat st {};
    // stat follows symbolic links, so the values compared are those of the target. A missing file
    // or one that is not regular gives "" without touching the cache.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    // Seconds and nanoseconds are joined in one number: 5 s and 7 ns become 5000000007. Two writes
    // within the same second can thus be told apart where the file system records it.
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const int64_t ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    IconCacheKey key{file.string(), edge};
    {
        // The lock covers only the lookup, and the URL is copied out before it is released.
        // Decoding runs unlocked, so two threads may draw the same icon at once; the later one
        // simply overwrites the entry.
        std::lock_guard<std::mutex> lock(iconCacheMutex);
        auto it = iconCache.find(key);
        if (it != iconCache.end() && it->second.mtimeNs == mtime && it->second.ctimeNs == ctime &&
            it->second.size == static_cast<uint64_t>(st.st_size) && it->second.inode == st.st_ino) {
            return it->second.dataURL;
        }
    }
    std::string dataURL;
    // The file is read after its status was taken. If it changes in between, the new picture is
    // stored under the old status, and the next call sees the mismatch and draws again.
    if (auto image = IconImage::load(file, edge)) dataURL = pngDataURL(*image, pixelSize).value_or("");
    std::lock_guard<std::mutex> lock(iconCacheMutex);
    // The whole cache is dropped at 4096 entries instead of tracking which were used last; icons
    // still needed are drawn again on their next request.
    if (iconCache.size() >= kMaxCachedIcons) iconCache.clear();
    // An empty URL is stored too, so a file that cannot be drawn is not tried again until it
    // changes.
    iconCache[key] = IconCacheValue{mtime, ctime, static_cast<uint64_t>(st.st_size), st.st_ino, dataURL};
    return dataURL;
}

std::optional<std::string> MacAppInventoryJSON::pngDataURL(const IconImage& icon, double pixelSize) {
    return icon.pngDataURL(pixelSize);
}

namespace {

// The real path of the running program, when it can be read.
std::optional<std::string> runningExecutable() {
    std::error_code ec;
    // The error_code form reports failure without throwing. It fails, for instance, when the
    // program file was deleted while running, and then no entry is recognized by its executable.
    const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.string();
}

}  // namespace

std::string MacAppInventoryJSON::neverBlockedReason(const DesktopEntry& entry,
                                                    const std::set<std::string>& ownIdentifiers,
                                                    const std::optional<std::string>& ownExecutable) {
    // The order of the tests decides between reasons: an entry that is both this program and a
    // browser answers "self".
    if (ownIdentifiers.contains(entry.id)) return "self";
    // Both paths must be known, and an entry whose programHidesExecutable() is true is not judged
    // by its path at all.
    if (ownExecutable && entry.executablePath && !entry.programHidesExecutable() &&
        *entry.executablePath == *ownExecutable) {
        return "self";
    }
    const auto& browsers = BrowserEntries::identifiers();
    // Listed browsers are answered before the web app test, so one that also has a browserID is
    // still reported as "browser".
    if (std::find(browsers.begin(), browsers.end(), entry.id) != browsers.end()) return "browser";
    // A browser's web app: an id below a browser's, or an entry that runs a browser's program.
    if (BrowserEntries::isBrowserIdentifier(entry.id) || entry.browserID) return "webApp";
    return "";
}

std::string MacAppInventoryJSON::make(double iconPixelSize, const ProcessEnvironment& env, Workspace& workspace,
                                      const std::set<std::string>& ownIdentifiers) {
    try {
        std::set<std::string> running = MacApplicationInventory::runningBundleIdentifiers(workspace);
        // One index serves both the list and the entry lookups below, so it must stay alive for
        // the whole loop: the entry pointers come from it.
        auto index = DesktopEntryIndex::load(env);
        if (!index) return "[]";
        auto applications = MacApplicationInventory::installedApplications(*index, running);
        const int edge = iconEdge(iconPixelSize);
        const IconThemeLookup* lookup = nullptr;
        // The theme is fetched only when there is something to draw. For a size such as 0 or NaN
        // the edge is 0, lookup stays null and every icon is "".
        if (edge > 0 && !applications.empty()) lookup = &IconThemeLookup::reusable(env);
        const std::optional<std::string> ownExecutable = runningExecutable();

        json::OrderedJson array = json::OrderedJson::array();
        for (const auto& application : applications) {
            std::string iconText;
            const DesktopEntry* entry = index->entryWithID(application.bundleIdentifier);
            if (lookup && !application.path.empty()) {
                // The index has already read the entry's Icon value.
                if (entry && entry->iconName) {
                    if (auto file = lookup->iconFile(*entry->iconName, edge)) {
                        iconText = cachedIconDataURL(*file, edge, iconPixelSize);
                    }
                }
            }
            json::OrderedJson object{
                {"id", application.bundleIdentifier},
                {"name", application.name},
                {"icon", std::move(iconText)},
            };
            std::string never = entry ? neverBlockedReason(*entry, ownIdentifiers, ownExecutable) : std::string();
            // The key is left out when there is no reason, so a reader can test for its presence.
            if (!never.empty()) object["neverBlocked"] = std::move(never);
            array.push_back(std::move(object));
        }
        return json::encodeCompact(array);
    } catch (const std::exception&) {
        // A failure anywhere discards the whole list; a partial array is never returned.
        return "[]";
    }
}

std::string MacAppInventoryJSON::make(double iconPixelSize, const std::set<std::string>& ownIdentifiers) {
    return make(iconPixelSize, ProcessEnvironment::current(), *Workspace::shared(), ownIdentifiers);
}

// ---- InventoryChanges ----

InventoryChanges::InventoryChanges(double iconPixelSize, std::set<std::string> ownIdentifiers,
                                   const ProcessEnvironment& env, Workspace* workspace)
    : iconPixelSize_(iconPixelSize),
      ownIdentifiers_(std::move(ownIdentifiers)),
      env_(env),
      workspace_(workspace),
      directories_(DesktopEntryIndex::applicationDirectories(env)),
      watch_(std::make_unique<DirectoryWatch>(directories_, DesktopEntryIndex::kMaxDepth)) {
    // The watch already exists here, so its pending events are cleared before the fingerprint is
    // taken. In the reverse order, a change between the two steps would have its event thrown away
    // and be missing from the fingerprint, and would go unnoticed until the next event.
    watch_->changed();
    fingerprint_ = DesktopEntryIndex::fingerprint(directories_);
}

// Defined here because unique_ptr needs the complete DirectoryWatch type to delete it, and the
// header only declares that class.
InventoryChanges::~InventoryChanges() = default;

std::optional<std::string> InventoryChanges::changedJSON() {
    if (!watch_->changed()) return std::nullopt;
    const uint64_t now = DesktopEntryIndex::fingerprint(directories_);
    // Events alone are not enough: a change that leaves the fingerprint as it was produces no new
    // JSON.
    if (now == fingerprint_) return std::nullopt;
    // Noted before the JSON is made, so even a "[]" caused by a failure counts as delivered and is
    // not retried until the entries change again.
    fingerprint_ = now;
    // A null workspace means the shared one, which is asked for at each change instead of being
    // kept from construction.
    return MacAppInventoryJSON::make(iconPixelSize_, env_, workspace_ ? *workspace_ : *Workspace::shared(),
                                     ownIdentifiers_);
}

}  // namespace hushwall
