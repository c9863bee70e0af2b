// AgentInvocation: what a command-line builder returns and the launcher executes.
#pragma once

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
};

}  // namespace velquin
