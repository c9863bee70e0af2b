#include "core/text/terminal_escapes.h"

namespace velquin {
namespace {

constexpr char kEscape = '\x1B';
constexpr char kBell = '\x07';

// C1 controls in UTF-8: U+0080..U+009F are 0xC2 0x80..0xC2 0x9F.
constexpr unsigned char kC1Lead = 0xC2;
constexpr unsigned char kC1Csi = 0x9B;
constexpr unsigned char kC1StringTerminator = 0x9C;

bool in_range(char c, unsigned char low, unsigned char high) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= low && byte <= high;
}

// The C1 control that starts at text[i] (its second byte, 0x80..0x9F), or 0.
unsigned char c1_at(std::string_view text, size_t i) {
    if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != kC1Lead) return 0;
    return in_range(text[i + 1], 0x80, 0x9F) ? static_cast<unsigned char>(text[i + 1]) : 0;
}

// The byte after ESC that opens a control string: OSC, DCS, SOS, PM, APC.
bool opens_control_string(char c) {
    return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_';
}

// The C1 forms of the same: OSC 0x9D, DCS 0x90, SOS 0x98, PM 0x9E, APC 0x9F.
bool opens_control_string_c1(unsigned char c1) {
    return c1 == 0x9D || c1 == 0x90 || c1 == 0x98 || c1 == 0x9E || c1 == 0x9F;
}

// From just after a CSI: parameter and intermediate bytes, then the final byte. A byte
// outside those ranges is not part of the sequence.
size_t end_of_control_sequence(std::string_view text, size_t i) {
    while (i < text.size() && in_range(text[i], 0x20, 0x3F)) ++i;
    if (i < text.size() && in_range(text[i], 0x40, 0x7E)) ++i;
    return i;
}

// From just after a control string's opener: up to and including BEL or ST. An ESC that
// is not part of ST ends the string without being part of it (it opens the next
// sequence); without a terminator the string runs to the end.
size_t end_of_control_string(std::string_view text, size_t i) {
    for (; i < text.size(); ++i) {
        if (text[i] == kBell) return i + 1;
        if (text[i] == kEscape) return i + 1 < text.size() && text[i + 1] == '\\' ? i + 2 : i;
        if (c1_at(text, i) == kC1StringTerminator) return i + 2;
    }
    return text.size();
}

// From just after an ESC that opens neither a CSI nor a control string: intermediate
// bytes, then a final byte.
size_t end_of_escape_sequence(std::string_view text, size_t i) {
    while (i < text.size() && in_range(text[i], 0x20, 0x2F)) ++i;
    if (i < text.size() && in_range(text[i], 0x30, 0x7E)) ++i;
    return i;
}

// Where the text resumes after the sequence that starts at text[i], or i when none does.
size_t end_of_sequence_at(std::string_view text, size_t i) {
    if (text[i] == kEscape) {
        if (i + 1 == text.size()) return i + 1;
        const char next = text[i + 1];
        if (next == '[') return end_of_control_sequence(text, i + 2);
        if (opens_control_string(next)) return end_of_control_string(text, i + 2);
        return end_of_escape_sequence(text, i + 1);
    }
    const unsigned char c1 = c1_at(text, i);
    if (c1 == 0) return i;
    if (c1 == kC1Csi) return end_of_control_sequence(text, i + 2);
    if (opens_control_string_c1(c1)) return end_of_control_string(text, i + 2);
    return i + 2;
}

}  // namespace

std::string strip_terminal_escapes(std::string_view text) {
    static constexpr char kStarts[] = {kEscape, static_cast<char>(kC1Lead), '\0'};
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;  // text[copied, i) is still to be copied
    size_t i = text.find_first_of(kStarts);
    while (i != std::string_view::npos) {
        const size_t end = end_of_sequence_at(text, i);
        if (end == i) {
            i = text.find_first_of(kStarts, i + 1);  // a 0xC2 that starts no C1 control
            continue;
        }
        out.append(text, copied, i - copied);
        copied = end;
        i = end < text.size() ? text.find_first_of(kStarts, end) : std::string_view::npos;
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}

}  // namespace velquin
