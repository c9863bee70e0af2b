// LineDecoder: the agent's decoder behind one interface for the run driver. Codex lines
// decode statelessly; Claude and Grok share the stream decoder and its per-run state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/event.h"
#include "core/events/stream_decoder.h"
#include "core/request/run_request.h"

namespace velquin {

class LineDecoder {
public:
    explicit LineDecoder(AgentKind agent);

    // Appends the line's events to `out` in order, or returns the line's error text
    // (and appends nothing).
    std::optional<std::string> decode(const SharedText& line, const SharedText& run_id,
                                      const SharedText& thread_id, std::vector<Event>& out);

private:
    AgentKind agent_;
    StreamDecoderState stream_state_;
};

}  // namespace velquin
