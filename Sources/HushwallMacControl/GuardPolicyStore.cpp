/*
 * Keeps a guard policy on disk as JSON at the path held in url. Saving goes from policy to JSON
 * text, then directory, then an atomic file replacement, and a failure at any of these steps
 * leaves as a StoreError. Loading runs the other way and folds every reported failure into an
 * absent value, so its caller can't tell a missing file from a malformed one.
 */
#include "HushwallMacControl/GuardPolicyStore.hpp"

#include <cstring>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Log.hpp"

namespace hushwall {

namespace {

std::string errorDescription(int error) {
    const char* text = strerrordesc_np(error);  // not translated
    return text ? std::string(text) : "Unknown error " + std::to_string(error);
}

// The encoder's default escapes "/" as "\/". A slash can only stand inside
// a string in JSON text, so escaping every one is exact.
std::string escapeSlashes(const std::string& encoded) {
    std::string out;
    out.reserve(encoded.size() + 16);
    // Adds one backslash per slash, so a/b becomes a\/b and nothing else changes.
    for (char c : encoded) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

GuardPolicyStore::StoreError::StoreError(Kind kind_, std::string description_)
    : kind(kind_), description(std::move(description_)) {
    // Built once here because what() is noexcept and hands out a pointer that has to stay valid as
    // long as the exception does.
    message_ = kind == Kind::writeFailed ? "writeFailed(" + description + ")" : "encodingFailed";
}

const char* GuardPolicyStore::StoreError::what() const noexcept { return message_.c_str(); }

GuardPolicyStore::GuardPolicyStore(std::filesystem::path url_) : url(std::move(url_)) {}

GuardPolicyStore::GuardPolicyStore() : url(defaultURL()) {}

std::filesystem::path GuardPolicyStore::defaultURL(const ProcessEnvironment& env) {
    std::optional<std::filesystem::path> base;
    if (env.effectiveUserID() == 0) {
        base = std::filesystem::path(systemBaseDirectory);
    } else {
        base = xdg::applicationSupportDirectory(env);
        if (!base) base = xdg::privateTemporaryDirectory(env);
    }
    // An empty path is passed on as it is; save() refuses it, rather than writing relative to the
    // working directory.
    if (!base) return {};
    return *base / directoryName / fileName;
}

void GuardPolicyStore::save(const GuardPolicy& policy) const {
    std::string bytes;
    try {
        // Encoding comes before any disk access, so a policy that can't be encoded leaves the
        // existing file and directories untouched.
        bytes = escapeSlashes(json::encodeCanonical(policy.toJson()));
    } catch (const std::exception&) {
        throw StoreError(StoreError::Kind::encodingFailed);
    }
    if (url.empty() || !url.has_filename()) throw StoreError(StoreError::Kind::writeFailed, errorDescription(ENOENT));
    const std::filesystem::path dir = url.parent_path();
    int error = 0;
    // A bare file name has an empty parent, and then there is no directory to create.
    if (!dir.empty() && !fileio::ensureDirectory(dir, 0755, &error)) {
        // A failure that left no error number is reported as EIO, since 0 would describe success.
        throw StoreError(StoreError::Kind::writeFailed, errorDescription(error ? error : EIO));
    }
    fileio::WriteResult written = fileio::writeFileAtomically(url, bytes, 0644, fileio::Links::writeTarget);
    if (!written.ok) {
        // Said here: the loop drops the error, and a refused link stays refused.
        if (written.step == "link") Log::line("[GuardPolicyStore] save FAILED for " + url.string() + ": link: " + written.detail);
        throw StoreError(StoreError::Kind::writeFailed, !written.detail.empty() ? written.detail
                                                                                : errorDescription(written.error ? written.error : EIO));
    }
}

std::optional<GuardPolicy> GuardPolicyStore::load() const {
    fileio::ReadResult read = fileio::readRegularFile(url, {.maxBytes = 64 * 1024 * 1024});
    if (!read.ok()) return std::nullopt;
    auto parsed = json::parse(read.bytes);
    if (!parsed) return std::nullopt;
    // Valid JSON can still fail the strict reading, which throws; that too becomes an absent
    // policy.
    try {
        return GuardPolicy::fromJson(*parsed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace hushwall
