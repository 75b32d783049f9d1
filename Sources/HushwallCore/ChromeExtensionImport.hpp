#pragma once
// Import of the web page's settings document (the extension's format) into
// block groups. Loose reading: every key has a default.
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/Schedule.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

class ImportError : public std::exception {
public:
    enum class Kind { unsupportedShape };

    explicit ImportError(Kind kind = Kind::unsupportedShape) : kind(kind) {}
    static ImportError unsupportedShape() { return ImportError(Kind::unsupportedShape); }

    Kind kind;

    const char* what() const noexcept override;
    friend bool operator==(const ImportError& a, const ImportError& b) { return a.kind == b.kind; }
};

struct ChromeExtensionImportResult {
    // One group per group object, in document order.
    std::vector<BlockGroup> groups;
    // "<label>: <note>" for every legacy-feature note, in group and note order.
    std::vector<std::string> warnings;
    // Ids made up during this import for groups without a text "id". They
    // change on every import, so usage must not be filed under them.
    std::set<std::string> generatedGroupIDs;

    friend bool operator==(const ChromeExtensionImportResult& a, const ChromeExtensionImportResult& b) = default;
};

class ChromeExtensionImporter {
public:
    ChromeExtensionImporter() = delete;

    // The document is a JSON array of group objects, or an object holding
    // that array under "blockedGroups". Throws ImportError for any other
    // shape, and json::DecodingError carrying the JSON parser's message for
    // text that is not JSON, a top level that is neither an array nor an
    // object, or nesting too deep.
    static ChromeExtensionImportResult importGroups(std::string_view bytes);

    // One group object; appends its warnings. Never fails.
    static BlockGroup importGroup(const json::Json& object, std::vector<std::string>& warnings,
                                  bool* idWasGenerated = nullptr);

    // ---- readers (total) ----
    static std::optional<std::string> normalizeHost(const std::optional<std::string>& text);
    // Any number, or true/false as 1/0; truncated toward zero, saturating.
    static std::optional<int64_t> intValue(const json::Json* value);
    static std::set<Weekday> parseDays(const json::Json* value);
    static FreezeMode mapFreezeMode(const std::optional<std::string>& text);
    static std::optional<Instant> dateFromMilliseconds(const json::Json* value);
};

}  // namespace hushwall
