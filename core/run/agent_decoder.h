// AgentDecoder: the run driver's decoder for one agent's output, line by line. Codex lines
// decode statelessly; Claude and Grok share the stream decoder and keep its per-run state
// here.
#pragma once

#include <string>
#include <vector>

#include "core/errors/result.h"
#include "core/events/event.h"
#include "core/events/stream_decoder.h"
#include "core/request/run_request.h"

namespace velquin {

class AgentDecoder {
public:
    explicit AgentDecoder(AgentKind agent);

    // Appends the line's events to `out` in order, or returns the line's error text
    // (and appends nothing).
    Result<Done, std::string> decode(const SharedText& line, const SharedText& run_id,
                                     const SharedText& thread_id, std::vector<Event>& out);

private:
    AgentKind agent_;
    StreamDecoderState stream_state_;
};

}  // namespace velquin
