#pragma once
// Tells which files of one directory may have changed since each was last
// asked about, through inotify on the directory: a look costs one read of
// the watch, and a file is read again only when something was written,
// moved, made or removed under its name. Without inotify, while the
// directory does not exist, and after the watch lost events or the
// directory itself, every name may have changed (the watch is made again on
// the next look). Safe to use from several threads.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace hushwall {

class DirectoryChanges {
public:
    explicit DirectoryChanges(std::filesystem::path directory);
    ~DirectoryChanges();
    DirectoryChanges(const DirectoryChanges&) = delete;
    DirectoryChanges& operator=(const DirectoryChanges&) = delete;

    // True the first time a name is asked about, and when the file of that
    // name may have changed since the last time.
    bool changed(const std::string& name);
    // What the caller itself is about to change: asked about next, the name
    // says it changed (so a reader holding the old contents reads again).
    void invalidate(const std::string& name);

private:
    // Takes in what the watch has queued; with mutex_ held.
    void drain();

    std::filesystem::path directory_;
    std::mutex mutex_;
    int fd_ = -1;
    int watch_ = -1;
    // Names asked about and unchanged since.
    std::set<std::string> unchanged_;
};

}  // namespace hushwall
