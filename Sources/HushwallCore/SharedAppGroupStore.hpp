#pragma once
// The JSON file store of the shared directory.
//
// Every file access of one store is synchronous and serialised by the
// store's own lock (standing for the serial queue
// "hushwallSuite.SharedAppGroupStore"). Reads accept regular files only and
// never block on a FIFO; writes replace the whole file atomically (files 0600,
// the directory 0700). Nothing here throws: failures give empty results and,
// for reads, directory creation and writes, one "[SharedAppGroupStore] ..."
// line. Lines name paths and error descriptions, never file contents.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/EnforcementPlan.hpp"
#include "HushwallCore/SnoozeRequest.hpp"
#include "HushwallCore/UsageState.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

class SharedAppGroupStore {
public:
    static constexpr const char* queueLabel = "hushwallSuite.SharedAppGroupStore";

    static constexpr const char* webStoreFileName = "web-store.json";
    static constexpr const char* planFileName = "enforcement-plan.json";
    static constexpr const char* snoozeRequestsFileName = "snooze-requests.json";
    static constexpr const char* usageSnapshotFileName = "usage-snapshot.json";
    static constexpr const char* groupTargetsFileName = "group-targets.json";

    static constexpr mode_t fileMode = 0600;
    static constexpr mode_t directoryMode = 0700;

    // The file system as the store sees it; tests substitute failures.
    class FileOperations {
    public:
        virtual ~FileOperations() = default;
        virtual fileio::ReadResult read(const std::filesystem::path& path) = 0;
        // Whole and atomic: temporary file in the same directory, fsync, rename.
        virtual fileio::WriteResult write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) = 0;
        // Creates the directory and missing parents; true when it is one afterwards.
        virtual bool ensureDirectory(const std::filesystem::path& dir, mode_t mode, int* error) = 0;
        virtual void remove(const std::filesystem::path& path) = 0;
        // What tells one version of a file from another without reading
        // it (device, inode, size, change times); none when not known.
        virtual std::optional<std::string> stamp(const std::filesystem::path&) { return std::nullopt; }
    };
    static std::shared_ptr<FileOperations> systemFileOperations();

    // Instants in the typed files: "YYYY-MM-DDTHH:MM:SSZ" exactly; a fraction
    // of a second or another form fails decoding (json::DecodingError).
    static json::Json encodeDate(Instant instant);
    static Instant decodeDate(const json::Json& value, std::string_view what);

    explicit SharedAppGroupStore(std::filesystem::path baseDirectory,
                                 std::shared_ptr<FileOperations> files = systemFileOperations());
    SharedAppGroupStore(const SharedAppGroupStore&) = delete;
    SharedAppGroupStore& operator=(const SharedAppGroupStore&) = delete;

    const std::filesystem::path& baseDirectory() const { return baseDirectory_; }
    // Whether its files are the system's own (not a test's substitute).
    bool usesSystemFiles() const { return files_ == systemFileOperations(); }
    std::filesystem::path url(const std::string& fileName) const;

    // The file's stamp as FileOperations gives it.
    std::optional<std::string> stamp(const std::string& fileName);

    // The whole file, or none on any failure (logged unless silent).
    std::optional<std::string> readData(const std::string& fileName, bool silent = false);
    // The same read, telling why it failed (notFound: there is no file).
    fileio::ReadResult read(const std::string& fileName, bool silent = false);

    // Ensures the directory, then replaces the file whole. True on success.
    // A failure is logged once while the file's writes keep failing the
    // same way, and once more when a write succeeds again.
    bool writeData(std::string_view bytes, const std::string& fileName);
    // Why the last write of the file failed; none once one succeeded.
    std::optional<std::string> writeFailure(const std::string& fileName) const;

    // Deletes the file; every failure is ignored silently.
    void removeFile(const std::string& fileName);

    // readData (not silent) and parse; none when unreadable or not JSON.
    std::optional<json::Json> readJSON(const std::string& fileName);
    // Canonical encoding (one line, sorted keys), then writeData. A value
    // that does not encode (non-finite number) writes and prints nothing.
    void writeJSON(const json::Json& value, const std::string& fileName);

    // ---- typed files (decoding and encoding failures are silent) ----

    std::optional<EnforcementPlan> loadEnforcementPlan();
    void saveEnforcementPlan(const EnforcementPlan& plan);

    // Empty when the file is missing or does not decode.
    std::vector<SnoozeRequest> loadSnoozeRequests();
    // Load, append at the end, write the whole list (two separate steps).
    void appendSnoozeRequest(const SnoozeRequest& request);
    void clearSnoozeRequests();

    // Four empty maps when the file is missing or does not decode.
    UsageSnapshot loadUsageSnapshot();
    void saveUsageSnapshot(const UsageSnapshot& snapshot);

    // Group id (NFC) -> extra targets. The read is silent: a missing file
    // prints nothing. Empty when missing or undecodable.
    std::map<std::string, std::vector<BlockTarget>> loadGroupTargets();
    void saveGroupTargets(const std::map<std::string, std::vector<BlockTarget>>& targets);
    // Load, set the group's entry (an empty list stays as an empty list), write.
    void setTargets(const std::vector<BlockTarget>& targets, const std::string& groupID);

private:
    std::filesystem::path baseDirectory_;
    std::shared_ptr<FileOperations> files_;
    std::mutex queue_;
    // Files whose last write failed, with what was said.
    mutable std::mutex failuresMutex_;
    std::map<std::string, std::string> failures_;
};

}  // namespace hushwall
