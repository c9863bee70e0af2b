/*
 * Splits text into words at white space: ASCII space, tab through carriage return, and the
 * multi-byte UTF-8 spaces in the table. It scans byte by byte and measures the white-space
 * character that starts at each position. Any other byte advances the scan by one, so non-space
 * multi-byte characters stay inside their word.
 */
#include "core/account/word_split.h"

#include <array>

namespace velquin {

namespace {

// The UTF-8 encodings of the White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The range tab to carriage return covers tab, line feed, vertical tab, form feed and carriage
// return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character that `text` starts with, or 0.
size_t leading_space_length(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.front())) return 1;
    // A truncated sequence at the end of the text matches no entry and counts as a word byte.
    for (auto space : kWideSpaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

std::vector<std::string_view> split_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t piece_start = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t length = leading_space_length(text.substr(pos));
        if (length == 0) {
            ++pos;
            continue;
        }
        // A piece is pushed only when it has bytes, so "a  b" gives "a" and "b", with no empty
        // piece between them.
        if (pos > piece_start) pieces.push_back(text.substr(piece_start, pos - piece_start));
        pos += length;
        piece_start = pos;
    }
    // The last word has no following space to close it.
    if (pos > piece_start) pieces.push_back(text.substr(piece_start, pos - piece_start));
    return pieces;
}

}  // namespace velquin
