#include "core/json/json_unescape.h"

#include <cstdint>
#include <cstring>

namespace velquin {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at `at`, or -1.
int32_t read_hex4(std::string_view body, size_t at) {
    if (at + 4 > body.size()) return -1;
    int32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int digit = hex_digit(body[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

void append_utf8(uint32_t code_point, std::string& out) {
    // Example: U+00E9 takes the two-byte branch, giving 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        // Inputs reaching this branch are at most 0x10FFFF, the largest value a surrogate pair can
        // combine to.
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

// A \uXXXX escape starting at body[at] (the backslash), with its low half when it is a
// high surrogate; returns how many bytes were read.
size_t append_unicode_escape(std::string_view body, size_t at, std::string& out) {
    const int32_t first = read_hex4(body, at + 2);
    if (first < 0) {
        // Only the backslash and 'u' are copied; the characters after them are handled as plain
        // text on the next pass.
        out.append(body.substr(at, 2));
        return 2;
    }
    // at + 7 < size guarantees body[at + 6] and body[at + 7] exist; read_hex4 checks the bounds of
    // the second half itself.
    if (first >= 0xD800 && first <= 0xDBFF && at + 7 < body.size() && body[at + 6] == '\\' &&
        body[at + 7] == 'u') {
        const int32_t second = read_hex4(body, at + 8);
        if (second >= 0xDC00 && second <= 0xDFFF) {
            append_utf8(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00), out);
            return 12;
        }
    }
    // An unpaired high half or a lone low half becomes U+FFFD. Only six bytes are consumed, so an
    // escape that follows is decoded on its own.
    const bool surrogate = first >= 0xD800 && first <= 0xDFFF;
    append_utf8(surrogate ? kReplacement : static_cast<uint32_t>(first), out);
    return 6;
}

char simple_escape(char c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        // 0 can mean unknown because no listed escape decodes to a NUL byte.
        default: return 0;
    }
}

}  // namespace

void append_json_unescaped(std::string_view body, std::string& out) {
    // Every decoding step writes at most as many bytes as it reads (six escape bytes give at most
    // three), so this single reserve covers the whole body.
    out.reserve(out.size() + body.size());
    size_t at = 0;
    while (at < body.size()) {
        const void* found = std::memchr(body.data() + at, '\\', body.size() - at);
        const size_t backslash =
            found ? static_cast<size_t>(static_cast<const char*>(found) - body.data()) : body.size();
        out.append(body.substr(at, backslash - at));
        // The case with no backslash left also ends here: backslash equals the size and the
        // appended substring is empty.
        if (backslash + 1 >= body.size()) {
            out.append(body.substr(backslash));  // a trailing lone backslash, as written
            return;
        }
        const char kind = body[backslash + 1];
        if (kind == 'u') {
            at = backslash + append_unicode_escape(body, backslash, out);
        } else if (const char plain = simple_escape(kind)) {
            out += plain;
            at = backslash + 2;
        } else {
            // An unknown escape such as \x is kept as its two bytes.
            out.append(body.substr(backslash, 2));
            at = backslash + 2;
        }
    }
}

}  // namespace velquin
