#include "HushwallCore/SharedAppGroupStore.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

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
        // A document kept elsewhere through a link stays a link.
        return fileio::writeFileAtomically(path, bytes, mode, fileio::Links::writeTarget);
    }
    bool ensureDirectory(const std::filesystem::path& dir, mode_t mode, int* error) override {
        return fileio::ensureDirectory(dir, mode, error);
    }
    void remove(const std::filesystem::path& path) override { ::unlink(path.c_str()); }
    std::optional<std::string> stamp(const std::filesystem::path& path) override {
        struct stat s;
        if (::stat(path.c_str(), &s) != 0) return std::nullopt;
        return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino) + ":" + std::to_string(s.st_size) + ":" +
               std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec) + ":" +
               std::to_string(s.st_ctim.tv_sec) + "." + std::to_string(s.st_ctim.tv_nsec);
    }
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

json::Json SharedAppGroupStore::encodeDate(Instant instant) { return formatIso8601(instant); }

Instant SharedAppGroupStore::decodeDate(const json::Json& value, std::string_view what) {
    return decodeInstant(value, InstantCoding::iso8601, what);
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

std::optional<std::string> SharedAppGroupStore::stamp(const std::string& fileName) {
    if (!baseDirectory_.is_absolute()) return std::nullopt;
    return files_->stamp(url(fileName));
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
    // A failure is said once while it lasts, and its end once.
    std::lock_guard lock(failuresMutex_);
    if (!w.ok) {
        std::string what = w.detail.empty() ? errorText(w.error) : w.detail;
        if (!w.step.empty()) what = w.step + ": " + what;
        auto [it, fresh] = failures_.try_emplace(fileName, what);
        if (fresh || it->second != what) {
            it->second = what;
            Log::line(std::string(kPrefix) + "writeData FAILED for " + path.string() + ": " + what);
        }
    } else if (failures_.erase(fileName) > 0) {
        Log::line(std::string(kPrefix) + "writeData works again for " + path.string());
    }
    return w.ok;
}

std::optional<std::string> SharedAppGroupStore::writeFailure(const std::string& fileName) const {
    std::lock_guard lock(failuresMutex_);
    auto it = failures_.find(fileName);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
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

namespace {

template <class T, class Decode>
std::optional<T> decodeQuietly(const std::optional<json::Json>& value, Decode decode) {
    if (!value) return std::nullopt;
    try {
        return decode(*value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <class Encode>
std::optional<json::Json> encodeQuietly(Encode encode) {
    try {
        return encode();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::map<std::string, std::vector<BlockTarget>> decodeGroupTargets(const json::Json& value) {
    std::map<std::string, std::vector<BlockTarget>> out;
    const auto& object = json::asObject(value, "group targets");
    for (auto it = object.begin(); it != object.end(); ++it) out[text::nfc(it.key())] = decodeBlockTargets(it.value());
    return out;
}

json::Json encodeGroupTargets(const std::map<std::string, std::vector<BlockTarget>>& targets) {
    json::Json out = json::Json::object();
    for (const auto& [groupID, list] : targets) out[groupID] = encode(list);
    return out;
}

}  // namespace

std::optional<EnforcementPlan> SharedAppGroupStore::loadEnforcementPlan() {
    return decodeQuietly<EnforcementPlan>(readJSON(planFileName), decodeEnforcementPlan);
}

void SharedAppGroupStore::saveEnforcementPlan(const EnforcementPlan& plan) {
    if (auto v = encodeQuietly([&] { return encode(plan); })) writeJSON(*v, planFileName);
}

std::vector<SnoozeRequest> SharedAppGroupStore::loadSnoozeRequests() {
    auto list = decodeQuietly<std::vector<SnoozeRequest>>(readJSON(snoozeRequestsFileName), [](const json::Json& v) {
        std::vector<SnoozeRequest> out;
        for (const auto& e : json::asArray(v, "snooze requests")) out.push_back(SnoozeRequest::fromJson(e));
        return out;
    });
    return list.value_or(std::vector<SnoozeRequest>{});
}

void SharedAppGroupStore::appendSnoozeRequest(const SnoozeRequest& request) {
    auto list = loadSnoozeRequests();
    list.push_back(request);
    json::Json out = json::Json::array();
    for (const auto& r : list) out.push_back(r.toJson());
    writeJSON(out, snoozeRequestsFileName);
}

void SharedAppGroupStore::clearSnoozeRequests() { removeFile(snoozeRequestsFileName); }

UsageSnapshot SharedAppGroupStore::loadUsageSnapshot() {
    auto snapshot = decodeQuietly<UsageSnapshot>(readJSON(usageSnapshotFileName),
                                                 [](const json::Json& v) { return decodeUsageSnapshot(v); });
    return snapshot.value_or(UsageSnapshot{});
}

void SharedAppGroupStore::saveUsageSnapshot(const UsageSnapshot& snapshot) {
    if (auto v = encodeQuietly([&] { return encode(snapshot); })) writeJSON(*v, usageSnapshotFileName);
}

std::map<std::string, std::vector<BlockTarget>> SharedAppGroupStore::loadGroupTargets() {
    std::optional<json::Json> value;
    if (auto bytes = readData(groupTargetsFileName, /*silent=*/true)) value = json::parse(*bytes);
    auto targets = decodeQuietly<std::map<std::string, std::vector<BlockTarget>>>(value, decodeGroupTargets);
    return targets.value_or(std::map<std::string, std::vector<BlockTarget>>{});
}

void SharedAppGroupStore::saveGroupTargets(const std::map<std::string, std::vector<BlockTarget>>& targets) {
    if (auto v = encodeQuietly([&] { return encodeGroupTargets(targets); })) writeJSON(*v, groupTargetsFileName);
}

void SharedAppGroupStore::setTargets(const std::vector<BlockTarget>& targets, const std::string& groupID) {
    auto all = loadGroupTargets();
    all[text::nfc(groupID)] = targets;
    saveGroupTargets(all);
}

}  // namespace hushwall
