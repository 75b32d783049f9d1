#pragma once
// A fresh temporary directory, removed with everything in it at scope end.
#include <filesystem>

namespace hushwall::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace hushwall::test
