#pragma once
// One JSON scalar of a rule panel (a control's value, an entry of a panel's
// values), with text, boolean and number views.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

class AnyCodableValue {
public:
    enum class Kind { boolean, integer, real, string, null };

    AnyCodableValue() = default;  // null
    static AnyCodableValue boolean(bool value) { return AnyCodableValue(Storage(value)); }
    static AnyCodableValue integer(int64_t value) { return AnyCodableValue(Storage(value)); }
    static AnyCodableValue real(double value) { return AnyCodableValue(Storage(value)); }
    static AnyCodableValue string(std::string value) { return AnyCodableValue(Storage(std::move(value))); }
    static AnyCodableValue null() { return AnyCodableValue(); }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // Payloads; each is meaningful only for its own kind.
    bool boolPayload() const { return std::get<bool>(storage_); }
    int64_t intPayload() const { return std::get<int64_t>(storage_); }
    double doublePayload() const { return std::get<double>(storage_); }
    const std::string& stringPayload() const { return std::get<std::string>(storage_); }

    // Never fails: whole numbers within 64 bits read as integers, other numbers
    // as reals, arrays and objects as null.
    static AnyCodableValue fromJson(const json::Json& value);
    json::Json toJson() const;

    // The three views; they never fail.
    std::string stringValue() const;
    bool boolValue() const;
    double doubleValue() const;

    // Same kind and equal payload: reals numerically, texts as Unicode text.
    friend bool operator==(const AnyCodableValue& a, const AnyCodableValue& b);

private:
    // Alternatives in the order of Kind.
    using Storage = std::variant<bool, int64_t, double, std::string, std::monostate>;
    explicit AnyCodableValue(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_{std::monostate{}};
};

// Shortest text of a double that reads back as the same number: plain
// decimal with at least one fraction digit for zero and magnitudes within
// [1e-4, 2^54], exponent form otherwise ("1e+21", "1.5e-05").
std::string shortestNumberText(double value);

// The whole text read as one number (decimal, hexadecimal, inf, infinity,
// nan; optional sign; "." as the decimal point whatever the locale).
// Absent for the empty text, a text beginning with white space, or any
// character left over.
std::optional<double> parseNumberText(std::string_view text);

}  // namespace hushwall
