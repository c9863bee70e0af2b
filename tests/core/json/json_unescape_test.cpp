// Stored events keep escaped strings as written and unescape them when read: that must
// give exactly the text the JSON parser decoded when it accepted the string.
#include "core/json/json_unescape.h"

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace velquin {
namespace {

TEST(JsonUnescape, ReadsAsTheParserDecoded) {
    const char* literals[] = {
        R"("plain")",
        R"("")",
        R"("a\"b\\c\/d")",
        R"("\b\f\n\r\t")",
        R"("\u0041\u00e9\u20ac")",
        R"("\u0000 nul")",
        R"("\ud83d\ude00 pair")",
        R"("\uD83D\uDE00 upper-case pair")",
        R"("mixed é € 😀 \n and escapes")",
        R"("\\u0041 is not an escape")",
        R"("ends with escape\n")",
        R"("\"")",
    };
    for (const char* literal : literals) {
        SCOPED_TRACE(literal);
        JsonDocument document(literal);
        ASSERT_TRUE(document.ok()) << document.error();
        std::string_view decoded;
        ASSERT_TRUE(document.root().read_string_view(decoded));
        std::string_view body;
        bool escaped = false;
        ASSERT_TRUE(document.root().read_string_body(body, escaped));
        std::string unescaped;
        append_json_unescaped(body, unescaped);
        EXPECT_EQ(unescaped, decoded);
        EXPECT_EQ(escaped, body != decoded);
    }
}

// Bodies the parser would refuse still end without reading out of bounds.
TEST(JsonUnescape, MalformedBodiesStayInBounds) {
    const struct {
        std::string_view body;
        std::string_view text;
    } cases[] = {
        {"trailing \\", "trailing \\"},
        {"\\u12", "\\u12"},
        {"\\uZZZZ", "\\uZZZZ"},
        {"\\q", "\\q"},
        {"\\udc00 lone low", "\xEF\xBF\xBD lone low"},
        {"\\ud800 lone high", "\xEF\xBF\xBD lone high"},
        {"\\ud800\\u0041", "\xEF\xBF\xBD" "A"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_unescaped(c.body, out);
        EXPECT_EQ(out, c.text) << c.body;
    }
}

}  // namespace
}  // namespace velquin
