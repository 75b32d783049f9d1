/*
 * Handles UTF-8 text by Unicode rules through ICU, with a shortcut for pure ASCII in most
 * operations. The validity check decides whether text is passed on, repaired or normalised, and
 * equality rests on the normalised form. Bytes that are not UTF-8 never raise an error, but what
 * becomes of them differs by function.
 */
#include "Platform/Foundation/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace hushwall::text {

bool isAscii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

bool isValidUtf8(std::string_view s) {
    if (isAscii(s)) return true;
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves i past the sequence it reads and makes c negative when that is ill-formed.
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string sanitizedUtf8(std::string_view s) {
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) {
            // Each ill-formed sequence becomes one U+FFFD, three bytes long: "a", 0xFF, "b" grows
            // from 3 bytes to 5.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.data() + start, static_cast<size_t>(i - start));
        }
    }
    return out;
}

std::string nfc(std::string_view s) {
    // Invalid text is returned untouched, as fromUTF8 would replace its bad bytes.
    if (isAscii(s) || !isValidUtf8(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    if (norm->isNormalized(u, status) && U_SUCCESS(status)) return std::string(s);
    // ICU calls do nothing when handed a failed status, so an error from the check above must be
    // cleared first.
    status = U_ZERO_ERROR;
    icu::UnicodeString out = norm->normalize(u, status);
    if (U_FAILURE(status)) return std::string(s);
    std::string r;
    out.toUTF8String(r);
    return r;
}

bool equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Both must be ASCII to settle it: the Kelvin sign U+212A normalises to a plain "K".
    if (isAscii(a) && isAscii(b)) return false;
    return nfc(a) == nfc(b);
}

std::string trimWhitespaceAndNewlines(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, n, c);
        // An ill-formed byte stops the trimming and is kept, here and from the end.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = n;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(p, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

size_t characterCount(std::string_view s) {
    if (isAscii(s)) {
        // CR LF is one character.
        size_t count = s.size();
        // "a\r\nb" is 4 bytes and counts as 3.
        for (size_t i = 0; i + 1 < s.size(); ++i) {
            if (s[i] == '\r' && s[i + 1] == '\n') --count;
        }
        return count;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return s.size();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    it->setText(u);
    size_t count = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string lowercased(std::string_view s) {
    if (isAscii(s)) {
        std::string r(s);
        for (auto& c : r) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return r;
    }
    // The root locale keeps the result independent of the user's language, such as Turkish with
    // its dotless i. Invalid bytes come out as U+FFFD, and the length in bytes may change.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string r;
    u.toUTF8String(r);
    return r;
}

}  // namespace hushwall::text
