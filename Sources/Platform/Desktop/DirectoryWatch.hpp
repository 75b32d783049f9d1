#pragma once
// Tells whether anything may have changed in a set of directory trees since
// the last look, through inotify: a look costs one read of the watch. A
// directory that does not exist is watched through the nearest one above it
// that does. Without inotify (or when its watches run out) every look says
// "changed"; so does a look a while after the last one that did (a symlinked
// file changes where no watch sees it).
#include <chrono>
#include <filesystem>
#include <vector>

namespace hushwall {

class DirectoryWatch {
public:
    // Watches the roots and their subdirectories down to `maxDepth` levels.
    DirectoryWatch(std::vector<std::filesystem::path> roots, int maxDepth,
                   std::chrono::seconds recheck = std::chrono::seconds(30));
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // True on the first look, and when something may have changed since the
    // last look that said so.
    bool changed();

private:
    void watchTrees();
    void watchTree(const std::filesystem::path& dir, int depth);

    std::vector<std::filesystem::path> roots_;
    int maxDepth_;
    std::chrono::seconds recheck_;
    int fd_ = -1;
    bool watching_ = false;
    std::chrono::steady_clock::time_point lastChange_;
};

}  // namespace hushwall
