#include "core/text/terminal_escapes.h"

#include <string>

#include <gtest/gtest.h>

namespace velquin {
namespace {

struct Case {
    const char* name;
    std::string text;
    std::string expected;
};

// The escape-introducer byte is built once and concatenated into the cases, so each input reads as
// text plus the sequences to be removed.
const std::string ESC = "\x1B";
const std::string CSI = "\xC2\x9B";  // U+009B in UTF-8
const std::string OSC = "\xC2\x9D";  // U+009D
const std::string ST = "\xC2\x9C";   // U+009C

// Each kind ends in its own way: a CSI after optional parameters and intermediates at its final
// byte, an OSC at BEL or ST, DCS, APC, PM and SOS strings at ST or BEL, other escapes after their
// intermediates and one more byte; the text around every sequence must survive unchanged,
// including multibyte UTF-8 that begins with the same 0xC2 lead byte as the C1 controls.
TEST(StripTerminalEscapes, RemovesEveryKindOfSequence) {
    const Case cases[] = {
        {"plain text is unchanged", "error: no auth\n\ttry again\r\n", "error: no auth\n\ttry again\r\n"},
        {"empty", "", ""},
        {"non-ASCII text is unchanged", "\xC3\xA9t\xC3\xA9 \xC2\xA0\xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xC2\xA0\xE2\x82\xAC"},
        {"colours", ESC + "[1;31merror" + ESC + "[0m: bad", "error: bad"},
        {"colour without parameters", ESC + "[mx", "x"},
        {"private parameters and intermediates", ESC + "[?25l" + ESC + "[2 qhi", "hi"},
        {"cursor moves and erases", "a" + ESC + "[2K" + ESC + "[1G" + ESC + "[10;20Hb", "ab"},
        {"title set with BEL", ESC + "]0;my title\x07text", "text"},
        {"hyperlink with ST", ESC + "]8;;http://x" + ESC + "\\link" + ESC + "]8;;" + ESC + "\\", "link"},
        {"device control string", "a" + ESC + "Pq#0;2;0;0;0" + ESC + "\\b", "ab"},
        {"APC, PM and SOS strings", ESC + "_x" + ESC + "\\" + ESC + "^y\x07" + ESC + "Xz" + ESC + "\\k", "k"},
        {"two-byte sequences", ESC + "7saved" + ESC + "8" + ESC + "c" + ESC + "=" + ESC + "M.", "saved."},
        {"character set selection", ESC + "(Bx" + ESC + ")0y", "xy"},
        {"C1 CSI", "a" + CSI + "31mb", "ab"},
        {"C1 OSC ended by C1 ST", "a" + OSC + "0;title" + ST + "b", "ab"},
        {"C1 OSC ended by BEL", "a" + OSC + "0;title\x07" "b", "ab"},
        {"other C1 controls", "a\xC2\x85" "b\xC2\x8D" "c\xC2\x80", "abc"},
        {"C1 APC string, and U+00A0 is no control", "\xC2\x9F" "x" + ST + "\xC2\xA0", "\xC2\xA0"},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_terminal_escapes(c.text), c.expected) << c.name;
}

// A sequence broken by a newline, a control or a non-ASCII byte ends just before that byte, which
// is kept, while an OSC that never ends takes everything after it; a stray tail such as "1;31m"
// with no introducer is plain text and stays.
TEST(StripTerminalEscapes, MalformedAndCutSequencesLoseOnlyThemselves) {
    const Case cases[] = {
        {"lone ESC at the end", "done" + ESC, "done"},
        {"lone ESC before a newline", "a" + ESC + "\nb", "a\nb"},
        {"ESC before non-ASCII", ESC + "\xC3\xA9", "\xC3\xA9"},
        {"ESC ESC", ESC + ESC + "[1mx", "x"},
        {"CSI cut at the end", "text" + ESC + "[1;3", "text"},
        {"CSI broken by a newline keeps the line", ESC + "[31\nnext", "\nnext"},
        {"CSI broken by a control", ESC + "[3\x07x", "\x07x"},
        {"CSI broken by non-ASCII", ESC + "[3\xC3\xA9", "\xC3\xA9"},
        {"escape with intermediates cut at the end", "x" + ESC + "(", "x"},
        {"unterminated OSC swallows the rest", "a" + ESC + "]0;title and more\n", "a"},
        {"ESC inside an OSC ends it and starts the next sequence",
         ESC + "]0;t" + ESC + "[1mbold", "bold"},
        {"tail cut inside a colour leaves its harmless rest", "1;31mred" + ESC + "[0m", "1;31mred"},
        {"a 0xC2 that is no C1 control, then a sequence", "\xC2\xA9" + ESC + "[0m!", "\xC2\xA9!"},
        {"0xC2 at the very end", "a\xC2", "a\xC2"},
    };
    // Streaming c.name makes a failing row name itself, since the table is checked in one loop.
    for (const Case& c : cases) EXPECT_EQ(strip_terminal_escapes(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace velquin
