#pragma once
// Small text helpers for /proc files, shared by the formats and the scan.
#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

namespace hushwall::proctext {

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The non-empty runs of text between any of the separator characters.
inline std::vector<std::string_view> splitFields(std::string_view text, std::string_view separators) {
    auto isSeparator = [separators](char c) {
        for (char s : separators) {
            if (c == s) return true;
        }
        return false;
    };
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !isSeparator(text[j])) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The piece of text from pos up to the next terminator (or the end); pos
// moves past the terminator.
inline std::string_view nextPiece(std::string_view text, size_t& pos, char terminator) {
    size_t end = text.find(terminator, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    return piece;
}

inline bool isNumericName(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

}  // namespace hushwall::proctext
