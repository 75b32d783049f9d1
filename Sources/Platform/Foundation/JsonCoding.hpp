#pragma once
// JSON helpers on nlohmann-json.
//
// Strict reading (model records): a missing key, a null, a value of the wrong
// JSON kind or an unknown enumeration text throws DecodingError, which fails
// the record and everything that contains it. Optional keys that are missing
// or null read as absent; unknown keys are ignored.
//
// Loose reading (the settings document, page and peer messages): a value of
// the wrong kind counts as absent; every number, and true/false as 1/0,
// counts as a number; whole-number reads saturate.
//
// Writing (our own files): one compact line, keys sorted, whole numbers
// without a fraction, non-finite numbers refused with EncodingError.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hushwall::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Deepest nesting accepted by parse().
inline constexpr size_t kMaxParseDepth = 256;

// Deepest nesting of the page's settings document, whose page-only data the
// native side keeps and writes back whole. The limit guards the stack: the
// recursive steps over a tree (encoding, copying, comparing) take up to
// about 300 bytes a level, so a document this deep needs well under
// kStackBytesForMaxDocumentDepth, an eighth of a thread's default stack.
inline constexpr size_t kMaxDocumentDepth = 2048;
inline constexpr size_t kStackBytesForMaxDocumentDepth = 1024 * 1024;

// Parses text without throwing. Absent for malformed JSON, invalid UTF-8
// inside strings, or nesting deeper than maxDepth.
std::optional<Json> parse(std::string_view text, size_t maxDepth = kMaxParseDepth);
std::optional<OrderedJson> parseOrdered(std::string_view text, size_t maxDepth = kMaxParseDepth);

// Limits on text from outside (peers, the page), checked while the text is
// read and before any value is built. With keys per object bounded, building
// the ordered tree costs at most maxKeysPerObject steps a key, so the whole
// parse grows linearly with the text.
struct InputBounds {
    size_t maxDepth = 64;
    size_t maxKeysPerObject = 256;     // duplicates counted
    size_t maxElementsPerArray = 5000;
    size_t maxNodes = 20000;           // values of any kind, the top one included
    size_t maxStringBytes = 64 * 1024;  // each string and each key
};

struct BoundedParse {
    enum class Outcome { ok, malformed, overBounds };
    Outcome outcome = Outcome::malformed;
    std::optional<OrderedJson> value;  // only with ok
};

// Reads the text once against the bounds (stopping at the first bound passed)
// and only then builds it. Nesting deeper than maxDepth is malformed, as
// for parse(); the other bounds are overBounds.
BoundedParse parseOrderedBounded(std::string_view text, const InputBounds& bounds);

// Whether the arrays and objects of the text nest at most maxDepth deep
// (brackets inside strings do not count; the text need not be valid JSON).
bool nestingWithin(std::string_view text, size_t maxDepth = kMaxParseDepth);

// Index one past the closing quote of the string literal whose opening quote
// stands at `openQuote` (text.size() when it never closes). Escapes skipped.
size_t endOfStringLiteral(std::string_view text, size_t openQuote);

// ---- strict reading ----

// The object itself must be an object.
const Json& expectObject(const Json& value, std::string_view what);
// A required member: throws when missing or null.
const Json& require(const Json& object, std::string_view key);
// An optional member: nullptr when missing or null.
const Json* optionalMember(const Json& object, std::string_view key);

std::string asString(const Json& value, std::string_view what);
bool asBool(const Json& value, std::string_view what);
int64_t asInt64(const Json& value, std::string_view what);  // 4, 4.0, 4e0; not 4.5
double asDouble(const Json& value, std::string_view what);
const Json& asArray(const Json& value, std::string_view what);
const Json& asObject(const Json& value, std::string_view what);

std::string requireString(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
int64_t requireInt64(const Json& object, std::string_view key);
double requireDouble(const Json& object, std::string_view key);
const Json& requireArray(const Json& object, std::string_view key);
const Json& requireObject(const Json& object, std::string_view key);

std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
std::optional<int64_t> optionalInt64(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);

// A whole number from a double, when it is one within the signed 64-bit range.
std::optional<int64_t> wholeNumber(double value);

// ---- loose reading ----
namespace loose {

// The member of an object, or nullptr (not an object, key missing).
const Json* member(const Json* object, std::string_view key);
inline const Json* member(const Json& object, std::string_view key) { return member(&object, key); }

// Any number, or true/false as 1/0; NaN never arises from JSON.
std::optional<double> number(const Json* value);
// number() truncated toward zero, saturated to the signed 64-bit range.
std::optional<int64_t> wholeNumber(const Json* value);
std::optional<std::string> string(const Json* value);
std::optional<bool> boolean(const Json* value);  // true/false only
const Json* object(const Json* value);           // nullptr unless an object
const Json* array(const Json* value);            // nullptr unless an array

}  // namespace loose

// Saturating conversion of a double to a signed 64-bit number (NaN gives 0).
int64_t saturatingInt64(double value);
// Saturating arithmetic on signed 64-bit numbers.
int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingMultiply(int64_t a, int64_t b);

// ---- writing ----

// Our own files: compact, keys sorted, whole doubles written as integers.
// Throws EncodingError for NaN or infinity. Invalid UTF-8 becomes U+FFFD.
std::string encodeCanonical(const Json& value);

// Texts for the page and peers: compact, keys in the given order, invalid
// UTF-8 replaced. Throws EncodingError for NaN or infinity.
std::string encodeCompact(const OrderedJson& value);
std::string encodeCompact(const Json& value);
// encodeCompact, or none when the value cannot be encoded.
std::optional<std::string> encodeCompactOrNone(const OrderedJson& value);

// Appends the text as a JSON string literal, escaped as encodeCompact
// escapes UTF-8 text. Bytes that are not UTF-8 are copied as they are: a
// caller writing text of unknown form checks the whole result.
void appendStringLiteral(std::string& out, std::string_view text);

}  // namespace hushwall::json
