// Which output format a Grok program's --help offers.
#include "core/cli/grok_output_format.h"

#include <gtest/gtest.h>


namespace velquin {
namespace {

// Each help text maps to the format it names. When both streaming names appear,
// StreamingMessagesJson is chosen, and text naming neither, including empty text, gives nullopt.
TEST(GrokOutputFormat, ReadFromTheHelpText) {
    struct Case {
        const char* name;
        std::string help;
        std::optional<GrokOutputFormat> format;
    };
    const Case cases[] = {
        {"today's build (0.2.111)",
         "      --output-format <OUTPUT_FORMAT>\n          Output format for headless mode "
         "[default: plain] [possible values: plain, json, streaming-json]\n",
         GrokOutputFormat::StreamingJson},
        {"an earlier build", "--output-format <F>  text | streaming-messages-json\n",
         GrokOutputFormat::StreamingMessagesJson},
        {"both named: the message-shaped lines are read", "streaming-json streaming-messages-json",
         GrokOutputFormat::StreamingMessagesJson},
        {"neither", "[possible values: plain, json]", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        // All cases share one EXPECT, so the trace names the failing case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(output_format_in_help(c.help), c.format);
    }
}

}  // namespace
}  // namespace velquin
