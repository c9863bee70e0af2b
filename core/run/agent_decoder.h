// AgentDecoder: the run driver's decoder for one agent's output, line by line, into the
// run's EventLog. Codex lines decode statelessly, straight into records; Claude and Grok
// share the stream decoder and keep its per-run state here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "core/events/event_log.h"
#include "core/events/stream_decoder.h"
#include "core/request/run_request.h"

namespace velquin {

class AgentDecoder {
public:
    explicit AgentDecoder(AgentKind agent);

    // Appends the line's events to `log` and returns them in order, or returns the
    // line's error text (and appends nothing). `mode`: ValidUtf8 for lines already
    // checked as UTF-8.
    Result<RecordRange, std::string> decode(std::string_view line, EventLog& log,
                                                       JsonParseMode mode = JsonParseMode::CheckUtf8);

private:
    AgentKind agent_;
    StreamDecoderState stream_state_;
};

}  // namespace velquin
