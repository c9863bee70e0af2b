// Rules the one-shot run driver and the conversation driver share.
#pragma once

#include <string>

#include "core/errors/run_error.h"
#include "core/process/line_reader.h"
#include "core/process/supervised_child.h"
#include "core/request/run_request.h"

namespace velquin {

ErrorKind agent_error_kind(AgentKind agent);

// The decode error's text for a reader result that is no line (too long, not UTF-8, a
// read error); "" for a line and for the end.
std::string line_failure_text(const LineResult& result);

// The supervisor stopped reading stdout (the agent exited and whoever still held the pipe
// kept it open past the drain grace): the output has ended.
bool output_was_cut(const LineResult& result, const SupervisedChild& child);

}  // namespace velquin
