#pragma once
// The installed and the running applications, and the inventory the group
// editor page shows.
//
// An installed application is a desktop entry (Platform/Desktop's
// DesktopEntryIndex: the first directory that holds an id wins, Hidden
// entries mask it) that a user can pick: entries with NoDisplay=true or not
// shown in this desktop are left out (the workspace still uses them to
// identify processes). Its identifier is the entry id, its path the desktop
// file's standardized path. The entries are read afresh on every call; GTK's
// icon theme is kept (IconThemeLookup::reusable) and so is each icon's data
// URL, by icon file and its times; nothing is reported: what cannot be read
// is left out.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallMacControl/IconImage.hpp"
#include "Platform/Desktop/DesktopEntryIndex.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

class IconThemeLookup;

struct InstalledApplication {
    std::string bundleIdentifier;
    std::string name;
    std::string path;
    bool isRunning = false;

    const std::string& id() const { return bundleIdentifier; }

    // An application target: id and normalized value the identifier, the
    // name as display name, tags "mac" and "application".
    BlockTarget asBlockTarget() const;

    friend bool operator==(const InstalledApplication&, const InstalledApplication&) = default;
};

// All four keys are written and required on reading; throws json::DecodingError.
json::Json encode(const InstalledApplication& application);
InstalledApplication decodeInstalledApplication(const json::Json& value);

struct MacApplicationInventory {
    // One record per desktop entry, sorted by name (localized, ignoring
    // case; stable). `isRunning` says whether some running application,
    // of any kind, has the identifier.
    static std::vector<InstalledApplication> installedApplications();
    static std::vector<InstalledApplication> installedApplications(const ProcessEnvironment& env,
                                                                   Workspace& workspace);
    static std::vector<InstalledApplication> installedApplications(const DesktopEntryIndex& index,
                                                                   const std::set<std::string>& running);

    // The regular running applications, one per identifier (the first in
    // launch order wins), sorted like the installed ones.
    static std::vector<InstalledApplication> runningApplications();
    static std::vector<InstalledApplication> runningApplications(Workspace& workspace);

    // The icon of the desktop file at the application's path, at about
    // `edge` pixels; absent when the path is empty or there is no icon.
    // Main thread (GTK's icon theme).
    static std::optional<IconImage> icon(const InstalledApplication& application, int edge = 128);
    static std::optional<IconImage> icon(const InstalledApplication& application, int edge,
                                         const IconThemeLookup& lookup);

    // ---- steps ----
    // The identifiers of every running application that has one, and its
    // alsoIdentifiers.
    static std::set<std::string> runningBundleIdentifiers(Workspace& workspace);
    // An entry's display name: its localized Name, else its id.
    static std::string displayName(const DesktopEntry& entry);
    // Sorts by name, localized and ignoring case; stable.
    static void sortByName(std::vector<InstalledApplication>& applications);
    // The Icon value of a desktop file (read non-blocking, regular files
    // only, size-capped); absent when there is none.
    static std::optional<std::string> iconValue(const std::string& desktopFilePath);
};

struct MacAppInventoryJSON {
    // A compact JSON array, one object per installed application in the
    // order of installedApplications(), with "id", "name" and "icon" (a PNG
    // data URL of the icon drawn at iconPixelSize, or ""), and for an
    // application that is never blocked "neverBlocked": "self" (this
    // program: an entry of `ownIdentifiers`, or one whose program is the
    // running executable), "browser" (a browser of BrowserEntries) or
    // "webApp" (an entry that runs a browser's program, or a browser's web
    // app id). "[]" when there is nothing or the text cannot be made. Main
    // thread.
    static std::string make(double iconPixelSize, const std::set<std::string>& ownIdentifiers = {});
    static std::string make(double iconPixelSize, const ProcessEnvironment& env, Workspace& workspace,
                            const std::set<std::string>& ownIdentifiers = {});

    // Why the entry is never blocked ("self", "browser", "webApp"), or "".
    static std::string neverBlockedReason(const DesktopEntry& entry, const std::set<std::string>& ownIdentifiers,
                                          const std::optional<std::string>& ownExecutable);

    // "data:image/png;base64,..." of the icon drawn into a square of
    // pixelSize; absent when that fails.
    static std::optional<std::string> pngDataURL(const IconImage& icon, double pixelSize);
    // The data URL of the icon file drawn at `edge` (pixelSize rounded), kept
    // while the file's size, inode and times stay the same; "" when it
    // cannot be drawn.
    static std::string cachedIconDataURL(const std::filesystem::path& file, int edge, double pixelSize);
};

class DirectoryWatch;

// The inventory made again whenever desktop entries are installed, changed
// or removed: an inotify watch on the entry directories tells when to look,
// and the directories' fingerprint whether anything differs. Main thread.
class InventoryChanges {
public:
    // Takes note of the entries as they are now.
    InventoryChanges(double iconPixelSize, std::set<std::string> ownIdentifiers,
                     const ProcessEnvironment& env = ProcessEnvironment::current(), Workspace* workspace = nullptr);
    ~InventoryChanges();
    InventoryChanges(const InventoryChanges&) = delete;
    InventoryChanges& operator=(const InventoryChanges&) = delete;

    // The inventory JSON when the entries differ from the last ones noted
    // (and notes these); none when nothing changed.
    std::optional<std::string> changedJSON();

private:
    double iconPixelSize_;
    std::set<std::string> ownIdentifiers_;
    ProcessEnvironment env_;
    Workspace* workspace_;
    std::vector<std::filesystem::path> directories_;
    std::unique_ptr<DirectoryWatch> watch_;
    uint64_t fingerprint_ = 0;
};

}  // namespace hushwall
