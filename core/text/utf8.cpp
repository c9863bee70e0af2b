#include "core/text/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace velquin {

namespace {

// Length of the well-formed sequence starting at bytes[0], or 0 when it is ill-formed.
// The ranges are those of the Unicode "well-formed UTF-8 byte sequences" table.
size_t sequence_length(const unsigned char* p, size_t available) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    auto in = [](unsigned char byte, unsigned char low, unsigned char high) {
        return byte >= low && byte <= high;
    };
    if (in(lead, 0xC2, 0xDF)) {
        return available >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
    }
    if (in(lead, 0xE0, 0xEF)) {
        if (available < 3) return 0;
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return in(p[1], low, high) && in(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (in(lead, 0xF0, 0xF4)) {
        if (available < 4) return 0;
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return in(p[1], low, high) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Length of the maximal prefix of an ill-formed sequence (what one U+FFFD replaces): the
// lead byte plus the continuation bytes that were still valid for it.
size_t ill_formed_length(const unsigned char* p, size_t available) {
    const unsigned char lead = p[0];
    size_t expected = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    size_t length = 1;
    while (length < expected && length < available) {
        const unsigned char byte = p[length];
        const bool ok = length == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
        if (!ok) break;
        ++length;
    }
    return length;
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The high bits of 8 bytes: zero when they are all ASCII.
uint64_t word_high_bits(const unsigned char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word & kHighBits;
}

// How many ASCII bytes come first in a word whose high bits are `high` (not zero).
size_t leading_ascii_bytes(uint64_t high) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<size_t>(std::countr_zero(high)) / 8;
    } else {
        return static_cast<size_t>(std::countl_zero(high)) / 8;
    }
}

// Agent output is mostly ASCII: 32 bytes at a time (four words whose high bits are
// tested together) keeps the per-line check well under the cost of reading the line.
bool ascii_block(const unsigned char* p) {
    uint64_t words[4];
    std::memcpy(words, p, sizeof words);
    return ((words[0] | words[1] | words[2] | words[3]) & kHighBits) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        if (i + 32 <= n && ascii_block(p + i)) {
            i += 32;
            continue;
        }
        if (i + 8 <= n) {
            const uint64_t high = word_high_bits(p + i);
            if (high == 0) {
                i += 8;
                continue;
            }
            // Straight to the first byte that is not ASCII, rather than a byte at a time.
            i += leading_ascii_bytes(high);
        }
        const size_t length = sequence_length(p + i, n - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const size_t length = sequence_length(p + i, n - i);
        if (length > 0) {
            out.append(bytes.data() + i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += ill_formed_length(p + i, n - i);
        }
    }
    return out;
}

namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the White_Space character that ends at text[end-1], or 0.
size_t trailing_space_length(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    if (n == 0) return 0;
    if (is_ascii_space(p[n - 1])) return 1;
    if (n >= 2 && p[n - 2] == 0xC2 && (p[n - 1] == 0x85 || p[n - 1] == 0xA0)) return 2;
    if (n >= 3) {
        const unsigned char a = p[n - 3], b = p[n - 2], c = p[n - 1];
        if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                  // U+1680
        if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF))
            return 3;                                                        // U+2000..200A, 2028, 2029, 202F
        if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                  // U+205F
        if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                  // U+3000
    }
    return 0;
}

size_t leading_space_length(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    if (n == 0) return 0;
    if (is_ascii_space(p[0])) return 1;
    if (n >= 2 && p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
    if (n >= 3) {
        const unsigned char a = p[0], b = p[1], c = p[2];
        if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
        if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
        if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
        if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (size_t length = leading_space_length(text)) text.remove_prefix(length);
    while (size_t length = trailing_space_length(text)) text.remove_suffix(length);
    return text;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    while (!text.empty() && is_ascii_space(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_space(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace velquin
