// Which output format a Grok CLI program accepts. Earlier builds printed message-shaped
// lines under `--output-format streaming-messages-json`; the builds on PyPI today refuse
// that name and print their own lines under `streaming-json`. Nothing on the command line
// says which one is installed, so the program is asked once: its `--help` lists the
// formats it accepts. The answer is kept per program file and modification time, so an
// upgrade in place is asked again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "core/text/env_pairs.h"

namespace velquin {

enum class GrokOutputFormat {
    StreamingMessagesJson,  // message-shaped lines, like Claude Code's
    StreamingJson,          // text/thought pieces, then one end or error line
};

// The value given to --output-format.
const char* grok_output_format_text(GrokOutputFormat format);

// The format that a help text offers, the message-shaped one first; nullopt for neither.
std::optional<GrokOutputFormat> output_format_in_help(std::string_view help);

// The format of the program that `executable` names (a path, or a name looked up in the
// PATH of `env`, else of this process). A program that cannot be found or started gets
// today's format: starting it for the run then fails with the usual spawn error. A
// program that offers neither fails with a process error naming both and its version.
// Blocks while the program answers, once per program file.
Result<GrokOutputFormat> grok_output_format_for(const std::string& executable,
                                                const EnvPairs& env);

}  // namespace velquin
