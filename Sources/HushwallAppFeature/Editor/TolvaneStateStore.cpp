/*
 * Loads and saves the editor's document as one file and turns the failures of each stage into a
 * TolvaneStateStoreError of a matching kind. Reading, writing, making the directory and renaming
 * go through the FileSystem object given at construction, while the existence checks in setAside()
 * ask the real file system directly. Without an absolute path, load() gives the sample state,
 * save() throws and setAside() reports nothing moved. A file that load() rejects stays where it is
 * until the caller moves it with setAside() or saves over it.
 */
#include "HushwallAppFeature/Editor/TolvaneStateStore.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

namespace {

// Zero stands for a failure that brought no errno with it. For a number glibc does not know,
// strerrordesc_np returns null and the text becomes "error " and the number.
std::string errorText(int error) {
    if (error == 0) return "unknown error";
    // The untranslated description: GTK may switch LC_MESSAGES later.
    const char* d = strerrordesc_np(error);
    return d ? std::string(d) : "error " + std::to_string(error);
}

class SystemFileSystem final : public TolvaneStateStore::FileSystem {
public:
    fileio::ReadResult read(const std::filesystem::path& path, size_t maxBytes) override {
        // A symbolic link at the path is followed to the file it names. A rename, by contrast,
        // moves the link itself.
        return fileio::readRegularFile(path, {.maxBytes = maxBytes, .followSymlinks = true});
    }
    fileio::WriteResult write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) override {
        return fileio::writeFileAtomically(path, bytes, mode);
    }
    bool ensureDirectory(const std::filesystem::path& dir, mode_t mode, int* error) override {
        return fileio::ensureDirectory(dir, mode, error);
    }
    int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // The kernel checks for `to` and renames in a single step, so a file that appears there at
        // the last moment is not replaced.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        // EINVAL and ENOSYS say that the flag or the call is not supported. Any other number is
        // the real answer and goes back to setAside(), which acts on EEXIST and ENOENT.
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the flag: check, then rename.
        if (fileio::statPath(to, false).exists) return EEXIST;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
};

// "YYYYMMDDTHHMMSSZ" from "YYYY-MM-DDTHH:MM:SSZ".
std::string compactTimestamp(Instant now) {
    std::string out;
    for (char c : formatIso8601(now)) {
        if (c != '-' && c != ':') out.push_back(c);
    }
    return out;
}

// nlohmann's pretty printer keeps whole doubles as "600.0"; the canonical
// encoder writes them as integers, so its output is printed again.
std::string prettyCanonical(const json::Json& value) {
    const std::string compact = json::encodeCanonical(value);
    auto reparsed = json::parse(compact);
    if (!reparsed) throw json::EncodingError("state does not encode as JSON");
    return reparsed->dump(2, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

TolvaneStateStoreError::TolvaneStateStoreError(Kind kind_, std::string description_)
    : kind(kind_), description(std::move(description_)) {}

std::shared_ptr<TolvaneStateStore::FileSystem> TolvaneStateStore::systemFileSystem() {
    // Holds no state, so one instance serves all stores that bring no file system of their own.
    static const std::shared_ptr<FileSystem> files = std::make_shared<SystemFileSystem>();
    return files;
}

// A null `files` also selects the real file system, so files_ is set from here on and the methods
// use it without a check.
TolvaneStateStore::TolvaneStateStore(std::filesystem::path fileURL_, std::shared_ptr<FileSystem> files)
    : fileURL(std::move(fileURL_)), files_(files ? std::move(files) : systemFileSystem()) {}

std::filesystem::path TolvaneStateStore::defaultFileURL(const ProcessEnvironment& env) {
    auto base = xdg::applicationSupportDirectory(env);
    if (!base) base = xdg::privateTemporaryDirectory(env);
    if (!base) return {};
    return *base / directoryName / fileName;
}

TolvaneAppState TolvaneStateStore::load() const {
    using Kind = TolvaneStateStoreError::Kind;
    // No usable location holds no file.
    if (fileURL.empty() || !fileURL.is_absolute()) return TolvaneAppState::sampleState();
    fileio::ReadResult r = files_->read(fileURL, maxFileBytes);
    const std::string path = fileURL.string();
    // Of the read results only notFound gives the sample state. The other failures throw, so that
    // a caller cannot mistake the samples for the user's document and later save them over a file
    // that merely could not be read.
    switch (r.status) {
        case fileio::ReadStatus::ok: break;
        case fileio::ReadStatus::notFound: return TolvaneAppState::sampleState();
        case fileio::ReadStatus::notRegularFile:
            throw TolvaneStateStoreError(Kind::notRegularFile, path + " is not a regular file");
        case fileio::ReadStatus::tooLarge:
            throw TolvaneStateStoreError(Kind::tooLarge,
                                         path + " is larger than " + std::to_string(maxFileBytes) + " bytes");
        case fileio::ReadStatus::failed:
            throw TolvaneStateStoreError(Kind::readFailed, "cannot read " + path + ": " + errorText(r.error));
    }
    auto document = json::parse(r.bytes);
    if (!document) throw TolvaneStateStoreError(Kind::decodingFailed, path + " is not valid JSON");
    // Only DecodingError is translated. An exception of another type leaves load() unchanged.
    try {
        return decodeTolvaneAppState(*document);
    } catch (const json::DecodingError& e) {
        throw TolvaneStateStoreError(Kind::decodingFailed, "cannot decode " + path + ": " + e.what());
    }
}

std::string TolvaneStateStore::encodeDocument(const TolvaneAppState& state) {
    try {
        return prettyCanonical(encode(state));
    } catch (const std::exception& e) {
        throw TolvaneStateStoreError(TolvaneStateStoreError::Kind::encodingFailed,
                                     std::string("cannot encode the state: ") + e.what());
    }
}

void TolvaneStateStore::save(const TolvaneAppState& state) const {
    using Kind = TolvaneStateStoreError::Kind;
    // Encoding comes first: if it throws, neither the directory nor the existing file has been
    // touched.
    const std::string bytes = encodeDocument(state);
    // A path such as "/data/dir/" is absolute but has no file name, so it is refused as well. No
    // system call has failed at this point, so ENOENT is passed just to supply the wording.
    if (fileURL.empty() || !fileURL.is_absolute() || !fileURL.has_filename()) {
        throw TolvaneStateStoreError(Kind::writeFailed, "no place for the state file: " + errorText(ENOENT));
    }
    const auto dir = fileURL.parent_path();
    // Stays 0 if ensureDirectory reports no errno, and the message then ends in "unknown error".
    int error = 0;
    if (!files_->ensureDirectory(dir, directoryMode, &error)) {
        throw TolvaneStateStoreError(Kind::directoryFailed,
                                     "cannot create directory " + dir.string() + ": " + errorText(error));
    }
    fileio::WriteResult w = files_->write(fileURL, bytes, fileMode);
    if (!w.ok) {
        std::string what = errorText(w.error);
        if (!w.step.empty()) what = w.step + ": " + what;
        throw TolvaneStateStoreError(Kind::writeFailed, "cannot write " + fileURL.string() + ": " + what);
    }
}

std::optional<std::filesystem::path> TolvaneStateStore::setAside(Instant now) const {
    if (fileURL.empty() || !fileURL.is_absolute() || !fileio::statPath(fileURL, false).exists) return std::nullopt;
    // For 2024-05-06T07:08:09Z, "state.json" becomes "state.json.unreadable-20240506T070809Z", and
    // the next attempt adds "-2".
    const std::string base = fileURL.filename().string() + setAsideInfix + compactTimestamp(now);
    int error = 0;
    // Tries the plain name and then "-2" to "-100". EEXIST alone leads to the next name, and if
    // all 100 are taken the loop ends with EEXIST still in `error` for the throw below.
    for (int n = 1; n <= 100; ++n) {
        auto aside = fileURL.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        error = files_->renameNoReplace(fileURL, aside);
        if (error == 0) return aside;
        // The file can vanish between the first check and the rename, which then counts as nothing
        // to move. ENOENT while the file is still there is a real failure and goes on to the
        // throw.
        if (error == ENOENT && !fileio::statPath(fileURL, false).exists) return std::nullopt;
        if (error != EEXIST) break;
    }
    throw TolvaneStateStoreError(TolvaneStateStoreError::Kind::setAsideFailed,
                                 "cannot move " + fileURL.string() + " aside: " + errorText(error));
}

}  // namespace hushwall
