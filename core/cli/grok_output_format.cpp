#include "core/cli/grok_output_format.h"

namespace velquin {
namespace {

constexpr std::string_view kMessagesName = "streaming-messages-json";
constexpr std::string_view kStreamingName = "streaming-json";

}  // namespace

const char* grok_output_format_text(GrokOutputFormat format) {
    return format == GrokOutputFormat::StreamingMessagesJson ? kMessagesName.data()
                                                             : kStreamingName.data();
}

std::optional<GrokOutputFormat> output_format_in_help(std::string_view help) {
    // Checked first: "streaming-json" is not a part of it, but a help text naming both
    // is a build that still prints message-shaped lines.
    if (help.find(kMessagesName) != std::string_view::npos) {
        return GrokOutputFormat::StreamingMessagesJson;
    }
    if (help.find(kStreamingName) != std::string_view::npos) return GrokOutputFormat::StreamingJson;
    return std::nullopt;
}

}  // namespace velquin
