// AgentInvocation: what a command-line builder returns and the launcher executes.
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "core/cli/temp_file.h"

namespace velquin {

struct AgentInvocation {
    std::vector<std::string> args;  // after the program name, in order
    std::string stdin_text;         // written to the agent's stdin, which is then closed
    std::vector<OwnedTempFile> temp_files;  // deleted when the invocation is released
    std::optional<std::string> working_dir;
    // The request the agent honours promptly when a run is stopped; it alone gets it, and
    // its tools only once it is gone (or the grace is over). SIGTERM for every agent,
    // measured on the pinned programs against a mock model: codex 0.169.0 and 0.171.0 end
    // in about 0.1 s, their tools with them; Claude Code 2.1.197 and 2.1.346 in under
    // 0.15 s, waiting for the model or during a command, and send no request after it
    // (2.1.346 only while its stdout is still read: see SupervisedChild's stop). Not
    // SIGINT: Claude Code 2.1.197 ignored it for seconds while its first model request was
    // under way.
    int stop_signal = SIGTERM;
};

}  // namespace velquin
