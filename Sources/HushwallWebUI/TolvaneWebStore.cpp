#include "HushwallWebUI/TolvaneWebStore.hpp"

#include <algorithm>
#include <cmath>

#include "HushwallCore/EnforcementPlan.hpp"
#include "HushwallCore/ModelCoding.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {
namespace {

using json::Json;

constexpr const char* kPrefix = "[TolvaneWebStore] ";
// Said instead of the parser's message, which quotes the document.
constexpr const char* kNotJson = "the document is not a JSON array or object";
constexpr const char* kTooDeep = "the document is nested too deeply";

// A value the serializer accepts: object or array at the top, only JSON
// kinds inside, finite numbers.
bool isSerializable(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
        case Json::value_t::array:
            for (const auto& e : v) {
                if (!isSerializable(e)) return false;
            }
            return true;
        case Json::value_t::number_float: return std::isfinite(v.get<double>());
        case Json::value_t::string:
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::null: return true;
        default: return false;  // binary, discarded
    }
}

bool allObjects(const Json& array) {
    for (const auto& e : array) {
        if (!e.is_object()) return false;
    }
    return true;
}

// What the import reads of a document: a bare array of group objects, the
// array under "blockedGroups", or nothing it accepts.
struct ImportSource {
    enum class Kind { notJson, bareArray, blockedGroups, unsupported } kind;
    const Json* groups = nullptr;
};

ImportSource importSource(const Json* document) {
    if (document == nullptr || !(document->is_array() || document->is_object())) {
        return {ImportSource::Kind::notJson};
    }
    if (document->is_array() && allObjects(*document)) return {ImportSource::Kind::bareArray, document};
    if (const Json* blocked = json::loose::array(json::loose::member(*document, "blockedGroups"));
        blocked && allObjects(*blocked)) {
        return {ImportSource::Kind::blockedGroups, blocked};
    }
    return {ImportSource::Kind::unsupported};
}

// Whether two documents import alike: the same shape and equal groups.
bool sameImportSource(const Json* a, const Json* b) {
    const ImportSource sa = importSource(a), sb = importSource(b);
    if (sa.kind != sb.kind) return false;
    if (sa.groups == nullptr || sb.groups == nullptr) return sa.groups == sb.groups;
    return *sa.groups == *sb.groups;
}

// The settings import over an already parsed document: the same shapes as
// ChromeExtensionImporter::importGroups, without a second parse.
std::optional<ChromeExtensionImportResult> importDocument(const Json* document, bool tooDeep, std::string& failure) {
    const ImportSource source = importSource(document);
    switch (source.kind) {
        case ImportSource::Kind::notJson: failure = tooDeep ? kTooDeep : kNotJson; return std::nullopt;
        case ImportSource::Kind::unsupported: failure = ImportError::unsupportedShape().what(); return std::nullopt;
        case ImportSource::Kind::bareArray:
        case ImportSource::Kind::blockedGroups: break;
    }
    const Json* groups = source.groups;
    ChromeExtensionImportResult result;
    try {
        result.groups.reserve(groups->size());
        for (const auto& object : *groups) {
            bool generated = false;
            result.groups.push_back(ChromeExtensionImporter::importGroup(object, result.warnings, &generated));
            if (generated) result.generatedGroupIDs.insert(result.groups.back().id);
        }
    } catch (const std::exception&) {
        // The store never throws.
        failure = "the groups could not be imported";
        return std::nullopt;
    }
    return result;
}

// Sets each given entry on every key that is the same Unicode text (the
// page's spelling of a key stays as it is), or adds it under its own text.
void mergeEntries(std::map<std::string, double>& current, const std::map<std::string, double>& given) {
    for (const auto& [key, value] : given) {
        bool found = false;
        if (auto exact = current.find(key); exact != current.end()) {
            exact->second = value;
            found = true;
        }
        for (auto& [existing, old] : current) {
            if (existing != key && text::equal(existing, key)) {
                old = value;
                found = true;
            }
        }
        if (!found) current[key] = value;
    }
}

Json numberObject(const std::map<std::string, double>& map) {
    Json out = Json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

TolvaneWebStore::UsageTimers usageTimersOf(const std::shared_ptr<const Json>& doc) {
    if (!doc || !doc->is_object()) return {};
    return TolvaneWebStore::UsageTimers{TolvaneWebStore::doubleMap(json::loose::member(*doc, "usageTimersMs")),
                                        TolvaneWebStore::doubleMap(json::loose::member(*doc, "usageResetAtMs"))};
}

}  // namespace

TolvaneWebStore::TolvaneWebStore(std::shared_ptr<SharedAppGroupStore> shared, const Clock& clock)
    : shared_(std::move(shared)), clock_(clock) {
    if (shared_->usesSystemFiles() && shared_->baseDirectory().is_absolute()) {
        changes_ = std::make_unique<DirectoryChanges>(shared_->baseDirectory());
    }
}

std::filesystem::path TolvaneWebStore::fileURL() const { return shared_->url(SharedAppGroupStore::webStoreFileName); }

// ---- the parsed-document cache ----

void TolvaneWebStore::cacheLocked(const std::string& bytes) {
    if (cacheValid_ && cachedBytes_ == bytes) return;
    std::shared_ptr<Json> tree;
    if (auto j = json::parse(bytes, json::kMaxDocumentDepth)) tree = std::make_shared<Json>(std::move(*j));
    cachedTooDeep_ = !tree && !json::nestingWithin(bytes, json::kMaxDocumentDepth);
    // Other bytes with the same groups keep the import, and so its made-up ids.
    if (importValid_ && !(cacheValid_ && tree && cachedTree_ && sameImportSource(cachedTree_.get(), tree.get()))) {
        importValid_ = false;
        cachedImport_.reset();
        cachedImportFailure_.clear();
    }
    cachedBytes_ = bytes;
    cachedTree_ = std::move(tree);
    cachedMemberTexts_.reset();
    cacheValid_ = true;
}

std::shared_ptr<const ChromeExtensionImportResult> TolvaneWebStore::importLocked(std::string& failure) {
    if (!importValid_) {
        std::string why;
        auto result = importDocument(cachedTree_.get(), cachedTooDeep_, why);
        cachedImport_ = result ? std::make_shared<const ChromeExtensionImportResult>(std::move(*result)) : nullptr;
        cachedImportFailure_ = std::move(why);
        importValid_ = true;
    }
    failure = cachedImportFailure_;
    return cachedImport_;
}

std::shared_ptr<const Json> TolvaneWebStore::parsed(const std::string& bytes) {
    std::lock_guard lock(cacheMutex_);
    cacheLocked(bytes);
    return cachedTree_;
}

TolvaneWebStore::ReadScope::ReadScope(TolvaneWebStore& store) : store_(store) {
    std::lock_guard lock(store_.scopeMutex_);
    ++store_.scopeDepth_;
}

TolvaneWebStore::ReadScope::~ReadScope() {
    std::lock_guard lock(store_.scopeMutex_);
    if (--store_.scopeDepth_ > 0) return;
    store_.scopeRead_ = false;
    store_.scopeBytes_.reset();
}

const std::optional<std::string>* TolvaneWebStore::bytesUnchangedSinceRead() {
    if (!changes_ || !seen_) return nullptr;
    // The watch tells a change once: what was seen stays stale until read.
    // Both watches are asked, so that neither keeps a change for later.
    bool changed = changes_->changed(SharedAppGroupStore::webStoreFileName);
    if (targetChanges_ && targetChanges_->changed(targetPath_.filename())) changed = true;
    if (changed) {
        seen_ = false;
        return nullptr;
    }
    return &seenBytes_;
}

void TolvaneWebStore::followLinkLocked() {
    if (!changes_) return;
    const std::filesystem::path path = fileURL();
    std::error_code ec;
    std::filesystem::path target;
    if (fileio::statPath(path, false).isSymlink) target = std::filesystem::weakly_canonical(path, ec);
    if (target.empty() || ec) {
        targetChanges_.reset();
        targetPath_.clear();
        return;
    }
    if (!targetChanges_ || target != targetPath_) {
        targetChanges_ = std::make_unique<DirectoryChanges>(target.parent_path());
        targetPath_ = target;
    }
    targetChanges_->changed(targetPath_.filename());
}

std::optional<std::string> TolvaneWebStore::readBytes(bool fresh) {
    std::lock_guard lock(scopeMutex_);
    if (scopeDepth_ > 0 && scopeRead_ && !fresh) return scopeBytes_;
    std::optional<std::string> bytes;
    if (const auto* unchanged = fresh ? nullptr : bytesUnchangedSinceRead()) {
        bytes = *unchanged;
    } else {
        // Taken first: a change after them shows in the next stamp and watch.
        if (changes_) changes_->changed(SharedAppGroupStore::webStoreFileName);
        followLinkLocked();
        seenStamp_ = shared_->stamp(SharedAppGroupStore::webStoreFileName);
        bytes = shared_->readData(SharedAppGroupStore::webStoreFileName);
        seenBytes_ = bytes;
        seen_ = true;
        if (!bytes) seenStamp_.reset();
    }
    if (scopeDepth_ > 0) {
        scopeRead_ = true;
        scopeBytes_ = bytes;
    }
    return bytes;
}

bool TolvaneWebStore::writeBytes(const std::string& bytes) {
    const bool written = shared_->writeData(bytes, SharedAppGroupStore::webStoreFileName);
    std::lock_guard lock(scopeMutex_);
    seenStamp_.reset();
    seen_ = false;
    // A failed write leaves the file as it was, perhaps not as last read.
    scopeRead_ = scopeDepth_ > 0 && written;
    if (scopeRead_) scopeBytes_ = bytes;
    return written;
}

std::optional<std::string> TolvaneWebStore::readBytesUnlessUnchanged() {
    {
        std::lock_guard lock(scopeMutex_);
        if (const auto* unchanged = bytesUnchangedSinceRead()) return *unchanged;
        if (!changes_ && seenStamp_ && shared_->stamp(SharedAppGroupStore::webStoreFileName) == seenStamp_) {
            return seenBytes_;
        }
    }
    return readBytes();
}

std::shared_ptr<const Json> TolvaneWebStore::readDocument() {
    auto bytes = readBytes();
    if (!bytes) return nullptr;
    return parsed(*bytes);
}

// ---- loose readers ----

std::map<std::string, double> TolvaneWebStore::doubleMap(const Json* value) {
    std::map<std::string, double> out;
    const Json* object = json::loose::object(value);
    if (object == nullptr) return out;
    for (auto it = object->begin(); it != object->end(); ++it) {
        if (auto n = json::loose::number(&it.value())) out[it.key()] = *n;
    }
    return out;
}

std::optional<Instant> TolvaneWebStore::msToDate(const Json* value) {
    auto n = json::loose::number(value);
    if (!n || !(*n > 0)) return std::nullopt;
    return Instant::fromEpochMilliseconds(*n);
}

// ---- operations ----

void TolvaneWebStore::rebuildPlan(const std::string& bytes) {
    std::shared_ptr<const ChromeExtensionImportResult> imported;
    {
        std::lock_guard lock(cacheMutex_);
        cacheLocked(bytes);
        std::string failure;
        imported = importLocked(failure);
    }
    if (!imported) return;
    auto targets = shared_->loadGroupTargets();
    shared_->saveEnforcementPlan(EnforcementPlanBuilder::build(imported->groups, targets, clock_.now()));
}

void TolvaneWebStore::seedIfNeeded() {
    const std::string path = fileURL().string();
    auto existing = shared_->read(SharedAppGroupStore::webStoreFileName);
    if (existing.ok()) {
        Log::line(std::string(kPrefix) + "seedIfNeeded: file already exists (" + path + ")");
        return;
    }
    // Only a document that is not there is replaced: one that exists but
    // cannot be read (I/O error, not a regular file) keeps the user's settings.
    if (existing.status != fileio::ReadStatus::notFound) return;

    Log::line(std::string(kPrefix) + "seedIfNeeded: no file at " + path + " \u2014 writing default store");
    const std::string bytes = defaultDocument;
    writeBytes(bytes);
    rebuildPlan(bytes);
    if (readBytes()) {
        Log::line(std::string(kPrefix) + "seedIfNeeded: \u2713 file written successfully");
    } else {
        Log::line(std::string(kPrefix) + "seedIfNeeded: \u2717 file still missing after write!");
    }
}

void TolvaneWebStore::save(const Json& rawStore) {
    if (!(rawStore.is_object() || rawStore.is_array()) || !isSerializable(rawStore)) return;
    std::string bytes;
    {
        // Held from the read of the stored counters through the write, as a
        // usage merge holds it.
        std::lock_guard lock(cacheMutex_);
        std::optional<Json> kept;
        if (rawStore.is_object()) {
            if (auto stored = shared_->readData(SharedAppGroupStore::webStoreFileName, true)) {
                cacheLocked(*stored);
                if (cachedTree_ && cachedTree_->is_object()) {
                    if (unwritten_.timersMs.empty() && unwritten_.resetAtMs.empty()) {
                        kept = keepingLaterUsage(*cachedTree_, rawStore);
                    } else {
                        // The counters charged since, though not yet written, count as stored.
                        UsageTimers counters = usageTimersOf(cachedTree_);
                        mergeEntries(counters.timersMs, unwritten_.timersMs);
                        mergeEntries(counters.resetAtMs, unwritten_.resetAtMs);
                        const Json stored = {{"usageTimersMs", numberObject(counters.timersMs)},
                                             {"usageResetAtMs", numberObject(counters.resetAtMs)}};
                        kept = keepingLaterUsage(stored, rawStore);
                    }
                }
            }
        }
        try {
            bytes = json::encodeCanonical(kept ? *kept : rawStore);
        } catch (const std::exception&) {
            return;
        }
        // The counters not yet written went with the document.
        if (writeBytes(bytes)) unwritten_ = {};
    }
    rebuildPlan(bytes);
}

std::optional<Json> TolvaneWebStore::keepingLaterUsage(const Json& stored, const Json& page) {
    const auto storedTimers = doubleMap(json::loose::member(stored, "usageTimersMs"));
    const auto storedResets = doubleMap(json::loose::member(stored, "usageResetAtMs"));
    if (storedTimers.empty() || storedResets.empty()) return std::nullopt;
    const auto pageTimers = doubleMap(json::loose::member(page, "usageTimersMs"));
    const auto pageResets = doubleMap(json::loose::member(page, "usageResetAtMs"));

    // The page's spelling of a key that is the same Unicode text as `id`.
    auto pageKey = [](const std::map<std::string, double>& map, const std::string& id) -> const std::string* {
        if (auto it = map.find(id); it != map.end()) return &it->first;
        for (const auto& entry : map) {
            if (text::equal(entry.first, id)) return &entry.first;
        }
        return nullptr;
    };

    std::optional<Json> out;
    for (const auto& [id, storedMs] : storedTimers) {
        const double* storedReset = findByUnicodeText(storedResets, id);
        const std::string* resetKey = pageKey(pageResets, id);
        // Only a counter of the same period: another reset instant is a
        // period the page's value means to start (or one the loop will
        // move on from at its next tick).
        if (storedReset == nullptr || resetKey == nullptr || pageResets.at(*resetKey) != *storedReset) continue;
        const std::string* timerKey = pageKey(pageTimers, id);
        if (timerKey != nullptr && !(storedMs > pageTimers.at(*timerKey))) continue;
        if (!out) out = page;
        Json& timers = (*out)["usageTimersMs"];
        if (!timers.is_object()) timers = Json::object();
        timers[timerKey != nullptr ? *timerKey : id] = storedMs;
    }
    return out;
}

std::optional<std::string> TolvaneWebStore::loadRawJSON() {
    auto bytes = readBytes();
    if (!bytes || !text::isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

TolvaneWebStore::UsageTimers TolvaneWebStore::withUnwritten(UsageTimers timers) {
    std::lock_guard lock(cacheMutex_);
    mergeEntries(timers.timersMs, unwritten_.timersMs);
    mergeEntries(timers.resetAtMs, unwritten_.resetAtMs);
    return timers;
}

TolvaneWebStore::UsageTimers TolvaneWebStore::loadUsageTimersToShow() {
    auto bytes = readBytesUnlessUnchanged();
    return withUnwritten(usageTimersOf(bytes ? parsed(*bytes) : nullptr));
}

TolvaneWebStore::UsageTimers TolvaneWebStore::loadUsageTimers() { return withUnwritten(usageTimersOf(readDocument())); }

std::optional<std::string> TolvaneWebStore::savingProblem() const {
    return shared_->writeFailure(SharedAppGroupStore::webStoreFileName);
}

void TolvaneWebStore::writeUsage(const std::map<std::string, double>& timersMs,
                                 const std::map<std::string, double>& resetAtMs) {
    // Held from the read through the write, so merges of this store never
    // interleave (none starts from bytes that another has replaced).
    std::lock_guard lock(cacheMutex_);
    // What earlier writes could not save goes with this one.
    mergeEntries(unwritten_.timersMs, timersMs);
    mergeEntries(unwritten_.resetAtMs, resetAtMs);
    if (unwritten_.timersMs.empty() && unwritten_.resetAtMs.empty()) return;
    // A merge starts from the file as it is now, never from a scope's bytes.
    auto bytes = readBytes(/*fresh=*/true);
    if (!bytes) {
        // The document is gone, and its counters with it.
        if (!shared_->stamp(SharedAppGroupStore::webStoreFileName)) unwritten_ = {};
        return;
    }
    cacheLocked(*bytes);
    if (!cachedTree_ || !cachedTree_->is_object()) return;
    const Json& doc = *cachedTree_;

    struct Touched {
        const char* key;
        Json value;
        std::string text;
    };
    std::vector<Touched> touched;
    try {
        for (auto [key, given] : {std::pair{"usageTimersMs", &unwritten_.timersMs},
                                  std::pair{"usageResetAtMs", &unwritten_.resetAtMs}}) {
            if (given->empty()) continue;
            auto current = doubleMap(json::loose::member(doc, key));
            mergeEntries(current, *given);
            Json value = numberObject(current);
            std::string text = json::encodeCanonical(value);
            touched.push_back({key, std::move(value), std::move(text)});
        }
        if (!cachedMemberTexts_) {
            std::map<std::string, std::string> texts;
            for (auto it = doc.begin(); it != doc.end(); ++it) texts[it.key()] = json::encodeCanonical(it.value());
            cachedMemberTexts_ = std::move(texts);
        }
    } catch (const std::exception&) {
        return;  // a non-finite counter
    }

    // The canonical text of the merged object: its members in key order,
    // the untouched ones as they were encoded before.
    std::map<std::string_view, const std::string*> members;
    for (const auto& [k, text] : *cachedMemberTexts_) members[k] = &text;
    for (const auto& t : touched) members[t.key] = &t.text;
    std::string out;
    out.reserve(bytes->size() + 256);
    out += '{';
    for (const auto& [k, text] : members) {
        if (out.size() > 1) out += ',';
        out += json::encodeCanonical(Json(std::string(k)));
        out += ':';
        out += *text;
    }
    out += '}';

    if (!writeBytes(out)) return;
    unwritten_ = {};
    // The cache follows the new bytes without a parse; a tree that a reader
    // still holds is copied first.
    if (cachedTree_.use_count() > 1) cachedTree_ = std::make_shared<Json>(*cachedTree_);
    for (auto& t : touched) {
        (*cachedMemberTexts_)[t.key] = std::move(t.text);
        (*cachedTree_)[t.key] = std::move(t.value);
    }
    cachedBytes_ = std::move(out);
}

std::map<std::string, SnoozeState> TolvaneWebStore::loadSnoozes() {
    std::map<std::string, SnoozeState> out;
    auto bytes = readBytes();
    if (!bytes) return out;
    std::shared_ptr<const Json> doc;
    std::shared_ptr<const ChromeExtensionImportResult> imported;
    {
        std::lock_guard lock(cacheMutex_);
        cacheLocked(*bytes);
        doc = cachedTree_;
        std::string failure;
        imported = importLocked(failure);
    }
    if (!doc || !doc->is_object()) return out;
    const Json* snoozes = json::loose::object(json::loose::member(*doc, "groupSnoozes"));
    if (snoozes == nullptr) return out;
    // The snooze length of each group id, from the first group with it.
    std::map<std::string, int64_t> lengths;
    if (imported) {
        for (const auto& g : imported->groups) lengths.emplace(text::nfc(g.id), g.snoozeMinutes);
    }
    const Instant now = clock_.now();
    std::lock_guard lock(snoozeMutex_);
    std::map<std::string, SnoozeSighting> sightings;
    for (auto it = snoozes->begin(); it != snoozes->end(); ++it) {
        const Json& entry = it.value();
        if (!entry.is_object()) continue;
        SnoozeState s;
        s.startsAt = msToDate(json::loose::member(entry, "startsAtMs"));
        s.until = msToDate(json::loose::member(entry, "untilMs"));
        s.cooldownUntil = msToDate(json::loose::member(entry, "cooldownUntilMs"));
        s.justification = json::loose::string(json::loose::member(entry, "justification")).value_or("");
        std::string key = text::nfc(it.key());
        // When this store first saw the snooze as it stands: the latest its
        // grant can be, whatever the document says.
        SnoozeSighting seen{s.startsAt, s.until, now};
        if (auto before = snoozeSightings_.find(key);
            before != snoozeSightings_.end() && before->second.startsAt == s.startsAt && before->second.until == s.until) {
            seen.at = before->second.at;
        }
        sightings[key] = seen;
        // Never longer than one snooze of its group: from its start, or
        // from its grant when it starts at once.
        if (auto length = lengths.find(key); length != lengths.end() && s.until) {
            Instant grant = seen.at;
            if (auto granted = msToDate(json::loose::member(entry, "grantedAtMs")); granted && *granted < grant) {
                grant = *granted;
            }
            const Instant begin = s.startsAt.value_or(grant);
            const Instant latest = begin + static_cast<double>(std::max<int64_t>(0, length->second)) * 60.0;
            if (*s.until > latest) s.until = latest;
        }
        out[std::move(key)] = std::move(s);
    }
    snoozeSightings_ = std::move(sightings);
    return out;
}

bool TolvaneWebStore::loadConnectionServerEnabled() {
    auto doc = readDocument();
    if (!doc || !doc->is_object()) return false;
    const Json* connection = json::loose::object(
        json::loose::member(json::loose::object(json::loose::member(*doc, "globalSettings")), "connection"));
    auto n = json::loose::number(json::loose::member(connection, "serverEnabled"));
    return n && *n == 1.0;
}

const ChromeExtensionImportResult& TolvaneWebStore::ImportedGroups::value() const {
    if (!result_) throw std::bad_optional_access();
    return *result_;
}

TolvaneWebStore::ImportedGroups::operator std::optional<ChromeExtensionImportResult>() const {
    if (!result_) return std::nullopt;
    return *result_;
}

TolvaneWebStore::ImportedGroups TolvaneWebStore::importedGroups() {
    auto bytes = readBytes();
    if (!bytes) {
        Log::line(std::string(kPrefix) + "No web store file found at: " + fileURL().string());
        return {};
    }
    std::shared_ptr<const ChromeExtensionImportResult> result;
    std::string failure;
    {
        std::lock_guard lock(cacheMutex_);
        cacheLocked(*bytes);
        result = importLocked(failure);
    }
    if (!result) Log::line(std::string(kPrefix) + "importGroups failed: " + failure);
    return ImportedGroups(std::move(result));
}

void TolvaneWebStore::rebuildEnforcementPlan() {
    auto bytes = readBytes();
    if (!bytes) {
        shared_->saveEnforcementPlan(EnforcementPlan(clock_.now(), {}));
        return;
    }
    rebuildPlan(*bytes);
}

}  // namespace hushwall
