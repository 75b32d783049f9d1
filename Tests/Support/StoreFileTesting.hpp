#pragma once
// File helpers for tests of the shared store and what is built on it.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "HushwallCore/SharedAppGroupStore.hpp"

namespace hushwall::test {

// The whole file ("" when it cannot be opened).
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// System file access with selected failures: reads fail with readError and
// writes with writeError (at the step given) while those are set.
class FailingFileOperations : public SharedAppGroupStore::FileOperations {
public:
    explicit FailingFileOperations(std::string failingWriteStep) : failingWriteStep_(std::move(failingWriteStep)) {}

    int readError = 0;
    int writeError = 0;
    int reads = 0;

    fileio::ReadResult read(const std::filesystem::path& path) override {
        ++reads;
        if (readError) return fileio::ReadResult{fileio::ReadStatus::failed, {}, readError};
        return SharedAppGroupStore::systemFileOperations()->read(path);
    }
    fileio::WriteResult write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) override {
        if (writeError) return fileio::WriteResult{false, writeError, failingWriteStep_};
        return SharedAppGroupStore::systemFileOperations()->write(path, bytes, mode);
    }
    bool ensureDirectory(const std::filesystem::path& dir, mode_t mode, int* error) override {
        return SharedAppGroupStore::systemFileOperations()->ensureDirectory(dir, mode, error);
    }
    void remove(const std::filesystem::path& path) override { SharedAppGroupStore::systemFileOperations()->remove(path); }
    std::optional<std::string> stamp(const std::filesystem::path& path) override {
        return SharedAppGroupStore::systemFileOperations()->stamp(path);
    }

private:
    std::string failingWriteStep_;
};

}  // namespace hushwall::test
