#pragma once
// The native side's access to the page's settings document "web-store.json"
// in the shared directory: seeding, whole saves from the page, the loose
// reads of groups, usage counters, snoozes and the connection-server flag,
// and the merge of usage counters. Never throws.
//
// The document is read from the file when it may have changed since the
// last read (a watch of the shared directory tells; with a test's substitute
// files, on every call); its parsed tree and the import of its groups are
// kept while the file's bytes stay the same, so a document written again
// unchanged costs a read and a byte comparison instead of a parse and an
// import. The import is also kept when the bytes change but the
// groups do not (a usage merge), so ids made up by the import stay the same
// until the groups change. The cache is guarded by a mutex: one store may be
// used from several threads. No diagnostic line quotes the document (it
// carries the parental password hash and salt).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "HushwallCore/ChromeExtensionImport.hpp"
#include "HushwallCore/SharedAppGroupStore.hpp"
#include "HushwallCore/UsageState.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/DirectoryChanges.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

class TolvaneWebStore {
public:
    struct UsageTimers {
        // Keys as the page wrote them: compare them with a group id as
        // Unicode text (findByUnicodeText).
        std::map<std::string, double> timersMs;   // group id -> milliseconds used
        std::map<std::string, double> resetAtMs;  // group id -> epoch ms of the last reset

        friend bool operator==(const UsageTimers&, const UsageTimers&) = default;
    };

    // The result of importedGroups(): like an optional import result, but
    // shared with the store's cache instead of copied (the groups of an
    // unchanged document cost no copy). Converts to a std::optional copy.
    class ImportedGroups {
    public:
        ImportedGroups() = default;
        explicit ImportedGroups(std::shared_ptr<const ChromeExtensionImportResult> result) : result_(std::move(result)) {}

        bool has_value() const { return result_ != nullptr; }
        explicit operator bool() const { return has_value(); }
        const ChromeExtensionImportResult& operator*() const { return *result_; }
        const ChromeExtensionImportResult* operator->() const { return result_.get(); }
        // Throws std::bad_optional_access when there is none.
        const ChromeExtensionImportResult& value() const;
        operator std::optional<ChromeExtensionImportResult>() const;

        friend bool operator==(const ImportedGroups& a, const ImportedGroups& b) {
            if (!a || !b) return !a && !b;
            return a.result_ == b.result_ || *a == *b;
        }

    private:
        std::shared_ptr<const ChromeExtensionImportResult> result_;
    };

    // What seedIfNeeded() writes: {"blockedGroups":[]}.
    static constexpr const char* defaultDocument = "{\"blockedGroups\":[]}";

    explicit TolvaneWebStore(std::shared_ptr<SharedAppGroupStore> shared, const Clock& clock = SystemClock::shared());
    TolvaneWebStore(const TolvaneWebStore&) = delete;
    TolvaneWebStore& operator=(const TolvaneWebStore&) = delete;

    SharedAppGroupStore& shared() const { return *shared_; }
    std::filesystem::path fileURL() const;

    // Writes the default document and its plan when there is no document.
    // A document that exists but cannot be read is left alone.
    void seedIfNeeded();

    // Writes the page's value as the whole document (one line, sorted keys),
    // then rebuilds the plan from those bytes. A value that is not an object
    // or array, or holds a non-finite number, is neither written nor planned.
    // The page's usage counters are as it last received them: a stored
    // counter of the same group and reset instant that is larger (charged
    // by the loop since) is kept instead.
    void save(const json::Json& rawStore);

    // The document's text; none when unreadable or not valid UTF-8.
    std::optional<std::string> loadRawJSON();

    // The document's counters, with those this store could not write yet.
    UsageTimers loadUsageTimers();
    // The same for a display that may be a moment behind: the file is read
    // again only when its stamp changed since the last read.
    UsageTimers loadUsageTimersToShow();
    // Merges the given entries into "usageTimersMs" and "usageResetAtMs";
    // an empty map leaves its key as it was, every other key is written back.
    // A given id replaces the entries whose key is the same Unicode text,
    // keeping the page's spelling of that key; a new id is added as given.
    // What a failed write could not save (a full disk, a refused link) is
    // kept in memory: the counters read meanwhile include it, and the next
    // write that succeeds adds it (a call with nothing new tries again).
    // It is dropped when the document is gone.
    void writeUsage(const std::map<std::string, double>& timersMs, const std::map<std::string, double>& resetAtMs);

    // Why the document cannot be saved (its last write failed); none while
    // saving works.
    std::optional<std::string> savingProblem() const;

    // The page's snoozes by group id. A snooze of a group in the document
    // never lasts longer than the group's "snoozeMinutes" from its start
    // ("startsAtMs"), or, when it starts at once, from its grant: the
    // earlier of its "grantedAtMs" and the moment this store first read it
    // as it stands; the end of a longer one is brought forward.
    std::map<std::string, SnoozeState> loadSnoozes();
    // "globalSettings" -> "connection" -> "serverEnabled": true or 1.
    bool loadConnectionServerEnabled();

    // The document's groups (in document order) and import warnings; none
    // when the document is missing or does not import. While the groups stay
    // the same, every call returns the same import (made-up ids included).
    ImportedGroups importedGroups();

    // Rebuilds "enforcement-plan.json" from the stored document; with no
    // document, an empty plan.
    void rebuildEnforcementPlan();

    // While a scope lives, the document is read once: later reads in it see
    // those bytes, or what this store wrote since (the enforcement tick and
    // its parts read it several times over).
    class ReadScope {
    public:
        explicit ReadScope(TolvaneWebStore& store);
        ~ReadScope();
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;

    private:
        TolvaneWebStore& store_;
    };

    // The loose readers of the document.
    // Object entries whose value is a number (true/false as 1/0), keys as
    // the document spells them.
    static std::map<std::string, double> doubleMap(const json::Json* value);
    // A number above 0 as epoch milliseconds; anything else none.
    static std::optional<Instant> msToDate(const json::Json* value);

private:
    // The page's document with the stored counters that are larger than the
    // page's for the same reset instant; none when there are none.
    static std::optional<json::Json> keepingLaterUsage(const json::Json& stored, const json::Json& page);
    // The parsed document for these bytes (null when they are not JSON),
    // from the cache when the bytes are those of the last parse.
    std::shared_ptr<const json::Json> parsed(const std::string& bytes);
    // With cacheMutex_ held: makes the cache hold these bytes and their tree.
    void cacheLocked(const std::string& bytes);
    // With cacheMutex_ held: the import of the cached tree, made at most once
    // per change of its groups; null with the failure text when it fails.
    std::shared_ptr<const ChromeExtensionImportResult> importLocked(std::string& failure);
    // Reads and parses the document; null when unreadable or not JSON.
    std::shared_ptr<const json::Json> readDocument();
    // Import, group targets, plan build and save; nothing when the import fails.
    void rebuildPlan(const std::string& bytes);
    // The document's bytes: read, or those of the open read scope unless
    // `fresh` (a read-modify-write).
    std::optional<std::string> readBytes(bool fresh = false);
    // Writes the document; the open read scope sees the new bytes.
    bool writeBytes(const std::string& bytes);
    // For readers that only show what it holds: the bytes last read while
    // the file's stamp is still the one taken before that read.
    std::optional<std::string> readBytesUnlessUnchanged();
    // The bytes last read, while the watch says the file is as it was then;
    // with scopeMutex_ held.
    const std::optional<std::string>* bytesUnchangedSinceRead();

    std::shared_ptr<SharedAppGroupStore> shared_;
    const Clock& clock_;

    std::mutex scopeMutex_;
    int scopeDepth_ = 0;
    bool scopeRead_ = false;
    std::optional<std::string> scopeBytes_;
    // The file's stamp taken before the last read, and what that read gave.
    std::optional<std::string> seenStamp_;
    std::optional<std::string> seenBytes_;
    // The watch of the shared directory (none with a test's substitute files),
    // and whether seenBytes_ holds the last read since the watch said so.
    std::unique_ptr<DirectoryChanges> changes_;
    bool seen_ = false;

    // When the document is a symbolic link, a watch of its target's folder
    // too (the shared directory's watch sees nothing of the target), and
    // the target's name there; with scopeMutex_ held.
    void followLinkLocked();
    std::unique_ptr<DirectoryChanges> targetChanges_;
    std::filesystem::path targetPath_;

    // The last document seen: its bytes, its tree, and (filled by the first
    // usage merge) the canonical text of each top-level member, so that a
    // merge re-encodes only the two usage maps.
    std::mutex cacheMutex_;
    bool cacheValid_ = false;
    std::string cachedBytes_;
    std::shared_ptr<json::Json> cachedTree_;
    bool cachedTooDeep_ = false;  // no tree: nested deeper than json::kMaxDocumentDepth
    std::optional<std::map<std::string, std::string>> cachedMemberTexts_;
    // The import of cachedTree_'s groups, once made.
    bool importValid_ = false;
    std::shared_ptr<const ChromeExtensionImportResult> cachedImport_;
    std::string cachedImportFailure_;
    // Counters given to writeUsage whose write failed; with cacheMutex_ held.
    UsageTimers unwritten_;
    // The counters with the unwritten ones over them.
    UsageTimers withUnwritten(UsageTimers timers);

    // When each snooze of the document (by its key, its start and end as
    // they were) was first read by this store.
    struct SnoozeSighting {
        std::optional<Instant> startsAt;
        std::optional<Instant> until;
        Instant at;
    };
    std::mutex snoozeMutex_;
    std::map<std::string, SnoozeSighting> snoozeSightings_;
};

}  // namespace hushwall
