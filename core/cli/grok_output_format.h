// Which output format a Grok CLI program accepts. Earlier builds printed message-shaped
// lines under `--output-format streaming-messages-json`; the builds on PyPI today refuse
// that name and print their own lines under `streaming-json`. Nothing on the command line
// says which one is installed, so the program is asked once: its `--help` lists the
// formats it accepts (core/run/grok_format_probe.h asks it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velquin {

enum class GrokOutputFormat {
    StreamingMessagesJson,  // message-shaped lines, like Claude Code's
    StreamingJson,          // text/thought pieces, then one end or error line
};

// The value given to --output-format.
const char* grok_output_format_text(GrokOutputFormat format);

// The format that a help text offers, the message-shaped one first; nullopt for neither.
std::optional<GrokOutputFormat> output_format_in_help(std::string_view help);

}  // namespace velquin
