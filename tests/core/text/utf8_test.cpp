// The UTF-8 rules the command-line builders rely on (core/text): the check of schema files
// and the lenient decoding of temporary-file paths.
#include "core/text/utf8.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, ValidityTable) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {std::string("nul\0inside", 10), true},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},
        {"\xED\x9F\xBF", true},
        {"\xEE\x80\x80", true},
        {"\xEF\xBF\xBF", true},
        {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\x80", false},
        {"\xBF", false},
        {"\xC0\x80", false},
        {"\xC1\xBF", false},
        {"\xC2", false},
        {"\xC2\x41", false},
        {"\xE0\x80\x80", false},
        {"\xE0\x9F\xBF", false},
        {"\xED\xA0\x80", false},
        {"\xED\xBF\xBF", false},
        {"\xE1\x80", false},
        {"\xF0\x80\x80\x80", false},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFE", false},
        {"\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
        if (c.valid) {
            EXPECT_EQ(utf8_lossy(c.bytes), c.bytes);
        }
        // The same bytes anywhere in ASCII text: the check skips ASCII by words and
        // blocks, and must land on the sequence wherever it begins.
        for (size_t offset = 0; offset <= 40; ++offset) {
            const std::string text = std::string(offset, 'a') + c.bytes + std::string(40, 'b');
            EXPECT_EQ(is_valid_utf8(text), c.valid) << ::testing::PrintToString(c.bytes) << " at " << offset;
        }
    }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"a\xFF" "b", "a" + kReplacement + "b"},
        {"\xC2", kReplacement},
        {"\xE2\x82", kReplacement},                        // one truncated sequence, one mark
        {"\xE2\x82" "A", kReplacement + "A"},
        {"\xF0\x9F\x98", kReplacement},
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", kReplacement + "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", kReplacement + kReplacement},        // C0 never starts a sequence
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {"\x80\x80", kReplacement + kReplacement},
        {"/tmp/x\xFF\xFE/y", "/tmp/x" + kReplacement + kReplacement + "/y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace velquin
