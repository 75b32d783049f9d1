#include "HushwallWebUI/TolvaneWebStore.hpp"

#include <cmath>

#include "HushwallCore/EnforcementPlan.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {
namespace {

using json::Json;

constexpr const char* kPrefix = "[TolvaneWebStore] ";
// Said instead of the parser's message, which quotes the document.
constexpr const char* kNotJson = "the document is not a JSON array or object";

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

// The settings import over an already parsed document: the same shapes as
// ChromeExtensionImporter::importGroups, without a second parse.
std::optional<ChromeExtensionImportResult> importDocument(const Json* document, std::string& failure) {
    if (document == nullptr || !(document->is_array() || document->is_object())) {
        failure = kNotJson;
        return std::nullopt;
    }
    const Json* groups = nullptr;
    if (document->is_array() && allObjects(*document)) {
        groups = document;
    } else if (const Json* blocked = json::loose::array(json::loose::member(*document, "blockedGroups"));
               blocked && allObjects(*blocked)) {
        groups = blocked;
    } else {
        failure = ImportError::unsupportedShape().what();
        return std::nullopt;
    }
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

Json numberObject(const std::map<std::string, double>& map) {
    Json out = Json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

}  // namespace

TolvaneWebStore::TolvaneWebStore(std::shared_ptr<SharedAppGroupStore> shared, const Clock& clock)
    : shared_(std::move(shared)), clock_(clock) {}

std::filesystem::path TolvaneWebStore::fileURL() const { return shared_->url(SharedAppGroupStore::webStoreFileName); }

// ---- the parsed-document cache ----

void TolvaneWebStore::cacheLocked(const std::string& bytes) {
    if (cacheValid_ && cachedBytes_ == bytes) return;
    std::shared_ptr<Json> tree;
    if (auto j = json::parse(bytes)) tree = std::make_shared<Json>(std::move(*j));
    cachedBytes_ = bytes;
    cachedTree_ = std::move(tree);
    cachedMemberTexts_.reset();
    cacheValid_ = true;
}

std::shared_ptr<const Json> TolvaneWebStore::parsed(const std::string& bytes) {
    std::lock_guard lock(cacheMutex_);
    cacheLocked(bytes);
    return cachedTree_;
}

std::shared_ptr<const Json> TolvaneWebStore::readDocument() {
    auto bytes = shared_->readData(SharedAppGroupStore::webStoreFileName);
    if (!bytes) return nullptr;
    return parsed(*bytes);
}

// ---- loose readers ----

std::map<std::string, double> TolvaneWebStore::doubleMap(const Json* value) {
    std::map<std::string, double> out;
    const Json* object = json::loose::object(value);
    if (object == nullptr) return out;
    for (auto it = object->begin(); it != object->end(); ++it) {
        if (auto n = json::loose::number(&it.value())) out[text::nfc(it.key())] = *n;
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
    std::string failure;
    auto imported = importDocument(parsed(bytes).get(), failure);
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
    shared_->writeData(bytes, SharedAppGroupStore::webStoreFileName);
    rebuildPlan(bytes);
    if (shared_->readData(SharedAppGroupStore::webStoreFileName)) {
        Log::line(std::string(kPrefix) + "seedIfNeeded: \u2713 file written successfully");
    } else {
        Log::line(std::string(kPrefix) + "seedIfNeeded: \u2717 file still missing after write!");
    }
}

void TolvaneWebStore::save(const Json& rawStore) {
    if (!(rawStore.is_object() || rawStore.is_array()) || !isSerializable(rawStore)) return;
    std::string bytes;
    try {
        bytes = json::encodeCanonical(rawStore);
    } catch (const std::exception&) {
        return;
    }
    shared_->writeData(bytes, SharedAppGroupStore::webStoreFileName);
    rebuildPlan(bytes);
}

std::optional<std::string> TolvaneWebStore::loadRawJSON() {
    auto bytes = shared_->readData(SharedAppGroupStore::webStoreFileName);
    if (!bytes || !text::isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

TolvaneWebStore::UsageTimers TolvaneWebStore::loadUsageTimers() {
    auto doc = readDocument();
    if (!doc || !doc->is_object()) return {};
    return UsageTimers{doubleMap(json::loose::member(*doc, "usageTimersMs")),
                       doubleMap(json::loose::member(*doc, "usageResetAtMs"))};
}

void TolvaneWebStore::writeUsage(const std::map<std::string, double>& timersMs,
                                 const std::map<std::string, double>& resetAtMs) {
    if (timersMs.empty() && resetAtMs.empty()) return;
    auto bytes = shared_->readData(SharedAppGroupStore::webStoreFileName);
    if (!bytes) return;

    // Held through the write, so merges of this store never interleave.
    std::lock_guard lock(cacheMutex_);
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
        for (auto [key, given] : {std::pair{"usageTimersMs", &timersMs}, std::pair{"usageResetAtMs", &resetAtMs}}) {
            if (given->empty()) continue;
            auto current = doubleMap(json::loose::member(doc, key));
            for (const auto& [k, v] : *given) current[text::nfc(k)] = v;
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

    if (!shared_->writeData(out, SharedAppGroupStore::webStoreFileName)) return;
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
    auto doc = readDocument();
    if (!doc || !doc->is_object()) return out;
    const Json* snoozes = json::loose::object(json::loose::member(*doc, "groupSnoozes"));
    if (snoozes == nullptr) return out;
    for (auto it = snoozes->begin(); it != snoozes->end(); ++it) {
        const Json& entry = it.value();
        if (!entry.is_object()) continue;
        SnoozeState s;
        s.startsAt = msToDate(json::loose::member(entry, "startsAtMs"));
        s.until = msToDate(json::loose::member(entry, "untilMs"));
        s.cooldownUntil = msToDate(json::loose::member(entry, "cooldownUntilMs"));
        s.justification = json::loose::string(json::loose::member(entry, "justification")).value_or("");
        out[text::nfc(it.key())] = std::move(s);
    }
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

std::optional<ChromeExtensionImportResult> TolvaneWebStore::importedGroups() {
    auto bytes = shared_->readData(SharedAppGroupStore::webStoreFileName);
    if (!bytes) {
        Log::line(std::string(kPrefix) + "No web store file found at: " + fileURL().string());
        return std::nullopt;
    }
    std::string failure;
    auto result = importDocument(parsed(*bytes).get(), failure);
    if (!result) Log::line(std::string(kPrefix) + "importGroups failed: " + failure);
    return result;
}

void TolvaneWebStore::rebuildEnforcementPlan() {
    auto bytes = shared_->readData(SharedAppGroupStore::webStoreFileName);
    if (!bytes) {
        shared_->saveEnforcementPlan(EnforcementPlan(clock_.now(), {}));
        return;
    }
    rebuildPlan(*bytes);
}

}  // namespace hushwall
