#pragma once
// Texts compared as Unicode text: canonically equivalent texts are equal.
// Keys, set members and equality go through nfc(); pure ASCII skips the work.
#include <cstddef>
#include <string>
#include <string_view>

namespace hushwall::text {

bool isAscii(std::string_view s);
bool isValidUtf8(std::string_view s);

// NFC form of UTF-8 text. Invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view s);

// Canonical equivalence.
bool equal(std::string_view a, std::string_view b);

// Removes Unicode white space and line breaks from both ends.
std::string trimWhitespaceAndNewlines(std::string_view s);

// Number of user-perceived characters (extended grapheme clusters).
size_t characterCount(std::string_view s);

// Full Unicode lower-casing, independent of the user's locale.
std::string lowercased(std::string_view s);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string sanitizedUtf8(std::string_view s);

}  // namespace hushwall::text
