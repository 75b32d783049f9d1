/*
 * Converts a JSON scalar to and from a tagged value and offers text, boolean and number views of
 * it. Each function switches on kind() before touching a payload, because reading the payload of
 * another kind throws. The text view of a real goes through shortestNumberText, and the number
 * view of a text through parseNumberText.
 */
#include "HushwallCore/AnyCodableValue.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <charconv>
#include <limits>

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

AnyCodableValue AnyCodableValue::fromJson(const json::Json& value) {
    if (value.is_null()) return null();
    if (value.is_boolean()) return boolean(value.get<bool>());
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        // Unsigned numbers above the int64 maximum would not fit the integer payload, so they
        // become reals and may lose low digits: 2^63 + 1 is kept as 2^63.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return integer(static_cast<int64_t>(u));
        return real(static_cast<double>(u));
    }
    if (value.is_number_integer()) return integer(value.get<int64_t>());
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Stored as an integer so that a whole number written with a fraction equals the same
        // number written without one; operator== needs equal kinds.
        if (auto whole = json::wholeNumber(d)) return integer(*whole);
        return real(d);
    }
    if (value.is_string()) return string(value.get<std::string>());
    return null();
}

json::Json AnyCodableValue::toJson() const {
    switch (kind()) {
        case Kind::boolean: return json::Json(boolPayload());
        case Kind::integer: return json::Json(intPayload());
        case Kind::real: return json::Json(doublePayload());
        case Kind::string: return json::Json(stringPayload());
        case Kind::null: break;
    }
    return json::Json(nullptr);
}

// Takes the shortest round-trip digits from to_chars in exponent form, then moves the decimal
// point itself when the magnitude is in the plain range. NaN and the infinities are answered
// first, since they have no digits or exponent to take apart.
std::string shortestNumberText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    double magnitude = std::fabs(value);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, r.ptr);  // "-d.ddde+XX"
    bool plain = magnitude == 0 || (magnitude >= 0.0001 && magnitude <= 18014398509481984.0);
    if (!plain) return sci;

    std::string out;
    size_t pos = 0;
    if (sci[pos] == '-') {
        out += '-';
        ++pos;
    }
    size_t e = sci.find('e');
    std::string digits;
    for (size_t i = pos; i < e; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a "+" after the "e" is skipped first.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    if (magnitude == 0) {
        out += "0.0";
        return out;
    }
    // The point goes after digit number exponent + 1.
    long point = exponent + 1;
    // 0.00015 arrives as "1.5e-04": digits "15", point -3, so three zeros go before the digits.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        // 1200 arrives as "1.2e+03": digits "12", point 4, so two zeros are added and the result
        // is "1200.0".
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        // 1234.5 arrives as "1.2345e+03": digits "12345", point 4, which splits them into "1234"
        // and "5".
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    }
    return out;
}

std::optional<double> parseNumberText(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod skips leading white space by itself, so it has to be refused here.
    switch (text.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return std::nullopt;
        default: break;
    }
    // strtod in the C locale reads exactly the forms wanted (hexadecimal,
    // inf, nan, overflow to infinity); the whole text must be used.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod needs a terminating null, which a string_view does not promise.
    std::string copy(text);
    char* end = nullptr;
    double d = strtod_l(copy.c_str(), &end, cLocale);
    // Refuses leftovers such as "12abc", and also a text with an embedded null, where strtod stops
    // before the full size.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return d;
}

std::string AnyCodableValue::stringValue() const {
    switch (kind()) {
        case Kind::boolean: return boolPayload() ? "true" : "false";
        case Kind::integer: {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, intPayload());
            return std::string(buf, r.ptr);
        }
        case Kind::real: return shortestNumberText(doublePayload());
        case Kind::string: return stringPayload();
        case Kind::null: break;
    }
    return {};
}

// Of the texts, only the exact "true" counts as true; "True" and "1" give false.
bool AnyCodableValue::boolValue() const {
    switch (kind()) {
        case Kind::boolean: return boolPayload();
        case Kind::integer: return intPayload() != 0;
        case Kind::real: return doublePayload() != 0;  // NaN compares unequal: true
        case Kind::string: return stringPayload() == "true";
        case Kind::null: break;
    }
    return false;
}

// A text that is not wholly a number gives 0, while "0x10" gives 16. Integers beyond 2^53 may be
// rounded.
double AnyCodableValue::doubleValue() const {
    switch (kind()) {
        case Kind::boolean: return boolPayload() ? 1 : 0;
        case Kind::integer: return static_cast<double>(intPayload());
        case Kind::real: return doublePayload();
        case Kind::string: return parseNumberText(stringPayload()).value_or(0);
        case Kind::null: break;
    }
    return 0;
}

bool operator==(const AnyCodableValue& a, const AnyCodableValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case AnyCodableValue::Kind::boolean: return a.boolPayload() == b.boolPayload();
        case AnyCodableValue::Kind::integer: return a.intPayload() == b.intPayload();
        case AnyCodableValue::Kind::real: return a.doublePayload() == b.doublePayload();
        case AnyCodableValue::Kind::string: return text::equal(a.stringPayload(), b.stringPayload());
        case AnyCodableValue::Kind::null: return true;
    }
    return false;
}

}  // namespace hushwall
