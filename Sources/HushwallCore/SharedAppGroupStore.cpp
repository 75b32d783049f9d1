#include "HushwallCore/SharedAppGroupStore.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Foundation/Log.hpp"

namespace hushwall {
namespace {

constexpr const char* kPrefix = "[SharedAppGroupStore] ";

std::string errorText(int error) {
    if (error == 0) return "unknown error";
    // The untranslated description: GTK may switch LC_MESSAGES later.
    const char* d = strerrordesc_np(error);
    return d ? std::string(d) : "error " + std::to_string(error);
}

std::string describe(const fileio::ReadResult& r) {
    switch (r.status) {
        case fileio::ReadStatus::ok: return "no error";
        case fileio::ReadStatus::notFound: return errorText(ENOENT);
        case fileio::ReadStatus::notRegularFile: return "not a regular file";
        case fileio::ReadStatus::tooLarge: return "file too large";
        case fileio::ReadStatus::failed: return errorText(r.error);
    }
    return "read failed";
}

class SystemFileOperations final : public SharedAppGroupStore::FileOperations {
public:
    fileio::ReadResult read(const std::filesystem::path& path) override { return fileio::readRegularFile(path); }
    fileio::WriteResult write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) override {
        return fileio::writeFileAtomically(path, bytes, mode);
    }
    bool ensureDirectory(const std::filesystem::path& dir, mode_t mode, int* error) override {
        return fileio::ensureDirectory(dir, mode, error);
    }
    void remove(const std::filesystem::path& path) override { ::unlink(path.c_str()); }
};

}  // namespace

std::shared_ptr<SharedAppGroupStore::FileOperations> SharedAppGroupStore::systemFileOperations() {
    static const std::shared_ptr<FileOperations> ops = std::make_shared<SystemFileOperations>();
    return ops;
}

SharedAppGroupStore::SharedAppGroupStore(std::filesystem::path baseDirectory, std::shared_ptr<FileOperations> files)
    : baseDirectory_(std::move(baseDirectory)), files_(files ? std::move(files) : systemFileOperations()) {
    Log::line(std::string(kPrefix) + "init baseDirectory: " + baseDirectory_.string());
}

std::filesystem::path SharedAppGroupStore::url(const std::string& fileName) const { return baseDirectory_ / fileName; }

fileio::ReadResult SharedAppGroupStore::read(const std::string& fileName, bool silent) {
    const auto path = url(fileName);
    fileio::ReadResult r;
    if (!baseDirectory_.is_absolute()) {
        // No usable shared directory: never fall back to a relative path.
        r.status = fileio::ReadStatus::failed;
        r.error = ENOENT;
    } else {
        std::lock_guard lock(queue_);
        r = files_->read(path);
    }
    if (!r.ok() && !silent) {
        Log::line(std::string(kPrefix) + "readData FAILED for " + path.string() + ": " + describe(r));
    }
    return r;
}

std::optional<std::string> SharedAppGroupStore::readData(const std::string& fileName, bool silent) {
    auto r = read(fileName, silent);
    if (!r.ok()) return std::nullopt;
    return std::move(r.bytes);
}

bool SharedAppGroupStore::writeData(std::string_view bytes, const std::string& fileName) {
    const auto path = url(fileName);
    fileio::WriteResult w;
    bool directoryFailed = false;
    int directoryError = 0;
    if (!baseDirectory_.is_absolute()) {
        directoryFailed = true;
        directoryError = ENOENT;
        w.error = ENOENT;
        w.step = "open";
    } else {
        std::lock_guard lock(queue_);
        directoryFailed = !files_->ensureDirectory(baseDirectory_, directoryMode, &directoryError);
        w = files_->write(path, bytes, fileMode);
    }
    if (directoryFailed) {
        Log::line(std::string(kPrefix) + "ensureDirectory FAILED for " + baseDirectory_.string() + ": " +
                  errorText(directoryError));
    }
    if (!w.ok) {
        std::string what = errorText(w.error);
        if (!w.step.empty()) what = w.step + ": " + what;
        Log::line(std::string(kPrefix) + "writeData FAILED for " + path.string() + ": " + what);
    }
    return w.ok;
}

void SharedAppGroupStore::removeFile(const std::string& fileName) {
    if (!baseDirectory_.is_absolute()) return;
    std::lock_guard lock(queue_);
    files_->remove(url(fileName));
}

std::optional<json::Json> SharedAppGroupStore::readJSON(const std::string& fileName) {
    auto bytes = readData(fileName);
    if (!bytes) return std::nullopt;
    return json::parse(*bytes);
}

void SharedAppGroupStore::writeJSON(const json::Json& value, const std::string& fileName) {
    std::string bytes;
    try {
        bytes = json::encodeCanonical(value);
    } catch (const std::exception&) {
        return;
    }
    writeData(bytes, fileName);
}

}  // namespace hushwall
