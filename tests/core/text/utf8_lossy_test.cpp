#include "core/text/utf8.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC0\xAF", R + R},              // overlong lead bytes are never valid
        {"\xE2\x82", R},                  // truncated at the end: one replacement
        {"\xE2\x82" "A", R + "A"},        // truncated before ASCII
        {"\xED\xA0\x80", R + R + R},      // surrogate: the lead alone is the subpart
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF0\x9F\x98", R},
        {"\x80\x80", R + R},
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace velquin
