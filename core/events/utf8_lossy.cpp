#include "core/events/utf8_lossy.h"

namespace velquin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadByte {
    int length;               // 0 when the byte cannot start a sequence
    unsigned char low, high;  // allowed range of the second byte
};

// The second-byte range excludes overlong forms, surrogates and values past U+10FFFF.
LeadByte lead_byte(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// How many bytes from `at` form a well-formed sequence (its full length), or, when it is
// ill-formed, the negated length of its maximal subpart (at least 1).
int sequence_at(std::string_view bytes, size_t at) {
    LeadByte lead = lead_byte(static_cast<unsigned char>(bytes[at]));
    if (lead.length == 0) return -1;
    int valid = 1;
    for (; valid < lead.length; ++valid) {
        if (at + valid >= bytes.size()) return -valid;
        auto c = static_cast<unsigned char>(bytes[at + valid]);
        unsigned char low = valid == 1 ? lead.low : 0x80;
        unsigned char high = valid == 1 ? lead.high : 0xBF;
        if (c < low || c > high) return -valid;
    }
    return valid;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            text += bytes[at++];
            continue;
        }
        int length = sequence_at(bytes, at);
        if (length > 0) {
            text.append(bytes.substr(at, static_cast<size_t>(length)));
            at += static_cast<size_t>(length);
        } else {
            text.append(kReplacement);
            at += static_cast<size_t>(-length);
        }
    }
    return text;
}

}  // namespace velquin
