/*
 * Reads, checks and writes JSON around the nlohmann library. Incoming text passes a scan for
 * depth, or a counting pass against several limits, before a tree is built from it. Values are
 * then taken out either strictly, where a wrong type throws a DecodingError naming the key, or
 * through the loose functions, where it yields an absent result. On the way out, trees are checked
 * for non-finite numbers before they are dumped, and whole-number and saturating helpers keep
 * conversions to int64_t defined.
 */
#include "Platform/Foundation/JsonCoding.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace hushwall::json {

// Scans bytes without parsing, so brackets inside strings have to be skipped. With maxDepth 1,
// "[[1]]" reaches depth 2 and is refused. Mismatched or surplus closing brackets pass here; the
// parser that runs afterwards rejects them.
bool nestingWithin(std::string_view text, size_t maxDepth) {
    size_t depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            // The loop's own increment then lands on the byte after the closing quote.
            i = endOfStringLiteral(text, i) - 1;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return true;
}

namespace {

std::string describe(std::string_view what, const char* problem) {
    std::string s(what);
    s += ": ";
    s += problem;
    return s;
}

// Throws because dump would otherwise write NaN or infinity as null without a word. It recurses
// once per level of nesting, so stack use grows with the depth of the value.
template <class J>
void checkFinite(const J& v) {
    if (v.is_number_float() && !std::isfinite(v.template get<double>())) {
        throw EncodingError("non-finite number");
    }
    if (v.is_structured()) {
        for (const auto& e : v) checkFinite(e);
    }
}

template <class J>
J canonicalNumbers(const J& v) {
    if (v.is_number_float()) {
        double d = v.template get<double>();
        if (!std::isfinite(d)) throw EncodingError("non-finite number");
        if (auto w = wholeNumber(d)) return J(*w);
        return v;
    }
    if (v.is_object()) {
        J out = J::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = canonicalNumbers(it.value());
        return out;
    }
    if (v.is_array()) {
        J out = J::array();
        for (const auto& e : v) out.push_back(canonicalNumbers(e));
        return out;
    }
    return v;
}

}  // namespace

// Returns the index after the closing quote, or the text's size when the string never ends. A
// backslash skips the byte after it, so in "a\"b" the inner quote at index 3 does not end the
// literal and the result is 6.
size_t endOfStringLiteral(std::string_view text, size_t openQuote) {
    for (size_t i = openQuote + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// The last argument turns off the parser's exceptions, so bad text comes back as a discarded
// value. Text nested too deep and malformed text look the same to the caller.
std::optional<Json> parse(std::string_view text, size_t maxDepth) {
    if (!nestingWithin(text, maxDepth)) return std::nullopt;
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<OrderedJson> parseOrdered(std::string_view text, size_t maxDepth) {
    if (!nestingWithin(text, maxDepth)) return std::nullopt;
    OrderedJson j = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

namespace {

// Counts what the text would build, without building it.
class BoundsCounter : public nlohmann::json_sax<OrderedJson> {
public:
    explicit BoundsCounter(const InputBounds& bounds) : bounds_(bounds) {}

    bool overBounds() const { return over_; }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t& s) override { return value() && text(s.size()); }
    bool binary(binary_t&) override { return value(); }
    // value() runs before open(), so a container is counted as an element of its parent and not of
    // itself.
    bool start_object(std::size_t) override { return value() && open(true); }
    bool key(string_t& s) override {
        // Each key met is counted, so a repeated key uses up the limit again.
        if (frames_.empty() || ++frames_.back().count > bounds_.maxKeysPerObject) return fail();
        return text(s.size());
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return value() && open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object = false;
        size_t count = 0;
    };

    bool fail() {
        over_ = true;
        return false;
    }
    bool value() {
        if (++nodes_ > bounds_.maxNodes) return fail();
        // Only arrays count here; an object's members were already counted by key().
        if (!frames_.empty() && !frames_.back().object && ++frames_.back().count > bounds_.maxElementsPerArray) {
            return fail();
        }
        return true;
    }
    bool text(size_t bytes) { return bytes <= bounds_.maxStringBytes || fail(); }
    // Too deep is read as text that is not JSON, as parse() has it.
    bool open(bool object) {
        frames_.push_back(Frame{object, 0});
        return frames_.size() <= bounds_.maxDepth;
    }
    bool close() {
        if (!frames_.empty()) frames_.pop_back();
        return true;
    }

    // Held by reference, so the bounds must outlive the counter.
    const InputBounds& bounds_;
    std::vector<Frame> frames_;
    size_t nodes_ = 0;
    bool over_ = false;
};

}  // namespace

// Reads the text twice, so that no tree is built until the limits are known to hold. The first
// problem met decides the outcome: with at most 2 elements per array, "[1,2" is malformed, but
// "[1,2,3" is overBounds because the pass stops at the 3, before the missing bracket matters.
BoundedParse parseOrderedBounded(std::string_view text, const InputBounds& bounds) {
    BoundedParse result;
    BoundsCounter counter(bounds);
    bool read = false;
    try {
        read = OrderedJson::sax_parse(text.begin(), text.end(), &counter);
    } catch (const std::exception&) {
        read = false;
    }
    if (!read) {
        result.outcome = counter.overBounds() ? BoundedParse::Outcome::overBounds : BoundedParse::Outcome::malformed;
        return result;
    }
    OrderedJson j = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return result;
    result.outcome = BoundedParse::Outcome::ok;
    result.value = std::move(j);
    return result;
}

std::optional<int64_t> wholeNumber(double d) {
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // The upper limit is exclusive: 2^63 does not fit in int64_t, while -2^63 does. Comparing with
    // the largest int64_t instead would let 2^63 through, since that value rounds up to 2^63 as a
    // double.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
}

const Json& expectObject(const Json& value, std::string_view what) {
    if (!value.is_object()) throw DecodingError(describe(what, "expected an object"));
    return value;
}

// Absent and null both throw. The reference returned points into object, so it lasts only as long
// as that member does.
const Json& require(const Json& object, std::string_view key) {
    expectObject(object, key);
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError(describe(key, "missing key"));
    if (it->is_null()) throw DecodingError(describe(key, "null value"));
    return *it;
}

// Absent and null both give nullptr, but a value that is not an object still throws.
const Json* optionalMember(const Json& object, std::string_view key) {
    expectObject(object, key);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string asString(const Json& v, std::string_view what) {
    if (!v.is_string()) throw DecodingError(describe(what, "expected a string"));
    return v.get<std::string>();
}

bool asBool(const Json& v, std::string_view what) {
    if (!v.is_boolean()) throw DecodingError(describe(what, "expected a boolean"));
    return v.get<bool>();
}

int64_t asInt64(const Json& v, std::string_view what) {
    // The library counts unsigned numbers as integers too, so they are kept out here and get their
    // own range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
        throw DecodingError(describe(what, "number out of range"));
    }
    if (v.is_number_float()) {
        // A float passes when it is whole and in range: 3.0 reads as 3, 3.5 throws.
        if (auto w = wholeNumber(v.get<double>())) return *w;
        throw DecodingError(describe(what, "expected a whole number"));
    }
    throw DecodingError(describe(what, "expected a number"));
}

// Integers are accepted as well; beyond 2^53 the conversion may round them.
double asDouble(const Json& v, std::string_view what) {
    if (!v.is_number()) throw DecodingError(describe(what, "expected a number"));
    return v.get<double>();
}

const Json& asArray(const Json& v, std::string_view what) {
    if (!v.is_array()) throw DecodingError(describe(what, "expected an array"));
    return v;
}

const Json& asObject(const Json& v, std::string_view what) {
    if (!v.is_object()) throw DecodingError(describe(what, "expected an object"));
    return v;
}

// These join require() with a type check and pass the key along as the label for the error. The
// last two return references into the object given.
std::string requireString(const Json& o, std::string_view k) { return asString(require(o, k), k); }
bool requireBool(const Json& o, std::string_view k) { return asBool(require(o, k), k); }
int64_t requireInt64(const Json& o, std::string_view k) { return asInt64(require(o, k), k); }
double requireDouble(const Json& o, std::string_view k) { return asDouble(require(o, k), k); }
const Json& requireArray(const Json& o, std::string_view k) { return asArray(require(o, k), k); }
const Json& requireObject(const Json& o, std::string_view k) { return asObject(require(o, k), k); }

// Here and in the three that follow, only an absent or null member gives nullopt; one of the wrong
// type throws.
std::optional<std::string> optionalString(const Json& o, std::string_view k) {
    if (const Json* v = optionalMember(o, k)) return asString(*v, k);
    return std::nullopt;
}
std::optional<bool> optionalBool(const Json& o, std::string_view k) {
    if (const Json* v = optionalMember(o, k)) return asBool(*v, k);
    return std::nullopt;
}
std::optional<int64_t> optionalInt64(const Json& o, std::string_view k) {
    if (const Json* v = optionalMember(o, k)) return asInt64(*v, k);
    return std::nullopt;
}
std::optional<double> optionalDouble(const Json& o, std::string_view k) {
    if (const Json* v = optionalMember(o, k)) return asDouble(*v, k);
    return std::nullopt;
}

// Drops the fraction toward zero, so -2.9 gives -2. NaN and the limits are handled first because
// casting such values is undefined.
int64_t saturatingInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        // A sum overflows only when both operands have the same sign, so the sign of b alone picks
        // the limit.
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
}

int64_t saturatingMultiply(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        // Neither operand can be zero after an overflow, so comparing signs is enough: unlike
        // signs mean the product was too low.
        return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return r;
}

namespace loose {

// Accepts nullptr so that lookups can be chained without checks between them. Unlike
// optionalMember, it returns a null member as a value; the typed readers below then turn it into
// an absent result.
const Json* member(const Json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(key);
    if (it == object->end()) return nullptr;
    return &*it;
}

std::optional<double> number(const Json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) return v->get<double>();
    return std::nullopt;
}

// Clamps where asInt64 throws: an unsigned number above the range gives the largest int64_t.
// Floats and booleans go through number(), so 2.7 gives 2 and true gives 1.
std::optional<int64_t> wholeNumber(const Json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(u);
    }
    if (auto d = number(v)) return saturatingInt64(*d);
    return std::nullopt;
}

std::optional<std::string> string(const Json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> boolean(const Json* v) {
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

const Json* object(const Json* v) { return (v != nullptr && v->is_object()) ? v : nullptr; }
const Json* array(const Json* v) { return (v != nullptr && v->is_array()) ? v : nullptr; }

}  // namespace loose

// Writes one line, with non-ASCII text left as UTF-8 and invalid UTF-8 replaced instead of
// throwing. canonicalNumbers has already refused non-finite numbers, so no separate check is
// needed.
std::string encodeCanonical(const Json& value) {
    return canonicalNumbers(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Keeps numbers as they are held: 3.0 is written "3.0" here but "3" by encodeCanonical.
std::string encodeCompact(const OrderedJson& value) {
    checkFinite(value);
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string encodeCompact(const Json& value) {
    checkFinite(value);
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> encodeCompactOrNone(const OrderedJson& value) {
    try {
        return encodeCompact(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Adds to out without clearing it. The text must not be a view into out, because growing out may
// move its bytes.
void appendStringLiteral(std::string& out, std::string_view text) {
    // For each byte: 0 when it stands as it is, else the letter after the
    // backslash ('u' for \u00XX).
    static constexpr std::array<char, 256> kEscape = [] {
        std::array<char, 256> t{};
        // Every control byte first gets the long form; the entries below then overwrite those that
        // have a short one.
        for (int c = 0; c < 0x20; ++c) t[c] = 'u';
        t['"'] = '"';
        t['\\'] = '\\';
        t['\b'] = 'b';
        t['\f'] = 'f';
        t['\n'] = 'n';
        t['\r'] = 'r';
        t['\t'] = 't';
        return t;
    }();
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // start of the bytes not yet appended
    for (size_t i = 0; i < text.size(); ++i) {
        // A plain char may be negative, which would index outside the table.
        const auto c = static_cast<unsigned char>(text[i]);
        const char e = kEscape[c];
        if (e == 0) continue;
        // Copies the plain bytes in one go before the escape. For a, newline, b this appends "a",
        // then the escape, and sets run to 2, leaving "b" for the append after the loop.
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (e == 'u') {
            const char unit[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(unit, 6);
        } else {
            const char pair[2] = {'\\', e};
            out.append(pair, 2);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

}  // namespace hushwall::json
