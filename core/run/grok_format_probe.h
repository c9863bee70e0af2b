// Asks a Grok CLI program which output format it accepts (see grok_output_format.h), once
// per program file and modification time, so an upgrade in place is asked again.
#pragma once

#include <string>

#include "core/cli/grok_output_format.h"
#include "core/errors/result.h"
#include "core/process/environment.h"

namespace velquin {

// The format of the program that `executable` names, looked up as the run's own spawn
// will look it up: a path, or a name in the PATH of `child_env` (the environment the
// run's agent gets). A program that cannot be found or started gets today's format:
// starting it for the run then fails with the usual spawn error. A program that offers
// neither fails with a process error naming both and its version.
//
// Blocks the calling thread while the program answers (at most 30 s), once
// per program file; `child_env` is the run's snapshot, so nothing here reads our own
// environment, which another thread may be changing.
Result<GrokOutputFormat> grok_output_format_for(const std::string& executable,
                                                const EnvironmentEntries& child_env);

}  // namespace velquin
